/*
 * Computes the text a deploy would leave in its target file. plan_change resolves target and scope
 * to a path, refuses a link, reads the current text and passes it to the editor for that target:
 * the hook targets go to the settings editors, while the two Markdown targets build a profile and
 * place it between a pair of markers. An error at any step ends the plan at once. The size limit
 * comes last, so it covers whichever text was produced. The marker functions work on text alone,
 * and all of them rely on managed_span to decide whether a file may be edited.
 */
#include "deploy/plan.hpp"

#include <sys/stat.h>

#include "core_ingest/codex_home.hpp"
#include "core_model/redact.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/memory.hpp"
#include "core_store/recall/tokens.hpp"
#include "deploy/files.hpp"
#include "deploy/hook_entries.hpp"
#include "deploy/locate_ctl.hpp"

namespace quillmere_engine::deploy {

namespace fs = std::filesystem;
namespace unicode = core_model::unicode;

namespace {

constexpr std::string_view PROJECT_DIR_REQUIRED = "项目级部署需要有效的 project_dir";
constexpr std::string_view INVALID_TARGET =
    "无效的 target：仅支持 claude_md | agents_md | claude_hook | claude_live_hook";
constexpr std::string_view READ_FAILED = "无法读取现有配置，未做更改。";
// The window of the memory overview a profile is built from.
constexpr int64_t PROFILE_WINDOW_DAYS = 30;

enum class Target { claude_md, agents_md, claude_hook, claude_live_hook };

// Names match exactly, case included, unlike the scope and the recall mode, which are lowered
// first.
std::optional<Target> target_of(std::string_view name) {
  if (name == "claude_md") return Target::claude_md;
  if (name == "agents_md") return Target::agents_md;
  if (name == "claude_hook") return Target::claude_hook;
  if (name == "claude_live_hook") return Target::claude_live_hook;
  return std::nullopt;
}

std::size_t count_of(std::string_view text, std::string_view marker) {
  std::size_t n = 0;
  // The search resumes after the whole marker, so matches never overlap.
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + marker.size())) ++n;
  return n;
}

// Where the one managed block lies ([start, end) with both markers), none
// when the text has no marker; a refusal for any other arrangement.
std::expected<std::optional<std::pair<std::size_t, std::size_t>>, DeployError> managed_span(std::string_view text) {
  const std::size_t starts = count_of(text, MANAGED_START);
  const std::size_t ends = count_of(text, MANAGED_END);
  if (starts == 0 && ends == 0) return std::nullopt;
  const auto start = text.find(MANAGED_START);
  const auto end = text.find(MANAGED_END);
  // The counts are tested first, so the position arithmetic runs only when both markers were found
  // once. The last test refuses an end marker that comes before the start marker or overlaps it.
  if (starts != 1 || ends != 1 || end < start + MANAGED_START.size())
    return std::unexpected(DeployError{400, std::string(MANAGED_BLOCK_REFUSED)});
  return std::pair{start, end + MANAGED_END.size()};
}

std::string trim_line_feeds_end(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}
std::string_view trim_line_feeds_start(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  return s;
}

// The resident profile: the caller's (trimmed, redacted) when given, else
// the memory overview's; markers in it are defused either way.
std::expected<std::string, DeployError> profile_text(const DeployContext& context, const DeployBody& body) {
  std::string profile;
  // A profile of nothing but whitespace counts as not given and falls back to the overview.
  if (body.profile_markdown && !unicode::trim(*body.profile_markdown).empty()) {
    profile = core_model::redact::redact_text(unicode::trim(*body.profile_markdown)).redacted;
  } else {
    auto store = core_store::Store::open(context.db_path);
    if (!store) return std::unexpected(DeployError{500, store.error().message()});
    // This view points into body, which outlives its use here.
    std::optional<std::string_view> project_dir;
    if (body.project_dir) project_dir = *body.project_dir;
    const auto state = deployment_state(context.home, project_dir);
    auto overview = store->memory_overview(PROFILE_WINDOW_DAYS, to_json(state));
    if (!overview) return std::unexpected(DeployError{500, overview.error().message()});
    profile = std::move(overview->profile.markdown);
  }
  // A marker left inside the profile would be written into the file and raise the marker count, so
  // managed_span would refuse that file on the next deploy or removal.
  return core_store::home::memory::neutralize_managed_markers(profile);
}

