// Evaluation of one parsed session: kind, score, bucket, outcome and reasons.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core_ingest/triage.hpp"
#include "core_model/saturating.hpp"
#include "core_model/signals.hpp"
#include "core_model/unicode.hpp"
#include "core_store/analytics/helpers.hpp"

namespace core_ingest::triage {
namespace unicode = core_model::unicode;
using core_model::types::EventKind;

namespace {

// Rounds half away from zero, saturating to the 64-bit range; NaN gives 0.
int64_t round_saturating(double v) {
  // Must come first: every ordered comparison with NaN is false, so it would slip past both bounds
  // into a cast that is undefined for it.
  if (std::isnan(v)) return 0;
  // The bound is 2^63, one more than the largest int64_t, hence >= and not >.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::round(v));
}

// An event index with its own flag, because index 0 is a valid position.
struct Position {
  bool set = false;
  std::size_t at = 0;
  void mark(std::size_t i) {
    set = true;
    at = i;
  }
};

// What one walk over the events yields. The counters are later joined with the source's own in
// `totals_of`; the positions are used by `decide_outcome` to tell which came last.
struct Pass {
  int64_t turns = 0;
  int64_t queued = 0;
  int64_t tool_calls = 0;
  std::vector<std::string> tool_names;
  int64_t agent_errors = 0;
  int64_t tool_errors = 0;
  // Includes abandon messages, which count as corrections as well.
  int64_t corrections = 0;
  // Set by any error; `agent_error_pending` is set only by the agent's own errors, so it is never
  // true while this is false. Both fall together on a recovery. `rescued` stays true once set,
  // even if later errors are left open.
  bool error_pending = false;
  bool agent_error_pending = false;
  bool rescued = false;
  Position last_user, last_correction, last_abandon, last_approval, last_interrupt;
};

bool is_injected(const EventCore& e) { return e.user_origin && *e.user_origin == "injected"; }

Pass event_pass(std::span<const EventCore> events) {
  Pass p;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const EventCore& e = events[i];
    switch (e.kind) {
      case EventKind::user: {
        // Leaves the switch, so injected text changes no counter and does not become the last user
        // message.
        if (is_injected(e)) break;
        const bool queued = (e.user_origin && *e.user_origin == "queued") ||
                            (e.tool_name && *e.tool_name == "queued");
        if (queued) {
          ++p.queued;
        } else {
          ++p.turns;
        }
        p.last_user.mark(i);
        // The opening message has nothing to correct or approve, so classification begins with the
        // second, whether typed or queued: one turn plus one queued message already makes 2.
        if (p.turns + p.queued >= 2) {
          // Each message gets at most one class, tried in the order abandon, correction, approval.
          // An abandon marks both positions, so that it also counts as friction.
          if (is_hard_abandon_message(e.short_summary)) {
            ++p.corrections;
            p.last_abandon.mark(i);
            p.last_correction.mark(i);
          } else if (core_model::signals::is_correction_text(e.short_summary)) {
            ++p.corrections;
            p.last_correction.mark(i);
          } else if (is_approval_message(e.short_summary)) {
            p.last_approval.mark(i);
          }
        }
        break;
      }
      case EventKind::assistant:
        // A long enough reply after an error counts as recovery, even without a successful tool
        // result. The length is in characters, not bytes: 25 leave the error open, 26 close it.
        if (p.error_pending && !e.is_error && unicode::char_count(e.short_summary) >= 26) {
          p.rescued = true;
          p.agent_error_pending = false;
          p.error_pending = false;
        }
        break;
      case EventKind::tool_call:
        ++p.tool_calls;
        if (e.tool_name) p.tool_names.push_back(*e.tool_name);
        break;
      case EventKind::tool_result:
      case EventKind::error:
        // An event of kind `error` counts even when its `is_error` flag is not set; a tool result
        // needs the flag.
        if (e.kind == EventKind::error || e.is_error) {
          if (classify_error_is_agent(e)) {
            ++p.agent_errors;
            p.agent_error_pending = true;
          } else {
            ++p.tool_errors;
          }
          p.error_pending = true;
        } else {
          // A success rescues only if an error was open; successes in a session without errors
          // leave `rescued` false.
          if (p.error_pending) {
            p.rescued = true;
            p.agent_error_pending = false;
          }
          p.error_pending = false;
        }
        break;
      case EventKind::system:
        // Records only the position. The number of interruptions comes from `ExtraSignals`, which
        // the parser fills.
        if (core_model::signals::is_user_interrupt_text(e.short_summary)) p.last_interrupt.mark(i);
        break;
    }
  }
  return p;
}

// Searched as substrings of lower-cased text, so a new entry must itself be in lower case to
// match.
constexpr std::array<std::string_view, 17> kSuccessPhrases = {
    "已修复",   "已完成",   "已解决",   "已验证", "已通过",   "验证通过",       "已改为",
    "已更新",   "全部通过", "测试通过", "构建通过", "fixed", "verified",       "all tests pass",
    "tests passed", "resolved", "completed"};

// Did the session recover after the friction event at `pos`?
bool resolved_after(std::span<const EventCore> events, std::size_t pos, int64_t tool_calls,
                    const ExtraSignals& extra) {
  // Scans only what follows `pos`. `success` and `good_result` stick once set, whereas
  // `agent_error` follows the latest evidence: a success phrase or good result clears it, and a
  // later agent error sets it again.
  if (pos + 1 >= events.size()) return false;
  bool success = false, good_result = false, agent_error = false, interrupted = false;
  for (std::size_t i = pos + 1; i < events.size(); ++i) {
    const EventCore& e = events[i];
    switch (e.kind) {
      case EventKind::assistant: {
        const std::string l = unicode::to_lower(e.short_summary);
        // Replies under 8 characters are not searched, so a bare "fixed" (5) proves nothing.
        if (unicode::char_count(l) >= 8) {
          for (auto s : kSuccessPhrases) {
            if (l.find(s) != std::string::npos) {
              success = true;
              agent_error = false;
              break;
            }
          }
        }
        break;
      }
      case EventKind::tool_result:
      case EventKind::error:
        if (e.kind == EventKind::tool_result && !e.is_error) {
          good_result = true;
          agent_error = false;
        } else if (classify_error_is_agent(e)) {
          agent_error = true;
        }
        break;
      case EventKind::system:
        if (core_model::signals::is_user_interrupt_text(e.short_summary)) interrupted = true;
        break;
      default:
        break;
    }
  }
  if (agent_error || interrupted) return false;
  // A claim of success must be backed by a good tool result after `pos`. That is waived only if
  // the whole session made no tool call, since `tool_calls` is not limited to the events after
  // `pos`.
  return success && !extra.last_turn_interrupted && (good_result || tool_calls == 0);
}

// One possible verdict. `outcome` is the stored category, `label` the text shown with it;
// unresolved sessions carry the label "failed".
struct OutcomeRow {
  SessionOutcome outcome;
  std::string_view label;
  double confidence;
};

// The number in each name is the confidence in hundredths, so the two must be changed together.
constexpr OutcomeRow kRecovered86{SessionOutcome::recovered, "recovered", 0.86};
constexpr OutcomeRow kFailed88{SessionOutcome::unresolved, "failed", 0.88};
constexpr OutcomeRow kFailed84{SessionOutcome::unresolved, "failed", 0.84};
constexpr OutcomeRow kRecovered90{SessionOutcome::recovered, "recovered", 0.9};
constexpr OutcomeRow kRecovered72{SessionOutcome::recovered, "recovered", 0.72};
constexpr OutcomeRow kFailed78{SessionOutcome::unresolved, "failed", 0.78};
constexpr OutcomeRow kFailed80{SessionOutcome::unresolved, "failed", 0.8};
constexpr OutcomeRow kSmooth90{SessionOutcome::smooth, "smooth", 0.9};
constexpr OutcomeRow kFailed75{SessionOutcome::unresolved, "failed", 0.75};
constexpr OutcomeRow kUnknown{SessionOutcome::unknown, "unknown", 0.0};

// The first rule that applies decides, so the order matters: abandon, unapproved revert, other
// friction, closing approval, repeated agent errors. The counts passed in include what the source
// reported, while the positions in `p` come from events alone; friction can therefore exist
// without a position.
OutcomeRow decide_outcome(std::span<const EventCore> events, const Pass& p, int64_t corrections,
                          int64_t interruptions, int64_t agent_errors, const ExtraSignals& extra) {
  const bool friction = interruptions > 0 || extra.has_reverted || corrections > 0;
  // The later of the last correction and the last interrupt: corrections at 3 and an interrupt at
  // 7 give 7. It stays empty when friction is known only from the source's counters or a revert.
  std::optional<std::size_t> fpos;
  if (p.last_correction.set) fpos = p.last_correction.at;
  if (p.last_interrupt.set) fpos = std::max(fpos.value_or(0), p.last_interrupt.at);
  const bool approval = p.last_approval.set;
  const bool pending = p.agent_error_pending;
  const bool last_interrupted = extra.last_turn_interrupted;

  if (p.last_abandon.set) {
    // One message is never both approval and abandon, so the indices differ and this means the
    // approval came later.
    if (approval && p.last_approval.at >= p.last_abandon.at) return kRecovered86;
    return kFailed88;
  }
  // Here an approval anywhere in the session is enough to go on; the next rules then check its
  // position against the friction.
  if (extra.has_reverted && !approval) return kFailed84;
  if (friction) {
    // Without a position there is nothing to compare with, so any approval settles it.
    if (approval && (!fpos || p.last_approval.at > *fpos)) return kRecovered90;
    if (fpos) {
      if (resolved_after(events, *fpos, p.tool_calls, extra)) return kRecovered72;
      // Not resolved, so look for signs of failure: an interrupted end, an open agent error,
      // friction in the user's last message, or at least two corrections. A single correction
      // followed by more user messages stays unknown.
      if (last_interrupted || pending || (p.last_user.set && p.last_user.at == *fpos) ||
          corrections >= 2)
        return kFailed78;
      return kUnknown;
    }
    return last_interrupted ? kFailed80 : kUnknown;
  }
  // No friction at all: the approval has to be the user's last message, so praise followed by
  // another request does not count.
  if (approval && p.last_user.set && p.last_approval.at == p.last_user.at && !pending &&
      !last_interrupted)
    return kSmooth90;
  // Two agent errors are not enough by themselves; one must still be open at the end.
  if (agent_errors >= 2 && pending) return kFailed75;
  return kUnknown;
}

// The weights of the session score and the bucket thresholds, in the order
// `score_session` and `bucket_of` read them.
struct ScoreWeights {
  // Each cap bounds its part of the score: 2 corrections give 52, while 3 would give 78 and are
  // held at 65.
  int64_t per_correction = 26, correction_cap = 65;
  int64_t per_interruption = 14, interruption_cap = 35;
  double reverted = 24;
  // A rescued session scores 20 plus 8 per error: 1 error gives 28, 3 give 44, and from 4 on the
  // cap of 48 holds.
  int64_t per_rescued_error = 8, rescued_base = 20, rescued_cap = 48;
  int64_t per_error = 6, error_cap = 28;
  // The two turn tiers exclude each other, as do the two event tiers below; only the higher bonus
  // is paid.
  int deep_turns = 5;
  double deep_turns_bonus = 18;
  int some_turns = 3;
  double some_turns_bonus = 10;
  int64_t heavy_events = 25;
  double heavy_events_bonus = 12;
  int64_t some_events = 10;
  double some_events_bonus = 5;
  double single_turn_cap = 8.0;
  // Multiplies the whole score, after the single-turn cap, when the goal is not substantive.
  double vague_goal_factor = 0.55;
  double high_value_at = 50;
  // Both thresholds are inclusive, and `bucket_of` adds conditions on turns and friction to them.
  double candidate_at = 22;
};
constexpr ScoreWeights kWeights{};

// The session's counters: the event pass joined with what the source reported.
struct Totals {
  int64_t turns = 0;
  int64_t queued = 0;
  int64_t agent_errors = 0;
  int64_t tool_errors = 0;
  int64_t errors = 0;
  int64_t corrections = 0;
  int64_t interruptions = 0;
  int64_t total_turns = 0;
  int64_t events = 0;
};

// Counters from files are untrusted: every sum saturates.
Totals totals_of(const Pass& p, const ExtraSignals& extra, std::size_t event_count) {
  Totals t;
  // Turns and queued messages take the larger count, not the sum: 4 from events and 6 from the
  // source give 6.
  t.turns = std::max(p.turns, extra.turn_count);
  t.queued = std::max(p.queued, extra.queued_count);
  // Errors and corrections are added: 2 from events and 1 from the source give 3. A parser must
  // therefore not report in `extra` what its events already show, or it counts twice.
  t.agent_errors = core_model::sat_add(extra.agent_error_count, p.agent_errors);
  t.tool_errors = core_model::sat_add(extra.tool_error_count, p.tool_errors);
  t.errors = core_model::sat_add(t.agent_errors, t.tool_errors);
  t.corrections = core_model::sat_add(extra.correction_count, p.corrections);
  // Taken from the source alone; interrupt events in the pass supply only a position, so a parser
  // that emits them must raise `interrupt_count` too.
  t.interruptions = core_model::sat_add(extra.cancellation_count, extra.interrupt_count);
  t.total_turns = core_model::sat_add(t.turns, t.queued);
  t.events = static_cast<int64_t>(event_count);
  return t;
}

void record_counts(SessionTriage& r, const Totals& t) {
  r.turn_count = t.turns;
  r.queued_count = t.queued;
  r.agent_error_count = t.agent_errors;
  r.tool_error_count = t.tool_errors;
  r.error_count = t.errors;
  r.user_correction_count = t.corrections;
  r.user_interrupt_count = t.interruptions;
}

// Token figures: the agent's usage records when they say anything, else an
// estimate from text sizes (about 4.2 bytes a token), else none.
void record_tokens(SessionTriage& r, std::span<const EventCore> events, const ExtraSignals& extra) {
  // The flag alone is not enough: with no positive count the estimate below is used instead.
  if (extra.has_usage &&
      (extra.input_tokens > 0 || extra.output_tokens > 0 || extra.cache_tokens > 0)) {
    r.token_source = "usage";
    r.real_input_tokens = std::max<int64_t>(extra.input_tokens, 0);
    r.real_output_tokens = std::max<int64_t>(extra.output_tokens, 0);
    r.real_cache_tokens = std::max<int64_t>(extra.cache_tokens, 0);
    return;
  }
  int64_t in_bytes = 0, out_bytes = 0;
  // If either total is set, both are taken from the parser; the two ways of measuring are never
  // mixed within a session.
  if (extra.input_text_bytes != 0 || extra.output_text_bytes != 0) {
    in_bytes = extra.input_text_bytes;
    out_bytes = extra.output_text_bytes;
  } else {
    // Fallback on summaries, which may be shorter than the real text. User text and tool results
    // count as input, replies and calls as output.
    for (const auto& e : events) {
      const auto n = static_cast<int64_t>(e.short_summary.size());
      if (e.kind == EventKind::user || e.kind == EventKind::tool_result) core_model::sat_accumulate(in_bytes, n);
      if (e.kind == EventKind::assistant || e.kind == EventKind::tool_call) core_model::sat_accumulate(out_bytes, n);
    }
  }
  // 420 bytes give 100 tokens; 2 bytes give 0.48 and round to 0, so tiny texts can still end as
  // "none".
  const int64_t in_est = round_saturating(static_cast<double>(in_bytes) / 4.2);
  const int64_t out_est = round_saturating(static_cast<double>(out_bytes) / 4.2);
  if (in_est <= 0 && out_est <= 0) {
    r.token_source = "none";
  } else {
    r.token_source = "estimated";
    r.real_input_tokens = in_est;
    r.real_output_tokens = out_est;
  }
}

// The first text the person typed, else the goal.
std::string_view first_user_text(std::span<const EventCore> events, std::string_view goal) {
  // The result is a view into `events` or `goal` and must not outlive them. Queued messages count
  // as typed; injected and empty ones are passed over.
  for (const auto& e : events) {
    if (e.kind == EventKind::user && !is_injected(e) && !e.short_summary.empty()) return e.short_summary;
  }
  return goal;
}

using PromptClass = std::optional<std::pair<std::string, std::string>>;

// "interactive", "automated", "subagent" or "noise".
std::string session_kind_of(const Totals& t, const Pass& p, std::string_view goal, bool is_subagent,
                            const ExtraSignals& extra, const PromptClass& prompt_class) {
  // Without any user message only an automated prompt saves the session from being noise, even for
  // a subagent.
  if (t.total_turns == 0) {
    if (extra.has_automated_prompt) return is_subagent ? "subagent" : "automated";
    return "noise";
  }
  // From here the known origin goes before the prompt rules, and the noise tests run last, so a
  // short automated run is not taken for noise.
  if (is_subagent) return "subagent";
  if (extra.automated_source) return "automated";
  if (prompt_class) return prompt_class->first;
  const bool empty_goal = unicode::trim(goal).empty();
  // Uses the source's own turn count, not the combined one in `t`.
  const bool noise_a = extra.turn_count <= 1 && empty_goal && t.events < 4;
  // One message with a vague goal is noise only if nothing came of it: a single tool call or error
  // is enough to make it interactive.
  const bool noise_b = t.total_turns == 1 && !is_substantive_goal(goal) && p.tool_calls == 0 && t.errors == 0 &&
                       t.corrections == 0 && t.interruptions == 0;
  return (noise_a || noise_b) ? "noise" : "interactive";
}

// The verdict of a session that is not interactive: no score, no outcome.
void judge_non_interactive(SessionTriage& r, const std::string& kind, std::string_view first_user,
                           const ExtraSignals& extra, const PromptClass& prompt_class) {
  if (kind == "automated" || kind == "subagent") {
    // The hint comes from the source if it gave one, then from the matched prompt rule, and last
    // from the kind itself.
    std::string hint = extra.auto_kind_hint;
    if (hint.empty()) hint = prompt_class ? prompt_class->second : kind;
    r.auto_kind = classify_auto_kind(first_user, hint);
    r.triage_reasons.push_back(kind == "automated" ? "定时/自动触发任务" : "子 Agent 内部轨迹");
  } else {
    r.triage_reasons.push_back("空壳或无有效用户输入会话");
  }
  // Only the verdict is neutral; the counters and token figures recorded earlier stay in `r`.
  r.triage_score = 0.0;
  r.triage_bucket = TriageBucket::noise;
  r.outcome = SessionOutcome::unknown;
  r.verdict_label = "unknown";
  r.verdict_confidence = 0.0;
}

// The unrounded score of an interactive session; its reasons go to `reasons`.
double score_session(const Totals& t, const Pass& p, std::string_view goal, const ExtraSignals& extra,
                     std::vector<std::string>& reasons) {
  // Adds the parts in turn, then applies the single-turn cap and the vague-goal factor. With 2
  // corrections, 3 turns and 12 events the score is 52 + 10 + 5 = 67; a vague goal lowers it to
  // about 36.85.
  const ScoreWeights& w = kWeights;
  double score = 0.0;
  if (t.corrections > 0) {
    reasons.push_back(fmt::format("中途纠正/重来 {} 次", t.corrections));
    // The product saturates before the cap is applied, so a huge count from a file ends at the cap
    // instead of wrapping to a negative score.
    score = static_cast<double>(std::min<int64_t>(core_model::sat_mul(w.per_correction, t.corrections), w.correction_cap));
  }
  if (t.interruptions > 0) {
    reasons.push_back(fmt::format("用户主动打断 {} 次", t.interruptions));
    score += static_cast<double>(
        std::min<int64_t>(core_model::sat_mul(w.per_interruption, t.interruptions), w.interruption_cap));
  }
  if (extra.has_reverted) {
    reasons.push_back("触发过回退操作");
    score += w.reverted;
  }
  if (t.errors > 0) {
    // Recovery is worth more than plain failure: 2 errors score 36 when rescued and 12 when not.
    if (p.rescued) {
      reasons.push_back(fmt::format("经历 {} 次报错并成功救回", t.errors));
      score += static_cast<double>(std::min<int64_t>(
          core_model::sat_add(core_model::sat_mul(w.per_rescued_error, t.errors), w.rescued_base), w.rescued_cap));
    } else {
      reasons.push_back(fmt::format("出现 {} 次报错（Agent {} / 工具环境 {}）", t.errors, t.agent_errors,
                                    t.tool_errors));
      score += static_cast<double>(std::min<int64_t>(core_model::sat_mul(w.per_error, t.errors), w.error_cap));
    }
  }
  // Queued messages do not count towards depth; only `turns` is compared.
  if (t.turns >= w.deep_turns) {
    reasons.push_back(fmt::format("多轮深度协作（{} 轮）", t.turns));
    score += w.deep_turns_bonus;
  } else if (t.turns >= w.some_turns) {
    score += w.some_turns_bonus;
  }
  if (t.events >= w.heavy_events) {
    reasons.push_back(fmt::format("高投入执行（{} 事件）", t.events));
    score += w.heavy_events_bonus;
  } else if (t.events >= w.some_events) {
    score += w.some_events_bonus;
  }
  if (t.turns <= 1 && t.errors == 0 && t.corrections == 0 && t.interruptions == 0) {
    // Replaces every reason gathered so far, including a revert or high event count, and holds the
    // score at 8: a revert with 10 events falls from 29 to 8.
    reasons.assign({"单轮直接任务"});
    score = std::min(score, w.single_turn_cap);
  }
  if (!is_substantive_goal(goal)) score *= w.vague_goal_factor;
  return score;
}

// The bucket, judged from the unrounded score.
TriageBucket bucket_of(double score, const Totals& t) {
  // Reaching 50 is not enough alone. Corrections or interruptions qualify at once, errors need 2
  // turns, and anything else needs 5. Without those three, 50 is reached only by a revert with
  // both top bonuses: 24 + 18 + 12 = 54.
  const ScoreWeights& w = kWeights;
  bool high = false;
  if (score >= w.high_value_at) {
    if (t.corrections > 0 || t.interruptions > 0) {
      high = true;
    } else if (t.errors > 0) {
      high = t.turns >= 2;
    } else {
      high = t.turns >= 5;
    }
  }
  if (high) return TriageBucket::high_value;
  // Also catches high scores that failed the test above, but a session of one turn still ends as
  // noise.
  if (score >= w.candidate_at && t.turns >= 2) return TriageBucket::candidate;
  return TriageBucket::noise;
}

}  // namespace

