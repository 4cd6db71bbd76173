/*
 * Turns an install request into SKILL.md files on disk. install_skills has skill_roots turn the
 * agent and scope into folders, then runs install_skill on each one and collects the written paths
 * into the JSON answer. install_skill opens the root once and reaches everything below it through
 * descriptors, so its checks and the write act on the same folder even if a path is renamed
 * meanwhile. Failures travel back as a DeployError: 400 for what the request got wrong, 500 for
 * what the file system refused.
 */
#include "deploy/skills.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/tasks/folders.hpp"
#include "deploy/files.hpp"
#include "deploy/plan.hpp"

namespace quillmere_engine::deploy {

namespace fs = std::filesystem;
namespace unicode = core_model::unicode;

namespace {

constexpr std::string_view PROJECT_DIR_REQUIRED = "项目级安装需要有效的 project_dir";
constexpr std::string_view BAD_NAME = "无效的 skill_name：仅允许 [a-z0-9-] 且首尾必须为字母或数字，禁止路径穿越";
constexpr std::string_view EMPTY_MARKDOWN = "skill_markdown 不能为空";
constexpr std::string_view MARKDOWN_TOO_LARGE = "skill_markdown 超过 128KB 上限";
constexpr std::string_view ROOT_CREATE_FAILED = "创建 Skills 根目录失败: ";
constexpr std::string_view ROOT_RESOLVE_FAILED = "解析 Skills 根目录失败: ";
constexpr std::string_view DIR_CREATE_FAILED = "创建目标 Skill 目录失败: ";
constexpr std::string_view DIR_RESOLVE_FAILED = "解析目标 Skill 目录失败: ";
constexpr std::string_view WRITE_FAILED = "写入 SKILL.md 失败: ";
constexpr std::string_view SKILL_FILE = "SKILL.md";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }
// JSON text must be valid UTF-8 while a file name may hold other bytes, so paths are repaired
// before they enter an answer or a message.
std::string path_text(const fs::path& p) { return unicode::to_valid_utf8(p.string()); }
DeployError symlink_refused(const fs::path& p) { return {400, std::string(SYMLINK_REFUSED) + path_text(p)}; }
DeployError outside() { return {400, std::string(OUTSIDE_REFUSED)}; }

}  // namespace

std::expected<SkillRoots, DeployError> skill_roots(const fs::path& home, std::string_view agent,
                                                   std::string_view scope,
                                                   const std::optional<std::string>& project_dir) {
  SkillRoots out;
  // The home is the base unless the scope is a project; then the resolved project folder replaces
  // it and is also handed back, so that install_skill can confine each root to it.
  fs::path base = home;
  if (is_project_scope(scope)) {
    if (!project_dir || unicode::trim(*project_dir).empty())
      return std::unexpected(DeployError{400, std::string(PROJECT_DIR_REQUIRED)});
    QM_ASSIGN_OR_RETURN(base, resolve_project_dir(*project_dir));
    out.project = base;
  }
  const std::string who = unicode::ascii_lower(agent);
  const bool claude = who == "all" || who == "both" || who == "claude" || who == "claude-code" || who == "claude_code";
  // Codex doubles as the fallback, so the list is never empty: "all" gives both folders,
  // "Claude-Code" only .claude/skills, and an unknown name such as "foo" only .agents/skills.
  const bool codex = who == "all" || who == "both" || !claude;
  if (claude) out.roots.push_back(base / ".claude" / "skills");
  if (codex) out.roots.push_back(base / ".agents" / "skills");
  return out;
}

