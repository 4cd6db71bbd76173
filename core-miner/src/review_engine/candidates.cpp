/*
 * Picks the past sessions worth reviewing and turns them into candidates with evidence, severity
 * and a hash of their input. Sessions in the time window are filtered, ranked and cut to a pool;
 * each anchor, in rank order, then gathers the pool sessions sharing its task card, folder and
 * parent into one thread. A shared set of taken sessions keeps a session from landing in two
 * threads, so rank order decides which anchor claims it. Threads without a signal, or already
 * reviewed with identical input, give no candidate. The run function wraps this with store access
 * and checks that the caller is still live.
 */
#include "core_miner/review_engine/candidates.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core_miner/fieldguide_seed/budget.hpp"
#include "core_miner/miner/steps.hpp"
#include "core_miner/review_engine/biome.hpp"
#include "core_miner/review_engine/payload.hpp"
#include "core_miner/review_engine/transcript.hpp"
#include "core_model/redact.hpp"
#include "core_model/saturating.hpp"
#include "core_model/signals.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/analytics/helpers.hpp"
#include "core_store/payload/raw.hpp"
#include "core_store/tasks/evidence.hpp"

namespace core_miner::review_engine {

namespace ct = core_model::types;
namespace unicode = core_model::unicode;
using core_store::Store;
using core_store::StoreResult;
using core_store::fieldguide::ReviewRole;
using core_store::fieldguide::WhipCue;

namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr std::size_t kTitleChars = 40;
constexpr std::size_t kFolderTitleChars = 36;
constexpr std::size_t kSessionTitleChars = 16;
constexpr std::size_t kCodeChars = 6;
// The largest count that still fits a signed 64-bit integer, used as "no limit".
constexpr uint64_t kAllEvents = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

using CueMap = std::unordered_map<std::string, std::vector<std::string>>;

std::string redacted(std::string_view text) { return core_model::redact::redact_text(text).redacted; }

bool has_cue(const CueMap& cues, const std::string& session_id) { return cues.contains(session_id); }

// A cue lifts the bar on subagents and lets a child session in without errors, but it does not
// rescue a session with no events or one that is mere analysis. A non-interactive session without
// a parent is never eligible.
bool eligible(const ct::SessionRecord& s, const CueMap& cues) {
  const bool cued = has_cue(cues, s.session_id);
  if (s.event_count <= 0) return false;
  if (s.is_subagent && !cued) return false;
  if (core_model::signals::is_mere_analysis(s.clean_goal)) return false;
  return s.session_kind == "interactive" || (s.parent_session_id && (s.error_count > 0 || cued));
}

// Lower comes first. The tests run from strongest to weakest, so a cued session that also failed
// is 0, not 1.
int review_priority(const ct::SessionRecord& s, const CueMap& cues) {
  if (has_cue(cues, s.session_id)) return 0;
  if (s.user_correction_count > 0 || s.verdict_label == "recovered" || s.verdict_label == "failed") return 1;
  if (s.error_count > 0) return 2;
  return 3;
}

// Ranked by priority, then newest end; one smooth session moved up to just
// after the cued ones (index 2 at the earliest).
void rank_pool(std::vector<ct::SessionRecord>& pool, const CueMap& cues) {
  // Stable, so sessions equal in priority and end time keep the store's order.
  std::stable_sort(pool.begin(), pool.end(), [&](const ct::SessionRecord& a, const ct::SessionRecord& b) {
    const int pa = review_priority(a, cues), pb = review_priority(b, cues);
    if (pa != pb) return pa < pb;
    return a.ended_at_ms > b.ended_at_ms;
  });
  const auto smooth = std::find_if(pool.begin(), pool.end(), [&](const ct::SessionRecord& s) {
    return s.verdict_label == "smooth" && s.user_correction_count == 0 && !has_cue(cues, s.session_id);
  });
  if (smooth == pool.end()) return;
  std::size_t cued = 0;
  while (cued < pool.size() && has_cue(cues, pool[cued].session_id)) ++cued;
  // With one cued session the target is 2, with four it is 4. A smooth session at index 7 and
  // target 2 moves to 2, and those at 2 to 6 shift back by one. The pool is cut after this, so the
  // move can save the smooth session from being dropped.
  const std::size_t target = std::max<std::size_t>(cued, 2);
  const auto at = static_cast<std::size_t>(smooth - pool.begin());
  // One already at or before the target stays put, which also covers pools too short to have an
  // index 2.
  if (at > target) std::rotate(pool.begin() + static_cast<std::ptrdiff_t>(target), smooth, smooth + 1);
}

bool same_optional(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Tells whether a thread holds anything to review. Any assistant, observation, passed or error
// item is enough, while user text counts only when it reads as a correction; other roles, such as
// context, never count.
bool has_signal(const std::vector<core_store::fieldguide::ReviewEvidence>& evidence) {
  return std::any_of(evidence.begin(), evidence.end(), [](const auto& e) {
    switch (e.role) {
      case ReviewRole::assistant:
      case ReviewRole::observation:
      case ReviewRole::passed:
      case ReviewRole::error: return true;
      case ReviewRole::user: return core_model::signals::is_correction_text(e.text);
      default: return false;
    }
  });
}

// The text of the first line, without a trailing carriage return.
std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Falls back in steps: the card's title, the anchor's goal if there is no card title, the last
// folder name, then the session id. An empty first line after redaction also moves on to the
// folder.
std::string thread_title(const ct::SessionRecord& anchor, const core_store::tasks::AiTaskCardRecord* card) {
  const std::string_view raw = card && !card->title.empty() ? std::string_view(card->title) : anchor.clean_goal;
  // Redaction runs on the whole text before it is cut to a line and clamped: a secret cut short
  // first might no longer be recognised.
  const std::string clean = redacted(unicode::trim(raw));
  const std::string_view line = unicode::trim(first_line(clean));
  if (!line.empty()) return clamp_chars_clean(line, kTitleChars);
  if (anchor.directory) {
    // "/work/app/" gives "app". A directory of "/" alone leaves nothing, and the session id is
    // used.
    std::string_view dir = *anchor.directory;
    while (dir.ends_with('/')) dir.remove_suffix(1);
    const auto slash = dir.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? dir : dir.substr(slash + 1);
    if (!folder.empty()) return clamp_chars_clean(folder, kFolderTitleChars);
  }
  return fmt::format("会话 {}", clamp_chars_clean(anchor.session_id, kSessionTitleChars));
}

std::string session_ref_of(int64_t latest_end, std::string_view session_id) {
  const std::string ymd = core_store::analytics::format_local_ymd(latest_end);
  // "2025-03-07" becomes "03-07"; a shorter string, such as an empty one, is used whole.
  const std::string date = ymd.size() >= 10 ? ymd.substr(5, 5) : ymd;
  const std::string code = short_session_code(session_id);
  return code.empty() ? fmt::format("{} live", date) : fmt::format("{} #{}", date, code);
}

// One member of a thread with the events it brings.
struct Member {
  const ct::SessionRecord* session;
  std::vector<ct::EventCore> events;
};

// Loads a session's events. For antigravity sessions with turns, the results of child sessions are
// merged in by time; the sort is stable, so at equal times the session's own events stay ahead of
// the children's.
StoreResult<std::vector<ct::EventCore>> member_events(Store& store, const ct::SessionRecord& s) {
  QM_ASSIGN_OR_RETURN(auto events, store.get_session_events(s.session_id, std::nullopt, kAllEvents, 0));
  if (s.agent_id == "antigravity" && s.turn_count > 0) {
    QM_ASSIGN_OR_RETURN(auto children, store.child_review_results(s));
    if (!children.empty()) {
      events.insert(events.end(), std::make_move_iterator(children.begin()), std::make_move_iterator(children.end()));
      std::stable_sort(events.begin(), events.end(),
                       [](const ct::EventCore& a, const ct::EventCore& b) { return a.ts_ms < b.ts_ms; });
    }
  }
  return events;
}

// The parent task's last own user request before the anchor started, as a
// context item; none when the parent is missing, elsewhere, or has none.
StoreResult<std::optional<core_store::fieldguide::ReviewEvidence>> parent_background(Store& store,
                                                                                    const ct::SessionRecord& anchor) {
  if (!anchor.parent_session_id) return std::nullopt;
  QM_ASSIGN_OR_RETURN(auto parent, store.get_session(*anchor.parent_session_id));
  // Both folders must be known and equal, so two missing directories do not count as a match here,
  // unlike in thread_members.
  if (!parent || !parent->directory || !anchor.directory || *parent->directory != *anchor.directory)
    return std::nullopt;
  QM_ASSIGN_OR_RETURN(auto events, store.get_session_events(parent->session_id, std::nullopt, kAllEvents, 0));
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->kind != ct::EventKind::user || it->user_origin == std::optional<std::string>("injected")) continue;
    // The walk goes from the newest event back, so requests made after the anchor started are
    // passed over until the first earlier one.
    if (it->ts_ms > anchor.started_at_ms) continue;
    core_store::fieldguide::ReviewEvidence item;
    // The context role keeps this item from counting as a signal or as a session of its own.
    item.role = ReviewRole::context;
    item.text = fmt::format("父任务背景（不可当成本会话的反馈） {}", redacted(it->short_summary));
    return item;
  }
  return std::nullopt;
}

