/*
 * Packs a task's playbook cards into a skill document and a rule block for an AI's context.
 * generate_skill_package reads the task report and chooses cards while the store is open, then
 * builds an offline package from them. That package is the result when no provider is chosen, and
 * otherwise the fallback for the name, markdown and block, each judged separately, so a result can
 * mix both sources. Cards named by the caller and cards taken from the listing pass the same
 * eligibility test, which weighs status, scope, workstream and evidence sessions.
 */
#include "core_miner/coach/skill.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core_miner/miner/steps.hpp"
#include "core_model/redact.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/recall/tokens.hpp"
#include "core_store/tasks/folders.hpp"

namespace core_miner::coach {

namespace ct = core_model::types;
namespace tk = core_store::tasks;
namespace unicode = core_model::unicode;
using core_store::Store;
using core_store::StoreError;
using core_store::StoreResult;
using miner::MineError;
using miner::MineResult;
using provider::ProviderKind;

namespace {

constexpr std::string_view kLabel = "技能打包";
constexpr std::string_view kGlobalWorkstream = "global";
constexpr std::string_view kScopePrefixes[] = {"project:", "shared:"};
constexpr std::string_view kSkillStart = "---";
// Left without its closing bracket because the tag carries a name attribute.
constexpr std::string_view kBlockOpen = "<agent-playbook";
constexpr std::string_view kBlockClose = "</agent-playbook>";

std::string redacted(std::string_view text) { return core_model::redact::redact_text(text).redacted; }

// The report's sub-task and representative sessions.
std::unordered_set<std::string> session_set(const tk::TaskReport& report) {
  std::unordered_set<std::string> out;
  for (const auto& s : report.subtasks) out.insert(s.session_id);
  for (const auto& s : report.representative_sessions) out.insert(s.session_id);
  return out;
}

// The cards the package is made of, in order.
StoreResult<std::vector<ct::PlaybookCard>> choose_cards(Store& store, std::span<const std::string> card_ids,
                                                        const tk::TaskReport& report) {
  const auto sessions = session_set(report);
  std::vector<ct::PlaybookCard> chosen;
  // Named cards keep the caller's order and have no count limit; repeated, unknown and ineligible
  // ids are skipped silently. If none qualifies, the result is empty and the listing below is not
  // used instead.
  if (!card_ids.empty()) {
    std::unordered_set<std::string> seen;
    for (const auto& id : card_ids) {
      if (!seen.insert(id).second) continue;
      QM_ASSIGN_OR_RETURN(auto card, store.get_playbook(id));
      if (!card) continue;
      QM_ASSIGN_OR_RETURN(const bool eligible, is_card_eligible_for_task(store, *card, report, sessions));
      if (eligible) chosen.push_back(std::move(*card));
    }
    return chosen;
  }
  QM_ASSIGN_OR_RETURN(auto listed, store.list_playbooks({"local"}, std::nullopt, kSkillCardsRead));
  for (auto& card : listed) {
    // Tested before eligibility, so no further evidence is read from the store once enough cards
    // are chosen. The listing's order therefore decides which eligible cards are kept.
    if (chosen.size() == kSkillCardsKept) break;
    QM_ASSIGN_OR_RETURN(const bool eligible, is_card_eligible_for_task(store, card, report, sessions));
    if (eligible) chosen.push_back(std::move(card));
  }
  return chosen;
}

}  // namespace

// Rules are tried in order and the first that applies decides. A confirmed or proven card with the
// global workstream fits every task, even if its scope key names a project, and needs no evidence
// lookup.
StoreResult<bool> is_card_eligible_for_task(Store& store, const ct::PlaybookCard& card, const tk::TaskReport& report,
                                            const std::unordered_set<std::string>& task_sessions) {
  if (card.status != ct::CardStatus::confirmed && card.status != ct::CardStatus::proven) return false;
  const std::string_view workstream = card.workstream ? unicode::trim(*card.workstream) : std::string_view();
  if (workstream == kGlobalWorkstream) return true;

  QM_ASSIGN_OR_RETURN(const auto evidence, store.get_playbook_evidence(card.card_id));
  const bool hit = std::any_of(evidence.begin(), evidence.end(),
                               [&](const ct::PlaybookEvidence& e) { return task_sessions.contains(e.session_id); });
  const tk::TaskGroupSummary& task = report.summary;
  for (std::string_view prefix : kScopePrefixes) {
    if (!card.scope_key.starts_with(prefix)) continue;
    const std::string_view scoped = std::string_view(card.scope_key).substr(prefix.size());
    // A scoped card is settled here, and its workstream is not consulted. For example,
    // "project:/work/app" leaves "/work/app", which must equal the task's folder exactly unless
    // one of the card's evidence sessions belongs to the task.
    return hit || (task.folder_path && *task.folder_path == scoped);
  }
  // Without a workstream, shared evidence is the only link left between card and task.
  if (workstream.empty()) return hit;
  if (workstream == task.task_id) return true;
  if (task.folder_path && workstream == *task.folder_path) return true;
  if (workstream == task.task_name) return true;
  // A role can cover more than one task, so a role match alone is accepted only when the card has
  // no evidence at all. If it has some, at least one session must belong to this task.
  if (workstream == task.role_id) return evidence.empty() || hit;
  // A workstream that names something else rejects the card even when its evidence hits the task.
  return false;
}

nlohmann::json skill_package_schema() {
  using J = nlohmann::json;
  const J string_type = {{"type", "string"}};
  J schema = J::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["required"] = J::array({"skill_name", "skill_markdown", "ai_context_block"});
  schema["properties"] = {
      {"skill_name", string_type}, {"skill_markdown", string_type}, {"ai_context_block", string_type}};
  return schema;
}

std::string skill_package_prompt(std::string_view task_name, std::string_view slug,
                                 std::span<const ct::PlaybookCard> cards) {
  std::string card_text;
  for (const auto& card : cards) {
    if (!card_text.empty()) card_text += "\n\n";
    card_text += redacted(card.body.to_prompt_snippet());
  }
  // Keeps the section from being blank when there are no cards to show.
  if (cards.empty()) card_text = kNoCardsText;
  // The 500-token limit is written out in this text, while generate_skill_package checks the
  // answer against kSkillTokenLimit; change the two together.
  const std::string lines[] = {
      "将以下经过验证的项目经验卡打包为一份严格 <= 500 token 的工程级 `SKILL.md` 和 <= 180 词 `<agent-playbook>` 规则块。",
      fmt::format("项目：{}（建议 slug：`{}`）", redacted(task_name), slug),
      "",
      "经验卡：",
      card_text,
      "",
      "铁律：",
      "1. `skill_name`：仅允许 `[a-z0-9-]`。",
      "2. `skill_markdown`：总长度必须 <= 500 token；精简 YAML frontmatter（仅 name 与触发导向 description）+ When to Use + "
      "3~4 步 Workflow + Guardrails + Verification Gate + Out of Scope；禁止历史统计数字与空话。",
      "3. `ai_context_block`：`<agent-playbook name=\"...\">` 结构，含 trigger / golden_path / anti_patterns / "
      "verify_before_done / do_not_apply_when，总长 <= 180 词。",
      "",
      "只返回严格 JSON。",
  };
  std::string prompt;
  for (const auto& line : lines) {
    // Comparing addresses finds the first element, so newlines go between lines only and the
    // prompt neither starts nor ends with an added one.
    if (&line != &lines[0]) prompt += '\n';
    prompt += line;
  }
  return prompt;
}

MineResult<SkillPackage> generate_skill_package(const miner::MineContext& ctx, std::string_view task_id,
                                                std::span<const std::string> card_ids, int64_t window_days,
                                                std::optional<ProviderKind> kind) {
  std::vector<ct::PlaybookCard> cards;
  std::string task_name, role_id;
  std::optional<std::string> folder;
  {
    // The store is closed before the provider is asked.
    QM_ASSIGN_OR_RETURN(Store store, miner::open_store(ctx));
    QM_ASSIGN_OR_RETURN(const auto report, store.task_report(task_id, window_days));
    if (!report) return std::unexpected(MineError(StoreError::not_found("找不到该大任务")));
    QM_ASSIGN_OR_RETURN(cards, choose_cards(store, card_ids, *report));
    task_name = report->summary.task_name;
    role_id = report->summary.role_id;
    folder = report->summary.folder_path;
  }
  SkillPackage offline = tk::skill::build_skill_package_from_cards(task_name, role_id, folder, cards);
  if (!kind || *kind == ProviderKind::OfflineHeuristic) return offline;

  QM_TRY(miner::check_live(ctx, kLabel));
  const std::string prompt = skill_package_prompt(task_name, offline.skill_name, cards);
  // A failed call or an unreadable answer returns its error; the offline package covers only
  // unusable parts of an answer that could be read.
  QM_ASSIGN_OR_RETURN(const auto answer,
                      miner::call_provider(ctx, *kind, prompt, skill_package_schema(), /*fast=*/false, kLabel));
  QM_ASSIGN_OR_RETURN(const LlmSkillPackageOutput out, miner::read_answer<LlmSkillPackageOutput>(answer.text));

  SkillPackage package;
  package.skill_name = tk::text::normalize_skill_slug(out.skill_name, offline.skill_name);
  // Trimming lets the check for the opening dashes succeed when the answer starts with blank
  // lines. Redaction precedes the token count, so the limit is measured on the text that would be
  // returned.
  std::string markdown = redacted(unicode::trim(out.skill_markdown));
  const uint64_t tokens = core_store::recall::estimate_tokens(markdown);
  // Markdown that is over the limit is replaced whole by the offline version, not shortened, since
  // a cut would lose its closing sections. The package's token estimate is computed afresh from
  // whichever version was kept, and does not include the context block.
  const bool markdown_ok = markdown.starts_with(kSkillStart) && tokens >= 1 && tokens <= kSkillTokenLimit;
  package.skill_markdown = markdown_ok ? std::move(markdown) : offline.skill_markdown;
  std::string block = redacted(unicode::trim(out.ai_context_block));
  // Both tags must occur, but other text around the block is accepted.
  const bool block_ok = block.find(kBlockOpen) != std::string::npos && block.find(kBlockClose) != std::string::npos;
  package.ai_context_block = block_ok ? std::move(block) : offline.ai_context_block;
  package.token_estimate = core_store::recall::estimate_tokens(package.skill_markdown);
  package.token_limit = kSkillTokenLimit;
  package.recommended_project_dir = std::move(folder);
  return package;
}

}  // namespace core_miner::coach
