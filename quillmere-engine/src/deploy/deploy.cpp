#include "deploy/deploy.hpp"

#include <system_error>

#include "core_model/try.hpp"
#include "core_model/types.hpp"
#include "core_model/unicode.hpp"
#include "deploy/diff.hpp"
#include "deploy/files.hpp"
#include "deploy/hook_entries.hpp"

namespace quillmere_engine::deploy {

namespace fs = std::filesystem;
using core_model::types::sha256_hex;

namespace {

constexpr std::string_view CREATE_FAILED = "创建目标目录失败: ";
constexpr std::string_view WRITE_FAILED = "写入目标文件失败: ";
constexpr std::string_view REVERT_FAILED = "撤销写入失败: ";

std::string path_text(const fs::path& p) { return core_model::unicode::to_valid_utf8(p.string()); }

// Writes `text` over the target, which must still be as the caller read it;
// `changed` is the message of a file that moved on since. A text larger
// than the file layer reads is never written.
std::expected<void, DeployError> swap_in(const TargetFile& target, bool exists, std::string_view current,
                                         std::string_view text, std::string_view changed,
                                         std::string_view write_failed) {
  auto refusal = [&](const files::FileError& e, std::string_view other) -> DeployError {
    switch (e.fault) {
      case files::Fault::link: return {400, std::string(SYMLINK_REFUSED) + path_text(target.path)};
      case files::Fault::outside: return {400, std::string(OUTSIDE_REFUSED)};
      case files::Fault::changed: return {409, std::string(changed)};
      case files::Fault::missing:
      case files::Fault::other: break;
    }
    return {500, std::string(other) + e.text};
  };
  if (text.size() > files::TEXT_LIMIT)
    return std::unexpected(DeployError{400, std::string(files::TOO_LARGE_TO_READ_BACK)});
  auto folder = files::open_folder(target.path.parent_path(), target.root, true);
  if (!folder) return std::unexpected(refusal(folder.error(), CREATE_FAILED));
  const std::string name = target.path.filename().string();
  if (files::is_link_at(folder->get(), name))
    return std::unexpected(DeployError{400, std::string(SYMLINK_REFUSED) + path_text(target.path)});
  auto written = files::write_atomic_at(folder->get(), name, text, files::Expected{exists, current});
  if (!written) return std::unexpected(refusal(written.error(), write_failed));
  return {};
}

}  // namespace

std::expected<DeployAnswer, DeployError> preview(const DeployContext& context, const DeployBody& body) {
  QM_ASSIGN_OR_RETURN(const PlannedChange plan, plan_change(context, body));
  const std::string path = path_text(plan.target.path);
  std::error_code ec;
  DeployAnswer out = DeployAnswer::object();
  out["after_preview"] = plan.planned_text;
  out["after_sha"] = sha256_hex(plan.planned_text);
  out["base_sha"] = sha256_hex(plan.current_text);
  out["diff"] = line_diff(path, plan.current_text, plan.planned_text);
  out["exists"] = fs::exists(plan.target.path, ec);
  out["has_managed"] = plan.has_managed;
  out["mode"] = plan.mode;
  out["path"] = path;
  out["target"] = body.target;
  out["token_estimate"] = plan.token_estimate;
  return out;
}

bool matches_preview(const DeployBody& body, std::string_view current, std::string_view planned) {
  return body.base_sha && body.after_sha && *body.base_sha == sha256_hex(current) &&
         *body.after_sha == sha256_hex(planned);
}

std::expected<DeployAnswer, DeployError> apply(const DeployContext& context, const DeployBody& body) {
  QM_ASSIGN_OR_RETURN(const PlannedChange plan, plan_change(context, body));
  if (!matches_preview(body, plan.current_text, plan.planned_text))
    return std::unexpected(DeployError{409, std::string(STALE_PREVIEW)});
  // An empty plan for a missing file would only leave an empty (and, for
  // the settings, invalid) file behind.
  if (plan.exists || !plan.planned_text.empty())
    QM_TRY(swap_in(plan.target, plan.exists, plan.current_text, plan.planned_text, STALE_PREVIEW, WRITE_FAILED));
  DeployAnswer out = DeployAnswer::object();
  out["bytes"] = plan.planned_text.size();
  out["mode"] = plan.mode;
  out["ok"] = true;
  out["path"] = path_text(plan.target.path);
  out["target"] = body.target;
  out["token_estimate"] = plan.token_estimate;
  return out;
}

std::expected<DeployAnswer, DeployError> revert(const DeployContext& context, const DeployBody& body) {
  QM_ASSIGN_OR_RETURN(const TargetFile target, target_path(context.home, body.target, body.scope, body.project_dir));
  QM_TRY(refuse_symlink(target.path));
  QM_ASSIGN_OR_RETURN(const auto current, read_target(target));
  bool removed = false;
  if (current) {
    std::string text;
    if (body.target == "claude_live_hook" || body.target == "claude_hook") {
      auto edit = body.target == "claude_hook" ? remove_recall_hook(*current) : remove_live_hooks(*current);
      if (!edit) return std::unexpected(edit.error());
      text = std::move(edit->text);
      removed = edit->flag;
    } else {
      QM_ASSIGN_OR_RETURN(auto edit, remove_managed_block(*current));
      text = std::move(edit.first);
      removed = edit.second;
    }
    if (removed) QM_TRY(swap_in(target, true, *current, text, CHANGED_DURING_REVERT, REVERT_FAILED));
  }
  DeployAnswer out = DeployAnswer::object();
  out["ok"] = true;
  out["path"] = path_text(target.path);
  out["removed"] = removed;
  out["target"] = body.target;
  return out;
}

}  // namespace quillmere_engine::deploy