std::size_t distinct_sessions(const std::vector<core_store::fieldguide::ReviewEvidence>& evidence) {
  std::unordered_set<std::string_view> ids;
  for (const auto& e : evidence)
    if (e.role != ReviewRole::context) ids.insert(e.session_id);
  return ids.size();
}

std::size_t evidence_chars(const std::vector<core_store::fieldguide::ReviewEvidence>& evidence) {
  std::size_t n = 0;
  for (const auto& e : evidence) n += unicode::char_count(e.text);
  return n;
}


using Card = core_store::tasks::AiTaskCardRecord;
using CardOf = std::unordered_map<std::string_view, const Card*>;

// Maps every pool session to the first card naming it, or to null. Seeding all ids first lets the
// caller use at() without a throw. The keys view strings in the pool and the values point into the
// cards, so neither vector may change while the map is in use.
CardOf first_cards(const std::vector<ct::SessionRecord>& pool, const std::vector<Card>& cards) {
  CardOf card_of;
  for (const auto& s : pool) card_of.emplace(s.session_id, nullptr);
  for (const auto& card : cards)
    for (const auto& id : card.session_ids)
      if (auto it = card_of.find(id); it != card_of.end() && !it->second) it->second = &card;
  return card_of;
}

// What the threads of one collection share.
struct Threads {
  Store& store;
  const CueMap& cues;
  std::size_t budget;
  PayloadReader reader;
  std::unordered_set<std::string> taken;
};

