// Task folders and skill slugs: which folder a session worked in (its
// directory, a Grok session folder, a Claude project folder, or else its
// role), and the slug rules of skill packages. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core_model/types.hpp"

namespace core_store::tasks::text {

// The task folder of a session.
struct TaskFolder {
  std::string folder_id;    // "dir:" + directory, "proj:" + project folder name, "role:" + role id
  std::string folder_name;  // display name
  std::optional<std::string> folder_path;  // the directory of "dir:" folders only
};

// The folder a session belongs to; never fails (the role fallback always
// applies).
TaskFolder derive_task_folder(const core_model::types::SessionRecord& session);

// Display name of a role id for folderless tasks ("综合探索与杂项" for
// "general" and any unknown id).
std::string_view role_display_name(std::string_view role_id);

// ASCII letters (lower-cased) and digits kept, every other run turned into
// one '-', cut at 48 bytes, '-' trimmed at both ends; may be empty.
std::string slugify_skill_name(std::string_view text);

// The slug of `name` when valid (3-64 bytes), else of `fallback` when given
// and valid, else "task-workflow-skill".
std::string normalize_skill_slug(std::string_view name, std::optional<std::string_view> fallback);

// True for 1-64 bytes of lower-case ASCII letters, digits and '-', beginning
// and ending with a letter or digit.
bool is_valid_skill_slug(std::string_view text);

}  // namespace core_store::tasks::text
