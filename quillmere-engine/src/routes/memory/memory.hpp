// The memory routes of the quick-recall box and the memory view: recall
// with its optional outcome logging, the redaction preview and the lesson
// cards with their evidence, the memory overview and the wiki export.
//
// Route bodies of the frame (routes/frame.hpp). All but the redaction
// preview run on the pool with the store the frame opened; the request
// records are read first. Blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routes/frame.hpp"

namespace quillmere_engine::routes::memory {

using Query = std::map<std::string, std::string>;

inline constexpr int64_t PLAYBOOK_LIST_LIMIT = 120;
inline constexpr std::string_view NO_DATA_FOLDER = "找不到本机用户数据目录，无法导出知识库。";

// The request record of POST /api/recall ("RecallBody").
struct RecallBody {
  std::string query;
  bool strict = false;
  std::vector<std::string> collections;
  std::string log_mode;
  std::optional<std::string> session_id;
};
RouteResult<RecallBody> read_recall_body(const http::Request& request);
// POST /api/recall: the recall answer; "manual", "shadow" and "on" also log
// the hits handed out (exactly those texts; anything else logs nothing).
RouteResult<Answer> recall(Call& call, const RecallBody& body);

// The request record of POST /api/redact ("RedactBody"): its text.
RouteResult<std::string> read_redact_body(const http::Request& request);
// POST /api/redact: {original, redacted, hits}.
RouteResult<Answer> redact(Call& call, const std::string& text);

// Where the wiki export writes: "wiki" beside the database; for a database
// path without a parent folder, "wiki" in the user's data folder, never a
// shared temporary one. None when that data folder is unknown. Creates
// nothing.
std::optional<std::filesystem::path> wiki_location(const std::string& db_path);

// The folder POST /api/wiki/export writes into (`wiki_location`), the data
// folder's created private (0700). The error is the message to answer with
// status 500.
std::expected<std::filesystem::path, std::string> wiki_dir(const std::string& db_path);

// POST /api/wiki/export: the export report; no body is read.
RouteResult<Answer> export_wiki(Call& call);

// The query of GET /api/memory/overview.
struct OverviewQuery {
  int64_t days = 30;
  std::optional<std::string> project_dir;
};
RouteResult<OverviewQuery> read_overview_query(const http::Request& request);
// GET /api/memory/overview: the overview with the deployment state of the
// user's (or the `project_dir` query's) agent configuration.
RouteResult<Answer> memory_overview(Call& call, const OverviewQuery& query);

// The query of GET /api/playbooks: its collections ("local" when absent).
RouteResult<std::vector<std::string>> read_playbook_collections(const http::Request& request);
// GET /api/playbooks: {cards: [{card, evidence}]}.
RouteResult<Answer> playbooks(Call& call, const std::vector<std::string>& collections);

// The pieces of `text` between commas, trimmed, blank pieces dropped.
std::vector<std::string> split_list_param(std::string_view text);

}  // namespace quillmere_engine::routes::memory