// The anchor and the pool sessions of its card in the same folder under the
// same parent that are not taken yet, earliest start first.
std::vector<const ct::SessionRecord*> thread_members(const std::vector<ct::SessionRecord>& pool,
                                                     const ct::SessionRecord& anchor, const Card* card,
                                                     const std::unordered_set<std::string>& taken) {
  // These views point into the card's ids, which outlive this call.
  std::unordered_set<std::string_view> card_ids;
  if (card) card_ids.insert(card->session_ids.begin(), card->session_ids.end());
  std::vector<const ct::SessionRecord*> members;
  for (const auto& s : pool) {
    // The anchor joins unconditionally, so the result is never empty, and without a card it is the
    // only member. Two sessions that both lack a parent count as having the same one.
    const bool joins = &s == &anchor || (card && same_optional(s.directory, anchor.directory) &&
                                         same_optional(s.parent_session_id, anchor.parent_session_id) &&
                                         !taken.contains(s.session_id) && card_ids.contains(s.session_id));
    if (joins) members.push_back(&s);
  }
  // The id breaks ties so that the first member, which names the thread, does not depend on pool
  // order.
  std::stable_sort(members.begin(), members.end(), [](const ct::SessionRecord* a, const ct::SessionRecord* b) {
    if (a->started_at_ms != b->started_at_ms) return a->started_at_ms < b->started_at_ms;
    return a->session_id < b->session_id;
  });
  return members;
}

