/*
 * Decides which folder a session is grouped under and turns free text into slugs for skills.
 * derive_task_folder tries the recorded directory, then a project segment in the source path, then
 * the session's role. The id prefix, "dir:", "proj:" or "role:", records which of these matched,
 * and code elsewhere tests for "role:". The slug functions build on slugify_skill_name and
 * slug_shape.
 */
#include "core_store/tasks/folders.hpp"

#include <array>

#include "core_model/unicode.hpp"

namespace core_store::tasks::text {

namespace {

namespace unicode = core_model::unicode;

struct RoleName {
  std::string_view id;
  std::string_view name;
};
constexpr std::array<RoleName, 5> kRoleNames{{
    {"ui-design", "界面与体验设计"},
    {"debug-ops", "工程构建与排错"},
    {"data-backend", "数据与脚本工具"},
    {"agent-workflow", "AI 流程与自动化"},
    {"research-writing", "调研与内容写作"},
}};
constexpr std::string_view kGeneralName = "综合探索与杂项";
constexpr std::string_view kGrokMarker = "/.grok/sessions/";
constexpr std::string_view kClaudeMarker = "/.claude/projects/";
// Lower than the 64 bytes slug_shape allows, so a generated slug cannot fail on being too long.
constexpr std::size_t kSlugMaxBytes = 48;

// A bare "/" becomes empty, which derive_task_folder treats as having no directory.
std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The last normal component of a path, or the whole path when it has none
// (it ends in "..", or is only a root or "."). A "." after the first
// component names nothing, so "/a/b/." ends in "b".
std::string_view last_component(std::string_view path) {
  std::string_view p = path;
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (!p.ends_with("/.")) break;
    p.remove_suffix(1);
  }
  const auto slash = p.rfind('/');
  const std::string_view tail = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (tail.empty() || tail == "." || tail == "..") return path;
  return tail;
}

// The text after `marker` up to the next '/', or none when `marker` is absent.
std::optional<std::string_view> segment_after(std::string_view path, std::string_view marker) {
  const auto at = path.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = path.substr(at + marker.size());
  return rest.substr(0, rest.find('/'));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text. A malformed or cut-off escape is copied as it stands:
    // "%2Fwork" becomes "/work", while "100%" is unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return unicode::to_valid_utf8(out);
}

bool slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// min_len must be at least 1, because front() and back() need a non-empty string.
bool slug_shape(std::string_view s, std::size_t min_len) {
  if (s.size() < min_len || s.size() > 64) return false;
  if (!slug_char(s.front()) || !slug_char(s.back())) return false;
  for (char c : s) {
    if (!slug_char(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

std::string_view role_display_name(std::string_view role_id) {
  for (const auto& r : kRoleNames) {
    if (r.id == role_id) return r.name;
  }
  return kGeneralName;
}

TaskFolder derive_task_folder(const core_model::types::SessionRecord& session) {
  if (session.directory) {
    const std::string_view d = strip_trailing_slashes(unicode::trim(*session.directory));
    if (!d.empty()) {
      const std::string_view name = last_component(d);
      // A path ending in "Users" says nothing about the project, so the search moves on to the
      // source path.
      if (!name.empty() && name != "Users")
        return {"dir:" + std::string(d), std::string(name), std::string(d)};
    }
  }
  if (auto seg = segment_after(session.source_path, kGrokMarker)) {
    // p and name below are views into decoded, so it has to outlive them until the result strings
    // are built.
    const std::string decoded = percent_decode(*seg);
    const std::string_view p = strip_trailing_slashes(unicode::trim(decoded));
    if (!p.empty()) {
      const std::string_view name = last_component(p);
      if (!name.empty()) return {"dir:" + std::string(p), std::string(name), std::string(p)};
    }
  }
  // This segment has dashes between its parts, so the display name is a guess from the last two:
  // "-home-me-my-app" gives "my-app". The id keeps the full segment, so projects with equal short
  // names stay apart, and no path is returned.
  if (auto seg = segment_after(session.source_path, kClaudeMarker); seg && !seg->empty()) {
    std::string_view rest = *seg;
    while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
    std::string name;
    const auto last = rest.rfind('-');
    if (last == std::string_view::npos) {
      name = std::string(rest);
    } else {
      const auto before = last == 0 ? std::string_view::npos : rest.rfind('-', last - 1);
      name = std::string(before == std::string_view::npos ? rest : rest.substr(before + 1));
    }
    // A segment made up only of dashes has nothing left after stripping, so it serves as its own
    // name.
    if (name.empty()) name = std::string(*seg);
    return {"proj:" + std::string(*seg), std::move(name), std::nullopt};
  }
  // Sessions with no usable path share one folder per role. An unknown role keeps its own id but
  // shows the general name.
  const std::string role = session.cluster_id ? *session.cluster_id : std::string("general");
  std::string name(role_display_name(role));
  name += " · 无项目目录";
  return {"role:" + role, std::move(name), std::nullopt};
}

std::string slugify_skill_name(std::string_view text) {
  std::string out;
  // Starting as true suppresses a leading dash, and later it folds a run of other characters into
  // one. "My  App!" becomes "my-app-" and the trim at the end leaves "my-app".
  bool pending = true;
  for (std::size_t i = 0; i < text.size() && out.size() < kSlugMaxBytes;) {
    const auto d = unicode::decode(text, i);
    i += d.len;
    const char32_t c = d.valid ? d.cp : 0xFFFD;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(unicode::ascii_lower(static_cast<char>(c)));
      pending = false;
    } else if (!pending) {
      out.push_back('-');
      pending = true;
    } else {
      pending = true;
    }
  }
  // Text without ASCII letters or digits ends here with an empty slug.
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// Tries the name, then the fallback, and needs at least 3 characters from either; otherwise a
// fixed slug is returned, so the result is never empty. Different names can therefore share that
// slug.
std::string normalize_skill_slug(std::string_view name, std::optional<std::string_view> fallback) {
  if (std::string s = slugify_skill_name(name); slug_shape(s, 3)) return s;
  if (fallback) {
    if (std::string s = slugify_skill_name(*fallback); slug_shape(s, 3)) return s;
  }
  return "task-workflow-skill";
}

// Looser than normalize_skill_slug: a single letter or digit is accepted, and so are up to 64
// bytes.
bool is_valid_skill_slug(std::string_view text) { return slug_shape(text, 1); }

}  // namespace core_store::tasks::text