SessionTriage evaluate_session_triage(std::string_view agent_id, std::span<const EventCore> events,
                                      std::string_view goal,
                                      std::optional<std::string_view> directory, bool is_subagent,
                                      const ExtraSignals& extra,
                                      const core_model::signals::AutoPromptRules& rules) {
  SessionTriage r;
  // The pass runs first because the totals, workstream, session kind, score and outcome all draw
  // on it.
  const Pass p = event_pass(events);
  const Totals t = totals_of(p, extra, events.size());
  // Counters, workstream, duration and tokens are filled in before the kind is known, so sessions
  // that leave early below have them too.
  record_counts(r, t);
  r.cluster_id = classify_workstream(goal, p.tool_names, directory);
  r.active_duration_secs = core_store::analytics::compute_active_duration_secs(events);
  record_tokens(r, events, extra);

  const std::string_view first_user = first_user_text(events, goal);
  // The goal is tried first and the first typed text only if no rule matches it, as the two can
  // differ.
  auto prompt_class = rules.classify_prompt_session(agent_id, goal, t.total_turns);
  if (!prompt_class) prompt_class = rules.classify_prompt_session(agent_id, first_user, t.total_turns);
  r.session_kind = session_kind_of(t, p, goal, is_subagent, extra, prompt_class);
  r.verdict_source = "rule";
  if (r.session_kind != "interactive") {
    judge_non_interactive(r, r.session_kind, first_user, extra, prompt_class);
    return r;
  }

  const double score = score_session(t, p, goal, extra, r.triage_reasons);
  // Rounded to one decimal for storage only. A score of 49.96 is stored as 50.0 but, being judged
  // unrounded, does not reach the high-value threshold.
  r.triage_score = std::round(score * 10.0) / 10.0;
  r.triage_bucket = bucket_of(score, t);
  const OutcomeRow o = decide_outcome(events, p, t.corrections, t.interruptions, t.agent_errors, extra);
  r.outcome = o.outcome;
  r.verdict_label = std::string(o.label);
  r.verdict_confidence = o.confidence;
  return r;
}