// The thread of `anchor` as a candidate; none when it has nothing to review
// or was reviewed with this input. Its members are taken either way.
StoreResult<std::optional<ReviewCandidate>> thread_candidate(Threads& t, const std::vector<ct::SessionRecord>& pool,
                                                             const ct::SessionRecord& anchor, const Card* card) {
  const auto members = thread_members(pool, anchor, card, t.taken);
  ReviewCandidate cand;
  // Keyed by the earliest member rather than the anchor, so the key stays the same when a
  // different member of the same group ranks highest next time.
  cand.fragment_key = fmt::format("zivid:{}", members.front()->session_id);
  std::vector<Member> loaded;
  for (const ct::SessionRecord* m : members) {
    // Marked before anything can return early, so a thread that gives no candidate is not tried
    // again from another member.
    t.taken.insert(m->session_id);
    if (auto it = t.cues.find(m->session_id); it != t.cues.end())
      cand.whip_cue_ids.insert(cand.whip_cue_ids.end(), it->second.begin(), it->second.end());
    QM_ASSIGN_OR_RETURN(auto events, member_events(t.store, *m));
    loaded.push_back({m, std::move(events)});
  }
  std::vector<TranscriptPair> pairs;
  for (const auto& m : loaded) pairs.push_back({*m.session, m.events});
  auto evidence = review_transcript(pairs, t.budget, t.reader);
  // Checked before the parent's background is added, which spares that lookup for threads with
  // nothing to review.
  if (!has_signal(evidence)) return std::nullopt;
  QM_ASSIGN_OR_RETURN(auto background, parent_background(t.store, anchor));
  if (background) evidence.insert(evidence.begin(), std::move(*background));

  // The members' sums saturate: the counts come from the agents' logs.
  const std::string title = thread_title(anchor, card);
  // latest_end starts at the minimum so that the first member's end replaces it, even a negative
  // one.
  int64_t turns = 0, errors = 0, corrections = 0, latest_end = std::numeric_limits<int64_t>::min();
  std::vector<std::array<std::string, 3>> verdicts;
  for (const ct::SessionRecord* m : members) {
    turns = core_model::sat_add(turns, m->turn_count);
    errors = core_model::sat_add(errors, m->error_count);
    corrections = core_model::sat_add(corrections, m->user_correction_count);
    latest_end = std::max(latest_end, m->ended_at_ms);
    verdicts.push_back({m->session_id, m->verdict_label, m->verdict_source});
  }
  // The hash covers policy, title, folder, evidence with its background item, turns and each
  // member's verdict. A change in any of them makes the thread due for review again; error and
  // correction totals enter only through what the evidence shows.
  cand.input_hash = ct::sha256_hex(review_input_json(kReviewPolicy, title, anchor.directory, evidence, turns, verdicts));
  QM_ASSIGN_OR_RETURN(const bool reviewed, t.store.has_review_job(cand.fragment_key, cand.input_hash, kReviewPolicy));
  if (reviewed) return std::nullopt;

  // The counts are summed over the whole thread, but the verdict is the anchor's alone.
  cand.severity = review_severity(turns, corrections, errors, anchor.verdict_label);
  cand.from_whip = !cand.whip_cue_ids.empty();
  ReviewMatter& m = cand.matter;
  m.biome = std::string(classify_biome(title, anchor.directory, "", local_hour_from_ms(latest_end)));
  m.session_ref = session_ref_of(latest_end, anchor.session_id);
  m.session_id = anchor.session_id;
  m.agent = anchor.agent_id;
  m.task_title = title;
  m.verdict_label = anchor.verdict_label;
  m.directory = anchor.directory;
  m.turn_count = turns;
  m.error_count = errors;
  // Both figures are taken from evidence and must come before it is moved into the matter. The
  // session count leaves out context items, the character count includes them.
  m.session_count = distinct_sessions(evidence);
  m.transcript_chars = evidence_chars(evidence);
  m.evidence = std::move(evidence);
  return cand;
}

}  // namespace

// Walks from the end and inserts at the front, so order is kept: "ab-12-cd34" gives "12cd34". Ids
// with fewer letters and digits give a shorter code, or an empty one.
std::string short_session_code(std::string_view session_id) {
  std::string code;
  for (auto it = session_id.rbegin(); it != session_id.rend() && code.size() < kCodeChars; ++it) {
    const char c = *it;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) code.insert(code.begin(), c);
  }
  return code;
}

