/*
 * Sorts the user's recent interactive sessions into task cards and saves them.
 * organize_semantic_task_cards collects briefs, puts them in a redacted prompt, asks a provider
 * for JSON and turns the answer into cards. If redaction, the call or the parsing fails, or no
 * usable card results, the offline grouping builds cards from the same briefs. A run found
 * cancelled or out of time after the call returns an error instead and saves nothing. Brief
 * indices tie the steps together: the prompt lists them, the answer cites them and
 * cards_from_answer resolves them to sessions.
 */
#include "core_miner/organize/organize.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core_miner/miner/steps.hpp"
#include "core_miner/organize/offline.hpp"
#include "core_model/redact.hpp"
#include "core_model/unicode.hpp"
#include "core_store/tasks/folders.hpp"
#include "core_store/tasks/text.hpp"
#include "core_store/tasks/verdicts.hpp"

namespace core_miner::organize {

namespace ct = core_model::types;
namespace unicode = core_model::unicode;
using core_store::Store;
using core_store::tasks::AiTaskCardRecord;
using core_store::tasks::text::clamp_chars;
using miner::MineError;
using RoleItem = core_store::home::taxonomy::RoleTaxonomyItem;

namespace {

constexpr int64_t kDayMs = 86'400'000;

// The prompt, in the system's own wording; its four arguments are the
// number of briefs, the saved roles, the window and the brief lines.
constexpr std::string_view kPromptTemplate =
    "你是 Quillmere 的本地任务总览整理助手。用户最近与 AI 进行了 {} 次真实交互，请帮他把这些分散在不同目录里的对话，按「真实在做的几件大事」整理成 4 到 8 张简洁易懂的中文「AI 任务卡片」。\n"
    "\n"
    "核心要求：\n"
    "1. 不要机械照搬文件夹名字！如果同一个大文件夹里混着几件不同的事（比如官网改版、iOS 调试、内容精选），请按真实目标拆成不同任务卡片；跨文件夹做同一件事的可以合并。\n"
    "2. 每张卡片的 `title` 用自然大白话中文（6–16字，一眼看懂在干嘛），`summary` 用一句平实中文说明当前重点和进展。\n"
    "3. `role_id` 优先从用户已有角色中选择：[{}]，无匹配时填 \"general\"。\n"
    "4. `status` 只能是 \"active\"（推进中）、\"done\"（近期已顺畅收口）、\"blocked\"（连续翻车或卡住）。\n"
    "5. `session_indices` 必须只填下面清单中真实出现的序号整数，每个序号最多出现一次，尽量覆盖主要会话。\n"
    "6. `latest_deliverable` 从该组会话的真实 `out=` 中提炼一句最新产出，严禁编造。\n"
    "7. 只输出符合 JSON Schema 的纯 JSON。\n"
    "\n"
    "最近 {} 天真实交互清单：\n"
    "{}";

// Zero and negative windows mean the default; a positive one passes through, so applying this
// twice changes nothing.
int64_t effective_window(int64_t window_days) { return window_days < 1 ? kDefaultWindowDays : window_days; }

bool is_interactive(const ct::SessionRecord& s) {
  // Queued turns count as activity: a session with 0 turns and 1 queued is kept.
  return !s.is_subagent && s.session_kind == "interactive" && s.turn_count + s.queued_count > 0;
}

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

AiTaskCardsMeta meta_of(std::string provider, int64_t window, std::size_t briefs, int64_t ts,
                        std::vector<AiTaskCardRecord> cards) {
  AiTaskCardsMeta m;
  m.provider = std::move(provider);
  m.window_days = window;
  m.sessions_analyzed = briefs;
  // Read before the cards are moved away two lines down.
  m.cards_count = cards.size();
  m.updated_at_ms = ts;
  m.cards = std::move(cards);
  return m;
}

// Saves first and builds the meta afterwards, because meta_of takes the cards over. A failed save
// returns only the error.
MineResult<AiTaskCardsMeta> save(Store& store, std::string provider, int64_t window, std::size_t briefs, int64_t ts,
                                 std::vector<AiTaskCardRecord> cards) {
  auto saved = store.save_ai_task_cards(cards);
  if (!saved) return std::unexpected(MineError(std::move(saved.error())));
  return meta_of(std::move(provider), window, briefs, ts, std::move(cards));
}

}  // namespace

nlohmann::ordered_json to_json(const AiTaskCardsMeta& m) {
  nlohmann::ordered_json cards = nlohmann::ordered_json::array();
  for (const auto& c : m.cards) cards.push_back(core_store::tasks::to_json(c));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["provider"] = m.provider;
  j["window_days"] = m.window_days;
  j["sessions_analyzed"] = m.sessions_analyzed;
  j["cards_count"] = m.cards_count;
  j["updated_at_ms"] = m.updated_at_ms;
  j["cards"] = std::move(cards);
  return j;
}

core_store::StoreResult<std::vector<SessionBrief>> collect_recent_session_briefs(Store& store, int64_t window_days,
                                                                                  std::size_t limit) {
  const int64_t now = ct::now_ms();
  auto roles = store.list_role_taxonomy();
  if (!roles) return std::unexpected(std::move(roles.error()));
  // A window of 7 days puts the bound 604,800,000 ms before now.
  const int64_t bound = now - effective_window(window_days) * kDayMs;
  auto sessions = store.list_all_sessions(bound, false);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  // Points into *sessions, which stays unchanged until the briefs are built.
  std::vector<const ct::SessionRecord*> kept;
  for (const auto& s : *sessions)
    if (is_interactive(s)) kept.push_back(&s);
  // Sorting comes before the cut, so the limit drops the oldest sessions. Later steps rely on this
  // newest-first order, derive_card_status among them.
  std::stable_sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->ended_at_ms > b->ended_at_ms; });
  if (kept.size() > limit) kept.resize(limit);

  std::vector<SessionBrief> briefs;
  briefs.reserve(kept.size());
  for (const ct::SessionRecord* s : kept) {
    SessionBrief b;
    b.session_id = s->session_id;
    const auto folder = core_store::tasks::text::derive_task_folder(*s);
    b.folder = folder.folder_path ? folder.folder_name : std::string(kNoFolder);
    b.role_id = store.effective_role_id_for_session(*s, *roles);
    // Redaction sees the goal as stored, before clean_display_text reworks it, so no pattern is
    // broken up before the rules can match it.
    b.goal = core_store::tasks::text::clean_display_text(core_model::redact::redact_text(s->clean_goal).redacted, 96);
    // A failed lookup leaves the deliverable empty instead of failing the whole collection.
    auto deliverable = store.session_deliverable_and_artifacts(s->session_id);
    if (deliverable)
      b.deliverable =
          core_store::tasks::text::clean_display_text(core_model::redact::redact_text(deliverable->first).redacted, 84);
    b.verdict = std::string(core_store::tasks::text::effective_verdict_label(*s));
    // Numbered from 1 after the cut, so the indices have no gaps. The same number is printed in
    // the prompt and looked up in cards_from_answer.
    b.index = briefs.size() + 1;
    b.turns = s->turn_count;
    b.ended_at_ms = s->ended_at_ms;
    briefs.push_back(std::move(b));
  }
  return briefs;
}

