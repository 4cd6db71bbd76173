/*
 * Collects the sessions worth resuming and turns them into a catch-up brief. Live candidates come
 * first, ranked by urgency and enriched from the stored board; recently ended board sessions fill
 * the places left. The threads, with judge digests and playbook hints added, go to a provider as a
 * prompt, and its answer is hydrated against the same threads. When no provider is chosen or the
 * call yields nothing usable, the offline rules build the brief from those threads, so only store
 * errors reach the caller.
 */
#include "core_miner/catchup/run.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core_miner/catchup/brief.hpp"
#include "core_miner/catchup/rules.hpp"
#include "core_miner/miner/steps.hpp"
#include "core_model/try.hpp"
#include "core_model/types.hpp"
#include "core_model/unicode.hpp"
#include "core_store/recall/scoring.hpp"
#include "core_store/tasks/farm.hpp"
#include "core_store/tasks/text.hpp"

namespace core_miner::catchup {

namespace tk = core_store::tasks;
namespace unicode = core_model::unicode;
using core_store::tasks::text::clamp_chars;
using miner::MineResult;
using provider::ProviderKind;

namespace {

constexpr std::string_view kLabel = "续接简报";

// Lower ranks sort first. Unread matters only for "done", where it lifts the session above those
// already seen; a missing or unknown status goes last.
int rank_of(const CatchupCandidate& c) {
  if (!c.status) return 5;
  const std::string& s = *c.status;
  if (s == "needs_input") return 0;
  if (s == "working") return 1;
  if (s == "done") return c.unread ? 2 : 3;
  if (s == "idle") return 4;
  return 5;
}

uint32_t minutes_since(int64_t now, int64_t t) {
  // A timestamp ahead of the clock counts as zero minutes, since a negative result would wrap to a
  // huge unsigned value.
  if (now <= t) return 0;
  const int64_t minutes = (now - t) / 60'000;
  // Clamped while still 64-bit, because narrowing first would wrap. A gap of 150,000 ms gives 2
  // whole minutes.
  return static_cast<uint32_t>(std::min<int64_t>(minutes, std::numeric_limits<uint32_t>::max()));
}

std::string key_of(std::size_t n) {
  std::string key = "S";
  key += std::to_string(n);
  return key;
}

// Merges live data with what the board stores. Session and task may each be null, and their fields
// then keep their defaults. The live project name wins unless it is blank, and the age is taken
// from the later of the live update and the stored end.
ThreadPacket from_candidate(const CatchupCandidate& c, const tk::FarmSession* session, const tk::FarmTask* task,
                            int64_t now) {
  ThreadPacket p;
  p.session_id = c.session_id;
  p.agent_id = c.agent_id;
  p.agent_label = unicode::trim(c.agent_label).empty() ? agent_display_name(c.agent_id) : c.agent_label;
  if (!unicode::trim(c.project_name).empty()) {
    p.project_name = c.project_name;
  } else if (session) {
    p.project_name = session->folder_name;
  }
  p.live_summary = c.summary;
  p.recent_actions = c.recent_actions;
  p.edited_files = c.edited_files;
  p.directory = c.directory;
  p.live_status = c.status;
  p.detail = c.detail;
  p.todo_step = c.todo_step;
  p.todo_done = c.todo_done;
  p.todo_total = c.todo_total;
  int64_t last = c.updated_at_ms;
  if (session) {
    p.goal = session->goal;
    p.deliverable = session->deliverable;
    p.verdict = session->verdict;
    p.interrupts = session->interrupts;
    p.corrections = session->corrections;
    last = std::max(last, session->ended_at_ms);
  }
  if (task) {
    p.task = task->title;
    p.task_summary = task->summary;
  }
  p.minutes_ago = minutes_since(now, last);
  return p;
}

ThreadPacket from_board(core_store::Store& store, const tk::FarmSession& s, const tk::FarmTask* task, int64_t now) {
  ThreadPacket p;
  p.session_id = s.session_id;
  p.agent_id = s.agent_id;
  p.agent_label = agent_display_name(s.agent_id);
  p.project_name = s.folder_name;
  p.goal = s.goal;
  p.deliverable = s.deliverable;
  // A failed or empty lookup just leaves the directory unset; it doesn't drop the thread.
  if (auto stored = store.get_session(s.session_id); stored && *stored) p.directory = (*stored)->directory;
  if (task) {
    p.task = task->title;
    p.task_summary = task->summary;
  }
  p.verdict = s.verdict;
  p.interrupts = s.interrupts;
  p.corrections = s.corrections;
  p.minutes_ago = minutes_since(now, s.ended_at_ms);
  return p;
}

}  // namespace

std::vector<CatchupCandidate> sorted_candidates(std::span<const CatchupCandidate> candidates) {
  std::vector<CatchupCandidate> out(candidates.begin(), candidates.end());
  // Within a rank the most recently updated comes first, and the stable sort keeps the caller's
  // order for full ties.
  std::stable_sort(out.begin(), out.end(), [](const CatchupCandidate& a, const CatchupCandidate& b) {
    const int ra = rank_of(a), rb = rank_of(b);
    if (ra != rb) return ra < rb;
    return a.updated_at_ms > b.updated_at_ms;
  });
  return out;
}

core_store::StoreResult<CatchupInput> gather_catchup_input(core_store::Store& store,
                                                           std::span<const CatchupCandidate> candidates,
                                                           int64_t now) {
  const std::vector<CatchupCandidate> sorted = sorted_candidates(candidates);
  // The maps below hold pointers and string views into this board, so it must outlive them and
  // stay unchanged.
  QM_ASSIGN_OR_RETURN(const tk::FarmBoard board, store.farm_board(now));
  std::unordered_map<std::string_view, const tk::FarmSession*> sessions;
  for (const auto& s : board.sessions) sessions[s.session_id] = &s;  // a later entry wins
  std::unordered_map<std::string_view, const tk::FarmTask*> tasks;
  for (const auto& t : board.tasks) tasks[t.task_id] = &t;
  auto task_of = [&](const tk::FarmSession* s) -> const tk::FarmTask* {
    if (!s || !s->task_id) return nullptr;
    auto it = tasks.find(*s->task_id);
    return it == tasks.end() ? nullptr : it->second;
  };

  CatchupInput in;
  std::unordered_set<std::string> used;
  for (const auto& c : sorted) {
    if (in.threads.size() == kMaxThreads) break;
    // Repeated session ids keep their first entry, which after sorting is the most urgent one. The
    // same set later stops the board from adding a session already taken from the candidates.
    if (!used.insert(c.session_id).second) continue;
    auto it = sessions.find(c.session_id);
    const tk::FarmSession* session = it == sessions.end() ? nullptr : it->second;
    in.threads.push_back(from_candidate(c, session, task_of(session), now));
    // Runs after the push, so the size already includes this thread and keys start at S1. Board
    // threads continue the same numbering.
    in.threads.back().s = key_of(in.threads.size());
  }
  for (const auto& s : board.sessions) {
    if (in.threads.size() == kMaxThreads) break;
    // A session that ended exactly kBoardWindowMs ago is still included.
    if (now - s.ended_at_ms > kBoardWindowMs) continue;
    if (!used.insert(s.session_id).second) continue;
    in.threads.push_back(from_board(store, s, task_of(&s), now));
    in.threads.back().s = key_of(in.threads.size());
  }

  std::vector<std::string> ids;
  for (const auto& t : in.threads) ids.push_back(t.session_id);
  // Digests are optional extras: if this query fails, the threads go on without them instead of
  // failing the whole gathering.
  if (auto digests = store.judge_digests(ids)) {
    std::unordered_map<std::string, tk::JudgeDigest> by_session;
    for (auto& d : *digests) by_session[d.session_id] = std::move(d);  // a later digest replaces
    for (auto& t : in.threads)
      if (auto it = by_session.find(t.session_id); it != by_session.end()) t.digest = it->second;
  }

  if (auto cards = store.list_playbooks({"local"}, std::nullopt, 0)) {
    for (const auto& card : *cards) {
      // The cap counts accepted hints, so ineligible cards don't use up places. A failed playbook
      // query leaves the list empty.
      if (in.hints.size() == kMaxHints) break;
      if (!core_store::recall::is_playbook_output_eligible(card, std::nullopt)) continue;
      in.hints.push_back({clamp_chars(card.body.title, 48), clamp_chars(card.body.when_to_use, 64),
                          clamp_chars(card.body.do_this, 80), clamp_chars(card.body.avoid, 64)});
    }
  }
  return in;
}

MineResult<CatchupBrief> generate_catchup_brief(const miner::MineContext& ctx,
                                                std::span<const CatchupCandidate> candidates, uint32_t away_minutes,
                                                std::optional<ProviderKind> kind) {
  const int64_t now = core_model::types::now_ms();
  CatchupInput in;
  {
    // No connection is held while the provider works.
    QM_ASSIGN_OR_RETURN(core_store::Store store, miner::open_store(ctx));
    QM_ASSIGN_OR_RETURN(in, gather_catchup_input(store, candidates, now));
  }
  // Tested before the provider choice, so an empty result carries no fallback reason and never
  // costs a provider call.
  if (in.threads.empty()) return build_offline_brief({}, away_minutes, std::nullopt);
  if (!kind || *kind == ProviderKind::OfflineHeuristic) {
    // A missing kind and an explicit offline choice both skip the provider; the reason tells the
    // reader which it was.
    const std::string_view reason = kind ? kOfflineChosenReason : kNoProviderReason;
    return build_offline_brief(in.threads, away_minutes, std::string(reason));
  }

  // The call gets 28 seconds from its start (less when the caller's own
  // bound ends sooner); past it the child is killed and the offline brief
  // stands in.
  miner::MineContext bounded = ctx;
  const auto start = std::chrono::steady_clock::now();
  if (ctx.deadline - start > kProviderDeadline) bounded.deadline = start + kProviderDeadline;
  const std::string prompt = catchup_prompt(in.threads, in.hints, away_minutes);
  auto answer = miner::call_provider(bounded, *kind, prompt, catchup_schema(), /*fast=*/true, kLabel);
  if (answer) {
    // Hydration gets the same threads that built the prompt, so they must not be reordered or
    // changed in between.
    auto brief = hydrate_brief(in.threads, answer->text, away_minutes, answer->kind);
    if (brief) return std::move(*brief);
  }
  // Reached when the call fails or its answer can't be hydrated. No reason is passed, so the JSON
  // has no fallback_reason key in this case.
  return build_offline_brief(in.threads, away_minutes, std::nullopt);
}

}  // namespace core_miner::catchup