std::expected<std::string, DeployError> ctl_of(const DeployContext& context) {
  // An empty function selects the standard lookup.
  if (context.locate_ctl) return context.locate_ctl(context.home);
  return locate_ctl_executable(context.home);
}

std::string db_text(const DeployContext& context) { return unicode::to_valid_utf8(context.db_path); }

}  // namespace

bool is_project_scope(std::string_view scope) { return unicode::ascii_lower(scope) == "project"; }

std::expected<TargetFile, DeployError> target_path(const fs::path& home, std::string_view target,
                                                   std::string_view scope,
                                                   const std::optional<std::string>& project_dir) {
  // Stays empty outside project scope, and that alone picks the home paths below. Any scope other
  // than "project", an unknown word included, is treated as user scope.
  std::optional<fs::path> root;
  if (is_project_scope(scope)) {
    if (!project_dir || unicode::trim(*project_dir).empty())
      return std::unexpected(DeployError{400, std::string(PROJECT_DIR_REQUIRED)});
    QM_ASSIGN_OR_RETURN(root, resolve_project_dir(*project_dir));
  }
  const auto which = target_of(target);
  if (!which) return std::unexpected(DeployError{400, std::string(INVALID_TARGET)});
  switch (*which) {
    case Target::claude_md: return TargetFile{root ? *root / "CLAUDE.md" : home / ".claude" / "CLAUDE.md", root};
    case Target::agents_md:
      return TargetFile{root ? *root / "AGENTS.md" : core_ingest::codex_home::codex_home_dir(home) / "AGENTS.md",
                        root};
    case Target::claude_hook:
    case Target::claude_live_hook:
      return TargetFile{root ? *root / ".claude" / "settings.local.json" : home / ".claude" / "settings.json", root};
  }
  return std::unexpected(DeployError{400, std::string(INVALID_TARGET)});
}

std::expected<void, DeployError> refuse_symlink(const fs::path& path) {
  struct stat st {};
  // Looks at the last path component only; the folders above it are handled when read_target opens
  // them.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(DeployError{400, std::string(SYMLINK_REFUSED) + unicode::to_valid_utf8(path.string())});
  return {};
}

std::expected<std::optional<std::string>, DeployError> read_target(const TargetFile& target) {
  auto refusal = [&](const files::FileError& e) -> DeployError {
    if (e.fault == files::Fault::link)
      return {400, std::string(SYMLINK_REFUSED) + unicode::to_valid_utf8(target.path.string())};
    if (e.fault == files::Fault::outside) return {400, std::string(OUTSIDE_REFUSED)};
    return {500, std::string(READ_FAILED) + e.text};
  };
  auto folder = files::open_folder(target.path.parent_path(), target.root, false);
  if (!folder) {
    // A missing folder means the file cannot exist either, so it is reported as an absent file and
    // not as an error.
    if (folder.error().fault == files::Fault::missing) return std::optional<std::string>();
    return std::unexpected(refusal(folder.error()));
  }
  // Reads by file name within the folder opened above instead of resolving the full path a second
  // time.
  auto text = files::read_text_at(folder->get(), target.path.filename().string());
  if (!text) return std::unexpected(refusal(text.error()));
  return std::move(*text);
}

// No line feed follows the end marker, so the block covers the same extent as the span
// managed_span reports and can replace it directly; the caller supplies the final line feed.
std::string managed_block(std::string_view profile) {
  std::string out(MANAGED_START);
  out += '\n';
  out += profile;
  out += '\n';
  out += MANAGED_END;
  return out;
}

std::expected<std::pair<std::string, bool>, DeployError> upsert_managed_block(std::string_view current,
                                                                              std::string_view block) {
  QM_ASSIGN_OR_RETURN(auto span, managed_span(current));
  if (span) {
    // Text on both sides of the span is kept as it is, and a line feed is added only when the
    // result lacks one. Putting the same block into a file that already ends in a line feed
    // therefore changes nothing.
    std::string out(current.substr(0, span->first));
    out += block;
    out += current.substr(span->second);
    if (out.empty() || out.back() != '\n') out += '\n';
    return std::pair{std::move(out), true};
  }
  std::string out;
  // Trailing whitespace is dropped so that one blank line separates the block: "Notes\n\n\n"
  // becomes "Notes\n\n", the block, then "\n". A file of only whitespace becomes just the block
  // and a line feed.
  if (!unicode::trim(current).empty()) {
    out = unicode::trim_end(current);
    out += "\n\n";
  }
  out += block;
  out += '\n';
  return std::pair{std::move(out), false};
}

