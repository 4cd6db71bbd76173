/*
 * Each handler turns plain strings or a query map into a finished HTTP response: parse the input,
 * open a store on the given path, call it and serialise the result. A body that does not parse is
 * answered 400 before a store is opened, and a failed store call is answered 500 with the store's
 * own message. Calls share no state. In recall, build_query and log_mode turn request text into
 * engine settings, and export_wiki has wiki_dir settle the folder before it opens the store.
 */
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

struct RecallBody {
  std::string query;
  bool strict = false;
  std::vector<std::string> collections;
  std::string log_mode;
  std::optional<std::string> session_id;
};

// Argument-dependent lookup on the tag finds this table, so it has to stay in the record's own
// namespace. The false leaves the record open: unknown keys do not refuse the body.
constexpr auto record_table(core_model::fields::Tag<RecallBody>) {
  namespace f = core_model::fields;
  using R = RecallBody;
  constexpr auto kDefault = f::Presence::Default;
  return f::table("RecallBody", false, f::field("query", &R::query), f::field("strict", &R::strict, kDefault),
                  f::field("collections", &R::collections, kDefault), f::field("log_mode", &R::log_mode, kDefault),
                  f::field("session_id", &R::session_id, f::Presence::DefaultNone));
}

struct RedactBody {
  std::string text;
};

constexpr auto record_table(core_model::fields::Tag<RedactBody>) {
  namespace f = core_model::fields;
  return f::table("RedactBody", false, f::field("text", &RedactBody::text));
}

// The two recall profiles; only `strict` chooses between them.
recall_ns::RecallQuery build_query(std::string text, std::vector<std::string> collections, bool strict) {
  recall_ns::RecallQuery q;
  q.query = std::move(text);
  // An empty list would name no collection at all, so it becomes the single collection "local".
  q.collections = collections.empty() ? std::vector<std::string>{"local"} : std::move(collections);
  // The strict profile allows 2 playbooks and asks for 3 matched terms and an IDF coverage of
  // 0.45; the loose one allows 6 playbooks from 2 terms and 0.35. The session limit is the same in
  // both.
  q.playbook_limit = strict ? 2 : 6;
  q.session_limit = 6;
  q.thresholds.min_matched_terms = strict ? 3 : 2;
  q.thresholds.min_idf_coverage = strict ? 0.45 : 0.35;
  q.thresholds.min_rare_idf = strict ? 1.35 : 1.15;
  q.thresholds.min_phrase_matches = strict ? 2 : 1;
  q.show_all = !strict;
  return q;
}

// The match is exact and case-sensitive, so "Manual" yields none, which recall takes as no logging
// rather than as a bad request.
std::optional<recall_ns::RecallMode> log_mode(std::string_view text) {
  if (text == "manual") return recall_ns::RecallMode::manual_copy;
  if (text == "shadow") return recall_ns::RecallMode::shadow;
  if (text == "on") return recall_ns::RecallMode::on;
  return std::nullopt;
}

}  // namespace

http::Response recall(const std::string& db_path, std::string_view text) {
  auto v = body::read_record<RecallBody>(text);
  if (!v) return http::json_error(400, body::INVALID_JSON);
  const bool strict = v->strict;
  const std::string& mode_text = v->log_mode;
  const std::optional<std::string>& session_id = v->session_id;

  auto store = Store::open(db_path);
  if (!store) return http::json_error(500, store.error().message());
  // The collections are moved out of the record here, so nothing below may rely on them. The mode
  // and session id are references into the same record and stay intact.
  auto answer = store->recall(build_query(v->query, std::move(v->collections), strict));
  if (!answer) return http::json_error(500, answer.error().message());
  if (auto mode = log_mode(mode_text)) {
    auto hits = answer->sent_hits(*mode, std::nullopt);
    if (!hits.empty()) {
      auto logged = store->record_sent(
          hits, *mode, session_id ? std::optional<std::string_view>(*session_id) : std::nullopt);
      // A failed record replaces the recall answer with a 500, so a 200 under a logging mode means
      // that no handed-out hit went unrecorded.
      if (!logged) return http::json_error(500, logged.error().message());
    }
  }
  return http::json_response(200, recall_ns::to_json(*answer));
}

http::Response redact(std::string_view text) {
  auto v = body::read_record<RedactBody>(text);
  if (!v) return http::json_error(400, body::INVALID_JSON);
  return http::json_response(200, core_model::redact::to_json(core_model::redact::redact_text(v->text)));
}

std::expected<std::filesystem::path, std::string> wiki_dir(const std::string& db_path) {
  namespace fs = std::filesystem;
  const fs::path db(db_path);
  // A path such as "/data/app.db" gives "/data/wiki", returned without creating it. An empty path,
  // "/" or a path ending in a slash has no file name and goes on to the user's data folder.
  if (db.has_filename() && db != db.root_path()) return db.parent_path() / "wiki";
  const fs::path data = core_store::default_db_path().parent_path();
  // A relative path would put the export under the process's working directory, so it is refused.
  if (!data.is_absolute()) return std::unexpected(std::string(NO_DATA_FOLDER));
  const fs::path dir = data / "wiki";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(std::string(NO_DATA_FOLDER) + " " + ec.message());
  // Replace sets the mode to exactly owner-only, also on a folder that already existed, which
  // create_directories accepts without an error.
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
  // A given parameter replaces the default instead of adding to it, so "local" must be listed to
  // stay included.
  if (auto it = query.find("collections"); it != query.end()) collections = split_list_param(it->second);
  auto store = Store::open(db_path);
  if (!store) return http::json_error(500, store.error().message());
  auto cards = store->list_playbooks(collections, std::nullopt, PLAYBOOK_LIST_LIMIT);
  if (!cards) return http::json_error(500, cards.error().message());
  Json list = Json::array();
  for (const auto& card : *cards) {
    // Evidence takes one more store call for each card, and a single failed read drops the cards
    // already gathered.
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