// Twelve turns alone give 3, while eleven turns without errors, corrections or a telling verdict
// give 1. A single error or correction gives 2, and the third gives 3.
uint8_t review_severity(int64_t turns, int64_t corrections, int64_t errors, std::string_view verdict_label) {
  if (turns > 11 || corrections > 2 || errors > 2 || verdict_label == "failed") return 3;
  if (errors > 0 || corrections > 0 || verdict_label == "recovered") return 2;
  return 1;
}

StoreResult<std::vector<ReviewCandidate>> collect_review_candidates(Store& store, std::span<const WhipCue> whip_cues,
                                                                   int64_t days, uint64_t max_cases,
                                                                   std::optional<int64_t> now_ms) {
  // 1–3. Window, sessions and the cues copied inside the window.
  const int64_t window_days = std::clamp<int64_t>(days, 1, 30);
  // A request for 0 days looks back 1, one for 90 looks back 30. The subtraction saturates, so an
  // extreme now_ms cannot wrap around.
  const int64_t window_start = core_model::sat_sub(now_ms.value_or(ct::now_ms()), window_days * kDayMs);
  QM_ASSIGN_OR_RETURN(auto sessions, store.list_all_sessions(window_start, true));
  // Only cues copied inside the window are kept, so an older one neither raises a session's rank
  // nor appears in a candidate.
  CueMap cues;
  for (const auto& cue : whip_cues)
    if (cue.copied_at >= window_start) cues[cue.session_id].push_back(cue.cue_id);

  // 4–7. Eligible sessions, ranked, cut to the pool.
  std::vector<ct::SessionRecord> pool;
  for (auto& s : sessions)
    if (eligible(s, cues)) pool.push_back(std::move(s));
  rank_pool(pool, cues);
  // The cut must follow the ranking. From here on the pool must not change: threads, the card map
  // and their views all refer to its elements.
  if (pool.size() > kPoolSize) pool.resize(kPoolSize);

  // 8. The first card of each pool session.
  QM_ASSIGN_OR_RETURN(const auto cards, store.list_ai_task_card_records());
  const CardOf card_of = first_cards(pool, cards);

  // 9. One thread per anchor not taken yet.
  const uint64_t limit = max_cases == 0 ? 1 : std::min(max_cases, kMaxCandidates);
  // Declared before threads because the reader lambda holds a reference to it.
  core_store::payload::PayloadFiles files;
  Threads threads{store, cues, fieldguide_seed::review_transcript_char_budget(),
                  [&files](const ct::PayloadPointer& p) { return files.read(p); }, {}};
  std::vector<ReviewCandidate> out;
  for (const auto& anchor : pool) {
    // The limit counts candidates, not anchors tried, so a thread that yields none leaves room for
    // the next one. A store error, by contrast, ends the whole collection and drops those already
    // found.
    if (out.size() >= limit) break;
    if (threads.taken.contains(anchor.session_id)) continue;
    QM_ASSIGN_OR_RETURN(auto candidate, thread_candidate(threads, pool, anchor, card_of.at(anchor.session_id)));
    if (candidate) out.push_back(std::move(*candidate));
  }
  return out;
}

// Liveness is checked before the store is opened and again before the long collection, so a
// cancelled caller stops early. The cues come from the store's unconsumed ones, up to
// kRunCueLimit.
miner::MineResult<std::vector<ReviewCandidate>> run(const miner::MineContext& ctx, int64_t days, uint64_t max_cases) {
  constexpr std::string_view kLabel = "复盘候选";
  if (auto live = miner::check_live(ctx, kLabel); !live) return std::unexpected(std::move(live.error()));
  auto store = miner::open_store(ctx);
  if (!store) return std::unexpected(std::move(store.error()));
  auto cues = store->list_unconsumed_whip_cues(kRunCueLimit);
  if (!cues) return std::unexpected(miner::MineError(std::move(cues.error())));
  if (auto live = miner::check_live(ctx, kLabel); !live) return std::unexpected(std::move(live.error()));
  auto candidates = collect_review_candidates(*store, *cues, days, max_cases);
  if (!candidates) return std::unexpected(miner::MineError(std::move(candidates.error())));
  return std::move(*candidates);
}

}  // namespace core_miner::review_engine
