// The coach's skill package: a task's proven lessons as a short `SKILL.md`
// for an agent's skills folder and an `<agent-playbook>` rule block for its
// instruction file. The offline builder always makes a complete package from
// the chosen cards; with an AI provider the provider writes the three texts
// and each text that fails its check takes the offline text instead.
//
// `generate_skill_package` blocks, opens its own store and closes it before
// the provider is called; it writes nothing. The rest is pure apart from the
// evidence read of `is_card_eligible_for_task`. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core_miner/coach/answer.hpp"
#include "core_miner/miner/context.hpp"
#include "core_miner/miner/error.hpp"
#include "core_miner/provider/kinds.hpp"
#include "core_model/types.hpp"
#include "core_store/db/store.hpp"
#include "core_store/tasks/report.hpp"
#include "core_store/tasks/skill.hpp"

namespace core_miner::coach {

using core_store::tasks::skill::SkillPackage;

// Cards read, and kept, when the user picked none.
inline constexpr int64_t kSkillCardsRead = 100;
inline constexpr std::size_t kSkillCardsKept = 4;
// The prompt's card text when no card was chosen.
inline constexpr std::string_view kNoCardsText = "（暂无经验卡，请按通用工程最小验证规范生成）";
// The answer's skill text must fall in this estimate_tokens range.
inline constexpr uint64_t kSkillTokenLimit = 500;

// Whether `card` may go into the package of the task of `report`, whose
// sessions (sub-tasks and representative cases) are `task_sessions`: only
// confirmed or proven cards; workstream "global" fits every task; a
// "project:"/"shared:" scope fits its folder or an evidence hit; otherwise
// the workstream must name the task (id, folder, name, or role when the card
// has no evidence or an evidence hit), and a card without one needs an
// evidence hit. `StoreError` when the card's evidence cannot be read.
core_store::StoreResult<bool> is_card_eligible_for_task(core_store::Store& store,
                                                         const core_model::types::PlaybookCard& card,
                                                         const core_store::tasks::TaskReport& report,
                                                         const std::unordered_set<std::string>& task_sessions);

// The answer schema: the three texts, all required, the object closed.
nlohmann::json skill_package_schema();

// The prompt for `task_name`, the offline slug and the chosen cards' text.
std::string skill_package_prompt(std::string_view task_name, std::string_view slug,
                                 std::span<const core_model::types::PlaybookCard> cards);

// The package of `task_id` over `window_days`: the cards given in
// `card_ids` (each once; ids without a card skipped) or else the first four
// eligible local cards; the offline package when `kind` is absent or
// offline, else the provider's texts where they pass (skill text starting
// with "---" and 1..500 estimated tokens, rule block with both markers).
// `Store` ("Record not found: 找不到该大任务" without a report), `Provider`
// and `Json` failures end the run without a package.
miner::MineResult<SkillPackage> generate_skill_package(const miner::MineContext& ctx, std::string_view task_id,
                                                       std::span<const std::string> card_ids, int64_t window_days,
                                                       std::optional<provider::ProviderKind> kind);

}  // namespace core_miner::coach
