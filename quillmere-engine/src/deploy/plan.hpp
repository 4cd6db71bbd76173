// The planned change of a deploy: which agent file a target names, what the
// file holds now, and what the engine would write there (the resident profile
// in a managed block of CLAUDE.md / AGENTS.md, the recall or live hooks in a
// Claude settings file). Preview shows a plan, apply writes one, revert takes
// the engine's part out again (deploy/deploy.hpp).
//
// Planning only reads: the target file (through deploy/files.hpp, never
// through a link) and, for a profile from the memory overview, the store.
// Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core_model/fields.hpp"
#include "deploy/state.hpp"

namespace quillmere_engine::deploy {

// Most estimated tokens of a resident profile written into an agent file.
inline constexpr uint64_t PROFILE_TOKEN_LIMIT = 320;
inline constexpr std::string_view MANAGED_BLOCK_REFUSED =
    "现有文件中的托管区块不完整或不止一个，未做更改。请先手动整理这个文件。";
inline constexpr std::string_view SYMLINK_REFUSED = "目标路径为软链接，拒绝写入: ";
inline constexpr std::string_view OUTSIDE_REFUSED = "目标路径越界，已拒绝写入";

// The request record of the three deploy routes ("DeployBody").
struct DeployBody {
  std::string target;
  std::string scope = "global";
  std::optional<std::string> project_dir;
  std::string mode = "shadow";
  std::optional<std::string> profile_markdown;
  std::optional<std::string> base_sha;
  std::optional<std::string> after_sha;
};
// Its members as the request reader reads them (found by argument-dependent lookup).
constexpr auto record_table(core_model::fields::Tag<DeployBody>) {
  namespace f = core_model::fields;
  using R = DeployBody;
  constexpr auto kDefault = f::Presence::Default;
  constexpr auto kNone = f::Presence::DefaultNone;
  return f::table("DeployBody", false, f::field("target", &R::target), f::field("scope", &R::scope, kDefault),
                  f::field("project_dir", &R::project_dir, kNone), f::field("mode", &R::mode, kDefault),
                  f::field("profile_markdown", &R::profile_markdown, kNone),
                  f::field("base_sha", &R::base_sha, kNone), f::field("after_sha", &R::after_sha, kNone));
}

// What the planner needs from the engine.
struct DeployContext {
  std::string db_path;          // the engine's database
  std::filesystem::path home;   // deploy::home_dir
  // Finds the quillmere-ctl that hook commands name (locate_ctl_executable
  // unless a test stands in).
  std::function<std::expected<std::string, DeployError>(const std::filesystem::path& home)> locate_ctl;
};

// A target file and, in project scope, the canonical project folder that
// it and every folder on the way must stay inside.
struct TargetFile {
  std::filesystem::path path;
  std::optional<std::filesystem::path> root;
};

// Whether `scope` selects project scope ("project", ASCII case ignored).
bool is_project_scope(std::string_view scope);

// The file of `target` in user or project scope; 400 for a project scope
// without a usable project_dir or an unknown target (the scope first).
std::expected<TargetFile, DeployError> target_path(const std::filesystem::path& home, std::string_view target,
                                                   std::string_view scope,
                                                   const std::optional<std::string>& project_dir);

// 400 SYMLINK_REFUSED + path when `path` itself is a symbolic link; a
// missing or unreadable path passes.
std::expected<void, DeployError> refuse_symlink(const std::filesystem::path& path);

struct PlannedChange {
  TargetFile target;
  bool exists = false;        // the file existed when it was read
  std::string current_text;   // empty when it did not
  std::string planned_text;
  uint64_t token_estimate = 0;  // of the profile; 0 for the hook targets
  bool has_managed = false;
  std::string mode;
};

// The file's text now (none when it does not exist), read as planning reads
// it: 400 for a link or a folder outside the project, 500 "无法读取现有配置，
// 未做更改。{e}" for anything else that cannot be read as UTF-8 text.
std::expected<std::optional<std::string>, DeployError> read_target(const TargetFile& target);

// The plan for `body` against the file as it is now.
std::expected<PlannedChange, DeployError> plan_change(const DeployContext& context, const DeployBody& body);

// The managed block around `profile`.
std::string managed_block(std::string_view profile);

// `current` with its managed block replaced by `block` (flag true), or with
// `block` appended when it has none (flag false). A text holding a marker
// without its partner, markers out of order or more than one block is
// refused with 400 MANAGED_BLOCK_REFUSED.
std::expected<std::pair<std::string, bool>, DeployError> upsert_managed_block(std::string_view current,
                                                                              std::string_view block);

// `text` without its managed block and the blank lines around it (flag
// true), or unchanged (flag false) when it has none; refused as above.
std::expected<std::pair<std::string, bool>, DeployError> remove_managed_block(std::string_view text);

}  // namespace quillmere_engine::deploy
