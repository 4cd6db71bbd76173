// Skill install: a skill package's text written as {root}/{skill_name}/
// SKILL.md under the skills folder of Claude Code (.claude/skills), of Codex
// and the other agents (.agents/skills), or both, in the home or inside one
// project. The name and the project folder come from the request, so every
// step is checked on open descriptors: the name is one slug component, the
// skill folder must resolve to exactly {root}/{name}, no link is followed at
// the skill folder or SKILL.md, and in project scope the skills folders
// must stay inside the project. Blocking; call under the engine's work lock.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_model/fields.hpp"
#include "deploy/state.hpp"

namespace quillmere_engine::deploy {

inline constexpr std::size_t SKILL_MARKDOWN_LIMIT = 131072;

// The request record of POST /api/skills/install ("InstallSkillBody").
struct InstallSkillBody {
  std::string skill_name;
  std::string skill_markdown;
  std::string agent = "codex";
  std::string scope = "global";
  std::optional<std::string> project_dir;
};
// Its members as the request reader reads them (found by argument-dependent lookup).
constexpr auto record_table(core_model::fields::Tag<InstallSkillBody>) {
  namespace f = core_model::fields;
  using R = InstallSkillBody;
  constexpr auto kDefault = f::Presence::Default;
  return f::table("InstallSkillBody", false, f::field("skill_name", &R::skill_name),
                  f::field("skill_markdown", &R::skill_markdown), f::field("agent", &R::agent, kDefault),
                  f::field("scope", &R::scope, kDefault),
                  f::field("project_dir", &R::project_dir, f::Presence::DefaultNone));
}

// The skills folders to write, in order, and the project folder they must
// stay inside (project scope only).
struct SkillRoots {
  std::vector<std::filesystem::path> roots;
  std::optional<std::filesystem::path> project;
};

// The skills folders for `agent` under the home or the project; 400 for a
// project scope without a usable project_dir.
std::expected<SkillRoots, DeployError> skill_roots(const std::filesystem::path& home, std::string_view agent,
                                                   std::string_view scope,
                                                   const std::optional<std::string>& project_dir);

struct InstalledSkill {
  std::filesystem::path path;  // the SKILL.md written, links resolved
  std::size_t bytes = 0;
};

// Writes `markdown` exactly as given into {root}/{name}/SKILL.md (creating
// the folders, replacing an earlier file atomically); `project` confines
// the root. 400 for a refused name, text or path, 500 for a file system
// failure.
std::expected<InstalledSkill, DeployError> install_skill(const std::filesystem::path& root,
                                                         const std::optional<std::filesystem::path>& project,
                                                         std::string_view name, std::string_view markdown);

// The whole install: every root in order, stopping at the first failure
// (files written under earlier roots stay). {agent, bytes, ok, path, paths,
// scope, skill_name}.
std::expected<nlohmann::json, DeployError> install_skills(const std::filesystem::path& home,
                                                          const InstallSkillBody& body);

}  // namespace quillmere_engine::deploy