// Copies the verdict into the stored record, overwriting these fields and leaving the others
// alone. A field added to `SessionTriage` reaches the record only if it is added here too. `t` is
// taken by value so that its strings can be moved out.
void apply_triage(SessionTriage t, core_model::types::SessionRecord& s) {
  s.triage_reasons = std::move(t.triage_reasons);
  s.cluster_id = std::move(t.cluster_id);
  s.session_kind = std::move(t.session_kind);
  s.auto_kind = std::move(t.auto_kind);
  s.triage_score = t.triage_score;
  s.triage_bucket = t.triage_bucket;
  s.outcome = t.outcome;
  s.verdict_label = std::move(t.verdict_label);
  s.verdict_source = std::move(t.verdict_source);
  s.verdict_confidence = t.verdict_confidence;
  s.turn_count = t.turn_count;
  s.queued_count = t.queued_count;
  s.user_correction_count = t.user_correction_count;
  s.user_interrupt_count = t.user_interrupt_count;
  s.agent_error_count = t.agent_error_count;
  s.tool_error_count = t.tool_error_count;
  s.error_count = t.error_count;
  s.active_duration_secs = t.active_duration_secs;
  s.real_input_tokens = t.real_input_tokens;
  s.real_output_tokens = t.real_output_tokens;
  s.real_cache_tokens = t.real_cache_tokens;
  s.token_source = std::move(t.token_source);
}

}  // namespace core_ingest::triage