std::expected<InstalledSkill, DeployError> install_skill(const fs::path& root, const std::optional<fs::path>& project,
                                                         std::string_view name, std::string_view markdown) {
  // A valid slug is one plain component: no "/", no "." or "..".
  if (!core_store::tasks::text::is_valid_skill_slug(name)) return std::unexpected(DeployError{400, std::string(BAD_NAME)});
  // Trimming only tests for blank text; what gets written keeps its surrounding white space.
  if (unicode::trim(markdown).empty()) return std::unexpected(DeployError{400, std::string(EMPTY_MARKDOWN)});
  // Counted in bytes, not characters: 131072 bytes pass, 131073 are refused.
  if (markdown.size() > SKILL_MARKDOWN_LIMIT) return std::unexpected(DeployError{400, std::string(MARKDOWN_TOO_LARGE)});

  auto root_fd = files::open_folder(root, project, true);
  if (!root_fd) {
    // Leaving the project is the request's fault and answers 400; other failures to open the root
    // answer 500.
    if (root_fd.error().fault == files::Fault::outside) return std::unexpected(outside());
    return std::unexpected(DeployError{500, std::string(ROOT_CREATE_FAILED) + root_fd.error().text});
  }
  // Taken from the open descriptor with links resolved, because the comparison with the skill
  // folder's resolved path below needs both sides in the same form.
  auto canonical_root = files::resolved_path(root_fd->get());
  if (!canonical_root)
    return std::unexpected(DeployError{500, std::string(ROOT_RESOLVE_FAILED) + canonical_root.error().text});

  const std::string dir_name(name);
  const fs::path dir = *canonical_root / dir_name;
  if (files::is_link_at(root_fd->get(), dir_name)) return std::unexpected(symlink_refused(dir));
  // An existing entry is accepted so that a skill can be installed again. A plain file of that
  // name also gets past here, but the open below demands a folder and fails.
  if (::mkdirat(root_fd->get(), dir_name.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(DeployError{500, std::string(DIR_CREATE_FAILED) + errno_text(errno)});
  // Opened without following a link: a folder swapped for one since the
  // check above ends here.
  const int dir_fd = ::openat(root_fd->get(), dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    if (errno == ELOOP) return std::unexpected(outside());
    return std::unexpected(DeployError{500, std::string(DIR_RESOLVE_FAILED) + errno_text(errno)});
  }
  // Owns the descriptor from here on, so each return below closes it; dir_fd stays usable as long
  // as this object lives.
  const files::UniqueFd skill_dir(dir_fd);
  auto canonical_dir = files::resolved_path(dir_fd);
  if (!canonical_dir)
    return std::unexpected(DeployError{500, std::string(DIR_RESOLVE_FAILED) + canonical_dir.error().text});
  // Holds only when the opened folder sits directly under the root: with root
  // /home/u/.agents/skills and name "notes" it must resolve to /home/u/.agents/skills/notes.
  if (*canonical_dir != dir) return std::unexpected(outside());

  const fs::path file = *canonical_dir / SKILL_FILE;
  if (files::is_link_at(dir_fd, std::string(SKILL_FILE))) return std::unexpected(symlink_refused(file));
  auto written = files::write_atomic_at(dir_fd, std::string(SKILL_FILE), markdown);
  if (!written) {
    // A link that turns up after the check above is reported by the write itself and gets the same
    // refusal.
    if (written.error().fault == files::Fault::link) return std::unexpected(symlink_refused(file));
    return std::unexpected(DeployError{500, std::string(WRITE_FAILED) + written.error().text});
  }
  return InstalledSkill{file, markdown.size()};
}

std::expected<nlohmann::json, DeployError> install_skills(const fs::path& home, const InstallSkillBody& body) {
  QM_ASSIGN_OR_RETURN(const SkillRoots roots, skill_roots(home, body.agent, body.scope, body.project_dir));
  nlohmann::json paths = nlohmann::json::array();
  std::size_t bytes = 0;
  for (const auto& root : roots.roots) {
    QM_ASSIGN_OR_RETURN(const InstalledSkill skill, install_skill(root, roots.project, body.skill_name, body.skill_markdown));
    paths.push_back(path_text(skill.path));
    // Each root receives the same text, so this is the size of one file and not a sum: 2000 bytes
    // written to two roots report 2000.
    bytes = skill.bytes;
  }
  nlohmann::json out = nlohmann::json::object();
  out["agent"] = body.agent;
  out["bytes"] = bytes;
  out["ok"] = true;
  // Must be read before the next statement moves the array away.
  out["path"] = paths.empty() ? nlohmann::json("") : paths.front();
  out["paths"] = std::move(paths);
  out["scope"] = body.scope;
  out["skill_name"] = body.skill_name;
  return out;
}

}  // namespace quillmere_engine::deploy
