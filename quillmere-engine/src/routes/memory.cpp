#include "routes/memory.hpp"

#include "core_model/redact.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/atlas.hpp"
#include "core_store/home/memory.hpp"
#include "core_store/recall/recall.hpp"
#include "deploy/state.hpp"
#include "http/request.hpp"
#include "routes/body.hpp"
#include "routes/handler_rules.hpp"

namespace quillmere_engine::routes::memory {

using core_store::Store;
using http::Json;
namespace recall_ns = core_store::recall;

namespace {

constexpr body::Field RECALL_FIELDS[] = {
    {"query", body::Kind::String, body::Presence::Required},
    {"strict", body::Kind::Bool, body::Presence::Default},
    {"collections", body::Kind::StringList, body::Presence::Default},
    {"log_mode", body::Kind::String, body::Presence::Default},
    {"session_id", body::Kind::String, body::Presence::DefaultNone},
};

constexpr body::Field REDACT_FIELDS[] = {
    {"text", body::Kind::String, body::Presence::Required},
};

// The two recall profiles; only `strict` chooses between them.
recall_ns::RecallQuery build_query(std::string text, std::vector<std::string> collections, bool strict) {
  recall_ns::RecallQuery q;
  q.query = std::move(text);
  q.collections = collections.empty() ? std::vector<std::string>{"local"} : std::move(collections);
  q.playbook_limit = strict ? 2 : 6;
  q.session_limit = 6;
  q.thresholds.min_matched_terms = strict ? 3 : 2;
  q.thresholds.min_idf_coverage = strict ? 0.45 : 0.35;
  q.thresholds.min_rare_idf = strict ? 1.35 : 1.15;
  q.thresholds.min_phrase_matches = strict ? 2 : 1;
  q.show_all = !strict;
  return q;
}

std::optional<recall_ns::RecallMode> log_mode(std::string_view text) {
  if (text == "manual") return recall_ns::RecallMode::manual_copy;
  if (text == "shadow") return recall_ns::RecallMode::shadow;
  if (text == "on") return recall_ns::RecallMode::on;
  return std::nullopt;
}

}  // namespace

http::Response recall(const std::string& db_path, std::string_view text) {
  auto v = body::read_record(text, RECALL_FIELDS);
  if (!v) return http::json_error(400, body::INVALID_JSON);
  const bool strict = (*v)[1] && (*v)[1]->get<bool>();
  auto collections = (*v)[2] ? (*v)[2]->get<std::vector<std::string>>() : std::vector<std::string>{};
  const std::string mode_text = (*v)[3] ? (*v)[3]->get<std::string>() : std::string();
  const std::optional<std::string> session_id =
      (*v)[4] ? std::optional<std::string>((*v)[4]->get<std::string>()) : std::nullopt;

  auto store = Store::open(db_path);
  if (!store) return http::json_error(500, store.error().message());
  auto answer = store->recall(build_query((*v)[0]->get<std::string>(), std::move(collections), strict));
  if (!answer) return http::json_error(500, answer.error().message());
  if (auto mode = log_mode(mode_text)) {
    auto hits = answer->sent_hits(*mode, std::nullopt);
    if (!hits.empty()) {
      auto logged = store->record_sent(
          hits, *mode, session_id ? std::optional<std::string_view>(*session_id) : std::nullopt);
      if (!logged) return http::json_error(500, logged.error().message());
    }
  }
  return http::json_response(200, recall_ns::to_json(*answer));
}

http::Response redact(std::string_view text) {
  auto v = body::read_record(text, REDACT_FIELDS);
  if (!v) return http::json_error(400, body::INVALID_JSON);
  return http::json_response(200, core_model::redact::to_json(core_model::redact::redact_text((*v)[0]->get<std::string>())));
}

std::expected<std::filesystem::path, std::string> wiki_dir(const std::string& db_path) {
  namespace fs = std::filesystem;
  const fs::path db(db_path);
  if (db.has_filename() && db != db.root_path()) return db.parent_path() / "wiki";
  const fs::path data = core_store::default_db_path().parent_path();
  if (!data.is_absolute()) return std::unexpected(std::string(NO_DATA_FOLDER));
  const fs::path dir = data / "wiki";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(std::string(NO_DATA_FOLDER) + " " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(std::string(NO_DATA_FOLDER) + " " + ec.message());
  return dir;
}

http::Response export_wiki(const std::string& db_path) {
  auto dir = wiki_dir(db_path);
  if (!dir) return http::json_error(500, dir.error());
  auto store = Store::open(db_path);
  if (!store) return http::json_error(500, store.error().message());
  auto report = store->export_markdown_wiki(*dir);
  if (!report) return http::json_error(500, report.error().message());
  return http::json_response(200, core_store::home::taxonomy::to_json(*report));
}

http::Response memory_overview(const std::string& db_path, const Query& query) {
  const int64_t days = http::window_days(query);
  const std::string home = deploy::home_dir().value_or("/tmp");
  std::optional<std::string_view> project_dir;
  if (auto it = query.find("project_dir"); it != query.end()) project_dir = it->second;
  auto state = deploy::deployment_state(home, project_dir);
  auto store = Store::open(db_path);
  if (!store) return http::json_error(500, store.error().message());
  auto overview = store->memory_overview(days, deploy::to_json(state));
  if (!overview) return http::json_error(500, overview.error().message());
  return http::json_response(200, core_store::home::memory::to_json(*overview));
}

http::Response playbooks(const std::string& db_path, const Query& query) {
  std::vector<std::string> collections{"local"};
  if (auto it = query.find("collections"); it != query.end()) collections = split_list_param(it->second);
  auto store = Store::open(db_path);
  if (!store) return http::json_error(500, store.error().message());
  auto cards = store->list_playbooks(collections, std::nullopt, PLAYBOOK_LIST_LIMIT);
  if (!cards) return http::json_error(500, cards.error().message());
  Json list = Json::array();
  for (const auto& card : *cards) {
    auto evidence = store->get_playbook_evidence(card.card_id);
    if (!evidence) return http::json_error(500, evidence.error().message());
    Json item = Json::object();
    item["card"] = Json(core_model::types::to_json(card));
    Json ev = Json::array();
    for (const auto& e : *evidence) ev.push_back(Json(core_model::types::to_json(e)));
    item["evidence"] = std::move(ev);
    list.push_back(std::move(item));
  }
  Json doc = Json::object();
  doc["cards"] = std::move(list);
  return http::json_response(200, doc);
}

}  // namespace quillmere_engine::routes::memory