nlohmann::json organize_output_schema() {
  using J = nlohmann::json;
  J card = J::object();
  card["type"] = "object";
  card["additionalProperties"] = false;
  // Names every property defined below; as additional ones are refused, a field added to the card
  // belongs in both places.
  card["required"] = {"slug", "title", "summary", "role_id", "status", "session_indices", "latest_deliverable"};
  J props = J::object();
  for (const char* k : {"slug", "title", "summary", "role_id", "status", "latest_deliverable"})
    props[k] = J{{"type", "string"}};
  props["session_indices"] = J{{"type", "array"}, {"items", J{{"type", "integer"}}}};
  card["properties"] = std::move(props);
  J schema = J::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  // Spelled out as an array because a brace list with one element can be read as the string
  // itself.
  schema["required"] = J::array({"tasks"});
  schema["properties"] = J{{"tasks", J{{"type", "array"}, {"items", std::move(card)}}}};
  return schema;
}

std::string organize_prompt(std::span<const SessionBrief> briefs, std::span<const RoleItem> roles,
                            int64_t window_days) {
  std::string role_list;
  for (const auto& r : roles) {
    if (!role_list.empty()) role_list += ", ";
    role_list += fmt::format("{}({})", r.role_id, r.role_title);
  }
  // With no saved roles the list still offers the one the prompt names for no match.
  if (role_list.empty()) role_list = "general";
  std::string lines;
  for (const auto& line : session_brief_lines(briefs)) {
    if (!lines.empty()) lines += '\n';
    lines += line;
  }
  // fmt parses only the template, so braces inside a goal or role title are copied as they are. A
  // literal brace added to the template would have to be doubled.
  return fmt::format(fmt::runtime(kPromptTemplate), briefs.size(), role_list, window_days, lines);
}