std::expected<std::pair<std::string, bool>, DeployError> remove_managed_block(std::string_view text) {
  QM_ASSIGN_OR_RETURN(auto span, managed_span(text));
  if (!span) return std::pair{std::string(text), false};
  const std::string before = trim_line_feeds_end(text.substr(0, span->first));
  // Only line feeds are trimmed at the seam, so indentation on the first line after the block
  // survives. "A\n\n", block, "\n\nB\n" gives "A" and "B\n", which are joined as "A\n\nB\n".
  const std::string_view after = trim_line_feeds_start(text.substr(span->second));
  std::string out = before;
  if (!before.empty() && !after.empty()) out += "\n\n";
  if (!after.empty()) out += unicode::trim_end(after);
  // A file that held only the block becomes empty text, not a lone line feed.
  if (!out.empty()) out += '\n';
  return std::pair{std::move(out), true};
}

std::expected<PlannedChange, DeployError> plan_change(const DeployContext& context, const DeployBody& body) {
  PlannedChange plan;
  QM_ASSIGN_OR_RETURN(plan.target, target_path(context.home, body.target, body.scope, body.project_dir));
  QM_TRY(refuse_symlink(plan.target.path));
  QM_ASSIGN_OR_RETURN(auto current, read_target(plan.target));
  // Keeps a missing file apart from an empty one, since current_text is empty for both.
  plan.exists = current.has_value();
  if (current) plan.current_text = std::move(*current);

  // The dereference is valid because target_path has already returned an error for every name
  // target_of does not know.
  switch (*target_of(body.target)) {
    case Target::claude_hook: {
      // Every mode but "on" becomes "shadow": "ON" gives "on", while "off" gives "shadow".
      plan.mode = unicode::ascii_lower(body.mode) == "on" ? "on" : "shadow";
      QM_ASSIGN_OR_RETURN(const std::string ctl, ctl_of(context));
      const std::string command = recall_hook_command(ctl, plan.mode, db_text(context));
      QM_ASSIGN_OR_RETURN(SettingsEdit edit, set_recall_hook(plan.current_text, command));
      plan.planned_text = std::move(edit.text);
      plan.has_managed = edit.flag;
      break;
    }
    case Target::claude_live_hook: {
      SettingsEdit edit;
      // Only the exact word "remove" takes hooks out; any other mode, the default "shadow"
      // included, installs them. Removal does not look up the tool, so it still works when none
      // can be found.
      if (body.mode == "remove") {
        plan.mode = "remove";
        QM_ASSIGN_OR_RETURN(edit, remove_live_hooks(plan.current_text));
      } else {
        plan.mode = "live";
        QM_ASSIGN_OR_RETURN(const std::string ctl, ctl_of(context));
        QM_ASSIGN_OR_RETURN(edit, install_live_hooks(plan.current_text, ctl, db_text(context)));
      }
      plan.planned_text = std::move(edit.text);
      plan.has_managed = edit.flag;
      break;
    }
    case Target::claude_md:
    case Target::agents_md: {
      QM_ASSIGN_OR_RETURN(const std::string profile, profile_text(context, body));
      // Counts the profile after its markers are neutralized and without the surrounding block.
      // The limit is inclusive: 320 tokens pass, 321 are refused.
      const uint64_t tokens = core_store::recall::estimate_tokens(profile);
      if (tokens > PROFILE_TOKEN_LIMIT)
        return std::unexpected(DeployError{400, "常驻画像为 " + std::to_string(tokens) + " token，超过 " +
                                                    std::to_string(PROFILE_TOKEN_LIMIT) +
                                                    " token 上限，请精简后再写入"});
      QM_ASSIGN_OR_RETURN(auto upsert, upsert_managed_block(plan.current_text, managed_block(profile)));
      plan.planned_text = std::move(upsert.first);
      // True here means an existing block was replaced; for the hook targets the same field
      // carries the settings editor's flag.
      plan.has_managed = upsert.second;
      plan.mode = "managed";
      plan.token_estimate = tokens;
      break;
    }
  }
  // Refused here already, so the preview says it, not only the apply.
  if (plan.planned_text.size() > files::TEXT_LIMIT)
    return std::unexpected(DeployError{400, std::string(files::TOO_LARGE_TO_READ_BACK)});
  return plan;
}

}  // namespace quillmere_engine::deploy
