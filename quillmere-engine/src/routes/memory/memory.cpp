/*
 * Readers pull a typed value from the request, refusing an unparsable body with 400, and the route
 * bodies then work on that value with the store taken from the call. Failed store calls leave
 * early through QM_ASSIGN_OR_RETURN and QM_TRY, so the code after them sees only successful
 * results. One path rule, beside_database, serves both wiki_location, which creates nothing, and
 * wiki_dir, which prepares the data folder, so the two agree on the place.
 */
#include "routes/memory/memory.hpp"

#include "core_model/redact.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/atlas.hpp"
#include "core_store/home/memory.hpp"
#include "core_store/recall/recall.hpp"
#include "deploy/state.hpp"
#include "http/request.hpp"
#include "routes/body.hpp"

namespace quillmere_engine::routes::memory {

using core_store::Store;
using http::Json;
namespace rc = core_store::recall;

namespace {

struct RedactBody {
  std::string text;
};

constexpr auto record_table(core_model::fields::Tag<RedactBody>) {
  namespace f = core_model::fields;
  // Lookup through the tag finds this table beside its record. The record itself stays local,
  // since the reader passes on only the bare text.
  return f::table("RedactBody", false, f::field("text", &RedactBody::text));
}

// The two recall profiles; only `strict` chooses between them.
rc::RecallQuery build_query(std::string text, std::vector<std::string> collections, bool strict) {
  rc::RecallQuery q;
  q.query = std::move(text);
  // Recall is never asked to search an empty list: "local" stands in when the request names no
  // collection.
  q.collections = collections.empty() ? std::vector<std::string>{"local"} : std::move(collections);
  q.playbook_limit = strict ? 2 : 6;
  q.session_limit = 6;
  // The gates switch as one set, so a profile cannot mix strict and loose values.
  q.thresholds = strict ? rc::STRICT_GATES : rc::LOOSE_GATES;
  q.show_all = !strict;
  return q;
}

// Spelling and case must match exactly: "ON" gives none, and the recall then runs without logging.
std::optional<rc::RecallMode> log_mode(std::string_view text) {
  if (text == "manual") return rc::RecallMode::manual_copy;
  if (text == "shadow") return rc::RecallMode::shadow;
  if (text == "on") return rc::RecallMode::on;
  return std::nullopt;
}

}  // namespace

// Found by argument-dependent lookup, so it lives beside the record.
constexpr auto record_table(core_model::fields::Tag<RecallBody>) {
  namespace f = core_model::fields;
  using R = RecallBody;
  constexpr auto kDefault = f::Presence::Default;
  // Only the query is listed without a fallback. The false keeps the record open to unknown keys.
  return f::table("RecallBody", false, f::field("query", &R::query), f::field("strict", &R::strict, kDefault),
                  f::field("collections", &R::collections, kDefault), f::field("log_mode", &R::log_mode, kDefault),
                  f::field("session_id", &R::session_id, f::Presence::DefaultNone));
}

RouteResult<RecallBody> read_recall_body(const http::Request& request) {
  auto v = body::read_record<RecallBody>(request.body);
  if (!v) return std::unexpected(RouteError::bad_request(body::INVALID_JSON));
  return std::move(*v);
}

RouteResult<Answer> recall(Call& call, const RecallBody& body) {
  Store& store = call.store();
  // The body is const, so its query and collections are copied into the engine's query.
  QM_ASSIGN_OR_RETURN(auto answer, store.recall(build_query(body.query, body.collections, body.strict)));
  if (auto mode = log_mode(body.log_mode)) {
    // Hits are picked for the requested mode, and an empty pick writes nothing. A failed record
    // returns its error in place of the answer, so hits are not handed out unrecorded under a
    // logging mode.
    auto hits = answer.sent_hits(*mode, std::nullopt);
    if (!hits.empty())
      QM_TRY(store.record_sent(
          hits, *mode, body.session_id ? std::optional<std::string_view>(*body.session_id) : std::nullopt));
  }
  return rc::to_json(answer);
}

RouteResult<std::string> read_redact_body(const http::Request& request) {
  auto v = body::read_record<RedactBody>(request.body);
  if (!v) return std::unexpected(RouteError::bad_request(body::INVALID_JSON));
  return std::move(v->text);
}

RouteResult<Answer> redact(Call&, const std::string& text) {
  return core_model::redact::to_json(core_model::redact::redact_text(text));
}

namespace {

// "wiki" beside the database, when its path names a file in a folder.
std::optional<std::filesystem::path> beside_database(const std::string& db_path) {
  const std::filesystem::path db(db_path);
  // For "/data/app.db" this gives "/data/wiki". An empty path, "/" and "/data/" name no file, so
  // the callers fall back to the user's data folder.
  if (db.has_filename() && db != db.root_path()) return db.parent_path() / "wiki";
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> wiki_location(const std::string& db_path) {
  if (auto beside = beside_database(db_path)) return beside;
  const std::filesystem::path data = core_store::default_db_path().parent_path();
  // A relative data path would make the location depend on the working directory, so it counts as
  // unknown.
  if (!data.is_absolute()) return std::nullopt;
  return data / "wiki";
}

std::expected<std::filesystem::path, std::string> wiki_dir(const std::string& db_path) {
  namespace fs = std::filesystem;
  // A folder beside the database returns before the steps below, so it is neither created nor
  // given a new mode here.
  if (auto beside = beside_database(db_path)) return *beside;
  const auto location = wiki_location(db_path);
  if (!location) return std::unexpected(std::string(NO_DATA_FOLDER));
  const fs::path dir = *location;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(std::string(NO_DATA_FOLDER) + " " + ec.message());
  // Replace sets exactly owner-only access on each call, which also narrows an existing folder
  // that had a wider mode.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(std::string(NO_DATA_FOLDER) + " " + ec.message());
  return dir;
}

RouteResult<Answer> export_wiki(Call& call) {
  auto dir = wiki_dir(call.state.db_path);
  if (!dir) return std::unexpected(RouteError::internal(dir.error()));
  QM_ASSIGN_OR_RETURN(auto report, call.store().export_markdown_wiki(*dir));
  return core_store::home::taxonomy::to_json(report);
}

RouteResult<OverviewQuery> read_overview_query(const http::Request& request) {
  OverviewQuery q;
  q.days = http::window_days(request.query);
  if (auto it = request.query.find("project_dir"); it != request.query.end()) q.project_dir = it->second;
  return q;
}

RouteResult<Answer> memory_overview(Call& call, const OverviewQuery& query) {
  // No home folder is an error, never a shared temporary folder.
  auto home = deploy::home_dir();
  if (!home) return std::unexpected(RouteError::internal(home.error().message));
  std::optional<std::string_view> project_dir;
  // The view points into the query record, which outlives its use below.
  if (query.project_dir) project_dir = *query.project_dir;
  auto state = deploy::deployment_state(*home, project_dir);
  QM_ASSIGN_OR_RETURN(auto overview, call.store().memory_overview(query.days, deploy::to_json(state)));
  return core_store::home::memory::to_json(overview);
}

RouteResult<std::vector<std::string>> read_playbook_collections(const http::Request& request) {
  // The default holds only while the parameter is absent: "collections=," replaces it with an
  // empty list, as both pieces are blank.
  std::vector<std::string> collections{"local"};
  if (auto it = request.query.find("collections"); it != request.query.end())
    collections = split_list_param(it->second);
  return collections;
}

RouteResult<Answer> playbooks(Call& call, const std::vector<std::string>& collections) {
  Store& store = call.store();
  QM_ASSIGN_OR_RETURN(auto cards, store.list_playbooks(collections, std::nullopt, PLAYBOOK_LIST_LIMIT));
  Json list = Json::array();
  for (const auto& card : cards) {
    // One evidence lookup follows for each card, and the first that fails returns its error
    // instead of a partial list.
    QM_ASSIGN_OR_RETURN(auto evidence, store.get_playbook_evidence(card.card_id));
    Json item = Json::object();
    item["card"] = Json(core_model::types::to_json(card));
    Json ev = Json::array();
    for (const auto& e : evidence) ev.push_back(Json(core_model::types::to_json(e)));
    item["evidence"] = std::move(ev);
    list.push_back(std::move(item));
  }
  Json doc = Json::object();
  doc["cards"] = std::move(list);
  return doc;
}

std::vector<std::string> split_list_param(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = text.find(',');
    // With no comma left, the count is npos and substr takes the whole rest, so the last piece is
    // handled before the loop ends. For "local, ,team" the pieces are "local", a blank that is
    // dropped, and "team".
    auto piece = core_model::unicode::trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    // The comma goes with its piece. After a trailing comma the text is empty, which gives one
    // last blank piece and then the break.
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace quillmere_engine::routes::memory