// Builds cards only from indices that exist, and gives a session to the first entry that claims
// it. With three briefs, entries citing [1, 2] and [2, 9] yield one card: 2 is already taken and 9
// is unknown, so the second entry has no members and is dropped.
std::vector<AiTaskCardRecord> cards_from_answer(const LlmOrganizeOutput& answer, std::span<const SessionBrief> briefs,
                                                std::span<const RoleItem> roles, std::string_view provider,
                                                int64_t window_days, int64_t timestamp_ms) {
  std::unordered_map<uint64_t, const SessionBrief*> by_index;
  for (const auto& b : briefs) by_index.emplace(b.index, &b);
  std::unordered_set<std::string> known_roles;
  for (const auto& r : roles) known_roles.insert(r.role_id);
  std::unordered_set<std::string> assigned, given_ids;
  std::vector<AiTaskCardRecord> cards;
  for (std::size_t p = 0; p < answer.tasks.size() && p < kAnswerEntries; ++p) {
    const LlmTaskCardEntry& entry = answer.tasks[p];
    std::vector<const SessionBrief*> members;
    for (uint64_t n : entry.session_indices) {
      auto it = by_index.find(n);
      // The lookup is tested first, as it->second is valid only for a known index. The insert both
      // tests and claims the session, also catching an index repeated within one entry.
      if (it == by_index.end() || !assigned.insert(it->second->session_id).second) continue;
      members.push_back(it->second);
    }
    if (members.empty()) continue;
    // An answer may cite indices in any order. Sorting restores newest first, which the status
    // rule, the fallback role and the fallback deliverable below need.
    std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->ended_at_ms > b->ended_at_ms; });
    std::string id = sanitize_card_slug(entry.slug, p);
    // A repeated slug gets the entry's position as a suffix: "ios" again in the second entry
    // becomes "ai-card:ios-2".
    if (given_ids.contains(id)) id = fmt::format("{}-{}", id, p + 1);
    given_ids.insert(id);

    std::vector<SessionBrief> member_copies;
    for (const auto* b : members) member_copies.push_back(*b);
    AiTaskCardRecord card;
    card.card_id = std::move(id);
    const std::string title = trimmed(entry.title);
    card.title = title.empty() ? fmt::format("主题任务 {}", p + 1) : clamp_chars(title, 28);
    card.summary = clamp_chars(trimmed(entry.summary), 96);
    const std::string role = trimmed(entry.role_id);
    // A role that is not among the saved ones is replaced by that of the newest member.
    card.role_id = !known_roles.empty() && known_roles.contains(role) ? role : members.front()->role_id;
    card.status = normalize_card_status(entry.status, member_copies);
    card.source_folders = top_folders(members);
    for (const auto* b : members) card.session_ids.push_back(b->session_id);
    card.latest_deliverable = clamp_chars(trimmed(entry.latest_deliverable), 110);
    if (card.latest_deliverable.empty())
      for (const auto* b : members)
        if (!b->deliverable.empty()) {
          card.latest_deliverable = b->deliverable;
          break;
        }
    card.provider = std::string(provider);
    card.window_days = window_days;
    // Counts cards kept so far, not entries read, so dropped entries leave no gap in the order.
    card.sort_order = static_cast<int64_t>(cards.size());
    card.updated_at_ms = timestamp_ms;
    cards.push_back(std::move(card));
  }
  return cards;
}

MineResult<AiTaskCardsMeta> organize_semantic_task_cards(const miner::MineContext& ctx, provider::ProviderKind kind,
                                                         int64_t window_days) {
  // Settled once, so that the prompt, the cards and the meta all carry the same number of days.
  const int64_t window = effective_window(window_days);
  auto store = miner::open_store(ctx);
  if (!store) return std::unexpected(std::move(store.error()));
  auto gathered = collect_recent_session_briefs(*store, window, kBriefLimit);
  if (!gathered) return std::unexpected(MineError(std::move(gathered.error())));
  const std::vector<SessionBrief>& briefs = *gathered;
  const int64_t ts = ct::now_ms();
  const std::string offline(kOfflineProvider);
  // Without sessions there is nothing to ask about: an empty list is saved under the offline name,
  // whatever kind was requested.
  if (briefs.empty()) return save(*store, offline, window, 0, ts, {});
  // Captures by reference, so it may run only while store and gathered are alive. It uses the same
  // briefs and timestamp as the provider path.
  auto offline_cards = [&] {
    return save(*store, offline, window, briefs.size(), ts, build_offline_semantic_cards(briefs, window, ts));
  };
  if (kind == provider::ProviderKind::OfflineHeuristic) return offline_cards();

  auto roles = store->list_role_taxonomy();
  if (!roles) return std::unexpected(MineError(std::move(roles.error())));
  // The whole prompt is redacted once more: folder names and role titles
  // come from the user's files too.
  auto prompt = miner::redact_for_provider(organize_prompt(briefs, *roles, window));
  if (!prompt) return offline_cards();
  auto answer = miner::call_provider(ctx, kind, *prompt, organize_output_schema(), false, kRunLabel);
  // A caller that gave up keeps the cards it had: the fallback is for
  // answers, not for a call cut short.
  auto live = miner::check_live(ctx, kRunLabel);
  // Tested before the answer, because a call cut short also comes back as a failure and would
  // otherwise replace the saved cards with offline ones.
  if (!live) return std::unexpected(std::move(live.error()));
  if (!answer) return offline_cards();
  auto read = miner::read_answer<LlmOrganizeOutput>(answer->text);
  if (!read) return offline_cards();
  // Cards and meta are labelled with the kind the answer reports, not the one requested.
  auto cards = cards_from_answer(*read, briefs, *roles, provider::json_name(answer->kind), window, ts);
  // An answer can parse and still give nothing, for instance when it cites only unknown indices.
  if (cards.empty()) return offline_cards();
  return save(*store, std::string(provider::json_name(answer->kind)), window, briefs.size(), ts, std::move(cards));
}

}  // namespace core_miner::organize
