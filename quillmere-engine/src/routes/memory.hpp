// The memory routes of the quick-recall box and the memory view: recall
// with its optional outcome logging, the redaction preview and the lesson
// cards with their evidence, the memory overview and the wiki export.
//
// Each handler opens its own store (the redaction preview none) and drops it
// before returning. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace quillmere_engine::routes::memory {

using Query = std::map<std::string, std::string>;

inline constexpr int64_t PLAYBOOK_LIST_LIMIT = 120;
inline constexpr std::string_view NO_DATA_FOLDER = "找不到本机用户数据目录，无法导出知识库。";

// POST /api/recall: the recall answer; "manual", "shadow" and "on" also log
// the hits handed out (exactly those texts; anything else logs nothing).
http::Response recall(const std::string& db_path, std::string_view body);
// POST /api/redact: {original, redacted, hits}.
http::Response redact(std::string_view body);
// The folder POST /api/wiki/export writes into: "wiki" beside the database;
// for a database path without a parent folder, a private (0700) "wiki"
// folder in the user's data folder, never a shared temporary one. The error
// is the message to answer with status 500.
std::expected<std::filesystem::path, std::string> wiki_dir(const std::string& db_path);

// POST /api/wiki/export: the export report; no body is read.
http::Response export_wiki(const std::string& db_path);
// GET /api/memory/overview: the overview with the deployment state of the
// user's (or the `project_dir` query's) agent configuration.
http::Response memory_overview(const std::string& db_path, const Query& query);

// GET /api/playbooks: {cards: [{card, evidence}]}.
http::Response playbooks(const std::string& db_path, const Query& query);

}  // namespace quillmere_engine::routes::memory
