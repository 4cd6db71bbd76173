/*
 * Finds the agents' configuration files and reports what they hold. deployment_state picks three
 * paths, from the project or from the home, then has_managed_block and hook_mode each read their
 * file through read_text, where a failed read simply becomes "no text". resolve_project_dir is the
 * strict part: skill_roots passes its refusals on to the client, while deployment_state drops them
 * and reports the home instead.
 */
#include "deploy/state.hpp"

#include <system_error>

#include "core_ingest/codex_home.hpp"
#include "core_model/file_read.hpp"
#include "core_model/home.hpp"
#include "core_model/json.hpp"
#include "core_model/unicode.hpp"
#include "deploy/files.hpp"
#include "deploy/hook_entries.hpp"

namespace quillmere_engine::deploy {

namespace fs = std::filesystem;

namespace {

// As much as deploy writes into these files.
constexpr std::size_t CONFIG_LIMIT = files::TEXT_LIMIT;

std::optional<std::string> read_text(const fs::path& path) {
  auto text = core_model::file_read::read_regular_file(path, CONFIG_LIMIT);
  // A failed read and text that is not UTF-8 look the same to the callers, which then report "not
  // installed" or "off".
  if (!text || !core_model::unicode::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

bool has_managed_block(const fs::path& path) {
  auto text = read_text(path);
  // Both markers must be present, but neither their order nor what lies between them is looked at.
  return text && text->find(MANAGED_START) != std::string::npos && text->find(MANAGED_END) != std::string::npos;
}

std::string hook_mode(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return "off";
  // A byte-order mark, which deploy keeps in the file, is no part of the JSON.
  std::string_view json = *text;
  if (json.starts_with("\xEF\xBB\xBF")) json.remove_prefix(3);
  auto doc = core_model::json::parse_strict(json);
  if (!doc) return "off";
  const nlohmann::ordered_json::json_pointer ptr("/hooks/UserPromptSubmit");
  // The check for presence comes first because indexing a non-const document by pointer would
  // insert the missing members.
  if (!doc->contains(ptr) || !(*doc)[ptr].is_array()) return "off";
  for (const auto& group : (*doc)[ptr]) {
    // Entries of an unexpected shape are skipped instead of ending the search, so another tool's
    // hook cannot hide the engine's own.
    if (!group.is_object()) continue;
    auto hooks = group.find("hooks");
    if (hooks == group.end() || !hooks->is_array()) continue;
    for (const auto& entry : *hooks) {
      if (!entry.is_object()) continue;
      auto cmd = entry.find("command");
      if (cmd == entry.end() || !cmd->is_string()) continue;
      // Only the engine's own recall command counts, as for its removal.
      auto parsed = parse_engine_command(cmd->get_ref<const std::string&>());
      // The first recall command in file order decides: with a foreign command, then recall
      // "shadow", then recall "on", the mode is "shadow".
      if (parsed && parsed->form == EngineCommand::Form::recall) return parsed->arg;
    }
  }
  return "off";
}

std::string path_text(const fs::path& p) { return core_model::unicode::to_valid_utf8(p.string()); }

}  // namespace

nlohmann::ordered_json to_json(const DeploymentState& s) {
  // ordered_json keeps insertion order, so the order of these statements is the order in the
  // answer.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["claude_md_installed"] = s.claude_md_installed;
  j["claude_md_path"] = s.claude_md_path;
  j["agents_md_installed"] = s.agents_md_installed;
  j["agents_md_path"] = s.agents_md_path;
  j["hook_mode"] = s.hook_mode;
  j["hook_path"] = s.hook_path;
  return j;
}

std::expected<std::string, DeployError> home_dir() {
  auto home = core_model::home::home_folder();
  if (!home) return std::unexpected(DeployError{500, std::move(home.error())});
  return home->string();
}

std::expected<fs::path, DeployError> resolve_project_dir(std::string_view text) {
  // The system reads a path only up to a NUL, so such a text would name
  // another folder than the one it spells.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(DeployError{400, "project_dir 不是有效目录"});
  const fs::path p(std::string(core_model::unicode::trim(text)));
  if (!p.is_absolute()) return std::unexpected(DeployError{400, "project_dir 必须是绝对路径"});
  // Compared as whole components and before the file system is touched: "/srv/a/../b" is refused
  // even if it exists, while "/srv/a..b" passes.
  for (const auto& part : p)
    if (part == "..") return std::unexpected(DeployError{400, "project_dir 禁止包含路径穿越组件 `..`"});
  std::error_code ec;
  // Follows links, so a link to a folder is accepted; the canonical path returned below is then
  // the link's target.
  const auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return std::unexpected(DeployError{400, "project_dir 目录不存在"});
  if (!fs::is_directory(st)) return std::unexpected(DeployError{400, "project_dir 不是有效目录"});
  fs::path canonical = fs::canonical(p, ec);
  // Still possible after the checks above, for instance when the folder is removed in between.
  if (ec) return std::unexpected(DeployError{400, "解析 project_dir 失败: " + ec.message()});
  return canonical;
}

DeploymentState deployment_state(const fs::path& home, std::optional<std::string_view> project_dir) {
  fs::path claude_md, agents_md, settings;
  std::optional<fs::path> project;
  if (project_dir && !core_model::unicode::trim(*project_dir).empty()) {
    // A refused project_dir leaves `project` empty, so the state describes the home's files; the
    // returned paths show which were used.
    if (auto p = resolve_project_dir(*project_dir)) project = std::move(*p);
  }
  if (project) {
    claude_md = *project / "CLAUDE.md";
    agents_md = *project / "AGENTS.md";
    settings = *project / ".claude" / "settings.local.json";
  } else {
    claude_md = home / ".claude" / "CLAUDE.md";
    agents_md = core_ingest::codex_home::codex_home_dir(home) / "AGENTS.md";
    settings = home / ".claude" / "settings.json";
  }
  DeploymentState s;
  s.claude_md_installed = has_managed_block(claude_md);
  s.claude_md_path = path_text(claude_md);
  s.agents_md_installed = has_managed_block(agents_md);
  s.agents_md_path = path_text(agents_md);
  s.hook_mode = hook_mode(settings);
  s.hook_path = path_text(settings);
  return s;
}

}  // namespace quillmere_engine::deploy
