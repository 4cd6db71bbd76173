/*
 * Summarises sessions per task, grouped either by folder or by AI card. Both listing methods pick
 * their sessions, sort them newest first and hand them to Store::summarize_task_window, which
 * works out counts, rates, percentiles and display texts. The folder listing splits sessions into
 * a current and a previous window and ranks the folders before summarising. The card listing keeps
 * the order of the cards, reads sessions by id in batches and replaces parts of the summary with
 * the card's own text.
 */
#include "core_store/tasks/groups.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core_model/json.hpp"
#include "core_model/saturating.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/sessions.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/taxonomy.hpp"
#include "core_store/tasks/folders.hpp"
#include "core_store/tasks/quote_rules.hpp"
#include "core_store/tasks/session_facts.hpp"
#include "core_store/tasks/text.hpp"
#include "core_store/tasks/verdicts.hpp"
#include "core_store/tasks/window_stats.hpp"

namespace core_store::tasks {

namespace {
uint8_t pct_u8(double fraction) {
  // The clamp comes before the cast because converting an out-of-range double to uint8_t is
  // undefined.
  return static_cast<uint8_t>(std::clamp(std::round(fraction * 100.0), 0.0, 255.0));
}
}  // namespace

// Wilson score interval at 95% (z = 1.96, z2 = z squared), as whole percentages. Unlike a plain
// rate it stays wide for small samples: 3 successes out of 4 give 30 to 95. successes must not
// exceed n, or the square root may get a negative argument.
std::pair<uint8_t, uint8_t> wilson_interval_pct(uint64_t successes, uint64_t n) {
  constexpr double z = 1.96, z2 = 3.8416;
  // Treating n = 0 as 1 avoids a division by zero; 0 out of 0 then gives 0 to 79.
  const double nn = static_cast<double>(std::max<uint64_t>(n, 1));
  const double p = static_cast<double>(successes) / nn;
  const double denom = 1.0 + z2 / nn;
  const double centre = (p + z2 / (2.0 * nn)) / denom;
  const double margin = z * std::sqrt(p * (1.0 - p) / nn + z2 / (4.0 * nn * nn)) / denom;
  return {pct_u8(std::clamp(centre - margin, 0.0, 1.0)), pct_u8(std::clamp(centre + margin, 0.0, 1.0))};
}

nlohmann::ordered_json to_json(const TaskGroupSummary& v) {
  using J = nlohmann::ordered_json;
  J mix = J::array();
  // Each entry is an [agent, count] array, which keeps the ranking that summarize_task_window set.
  for (const auto& [agent, n] : v.agent_mix) mix.push_back(J::array({agent, n}));
  J j;
  j["task_id"] = v.task_id;
  j["task_name"] = v.task_name;
  // A missing path is written as null, whereas an unset rate further down leaves its key out.
  j["folder_path"] = core_model::json::or_null(v.folder_path);
  j["is_folderless"] = v.is_folderless;
  j["role_id"] = v.role_id;
  j["role_title"] = v.role_title;
  j["window_days"] = v.window_days;
  j["task_summary"] = v.task_summary;
  j["latest_deliverable"] = v.latest_deliverable;
  j["key_artifacts"] = v.key_artifacts;
  j["interactive_count"] = v.interactive_count;
  j["excluded_non_interactive_count"] = v.excluded_non_interactive_count;
  j["subtask_count"] = v.subtask_count;
  j["high_value_subtasks"] = v.high_value_subtasks;
  j["smooth_count"] = v.smooth_count;
  j["recovered_count"] = v.recovered_count;
  j["failed_count"] = v.failed_count;
  j["unknown_count"] = v.unknown_count;
  j["judged_count"] = v.judged_count;
  // Without judged sessions (or a previous window) the rates are left out.
  core_model::json::put_if(j, "success_rate_pct", v.success_rate_pct);
  core_model::json::put_if(j, "success_ci_low_pct", v.success_ci_low_pct);
  core_model::json::put_if(j, "success_ci_high_pct", v.success_ci_high_pct);
  core_model::json::put_if(j, "prev_window_delta_pct", v.prev_window_delta_pct);
  j["turns_median"] = v.turns_median;
  j["turns_p90"] = v.turns_p90;
  j["total_turns"] = v.total_turns;
  j["total_queued"] = v.total_queued;
  j["active_secs_median"] = v.active_secs_median;
  j["active_secs_p90"] = v.active_secs_p90;
  j["active_secs_total"] = v.active_secs_total;
  j["output_tokens_median"] = v.output_tokens_median;
  j["output_tokens_p90"] = v.output_tokens_p90;
  j["output_tokens_total"] = v.output_tokens_total;
  j["input_tokens_total"] = v.input_tokens_total;
  j["cache_tokens_total"] = v.cache_tokens_total;
  j["token_source"] = v.token_source;
  j["total_errors"] = v.total_errors;
  j["total_agent_errors"] = v.total_agent_errors;
  j["total_tool_errors"] = v.total_tool_errors;
  j["total_corrections"] = v.total_corrections;
  j["total_interrupts"] = v.total_interrupts;
  j["agent_mix"] = std::move(mix);
  j["latest_ts_ms"] = v.latest_ts_ms;
  j["is_ai_card"] = v.is_ai_card;
  j["card_status"] = v.card_status;
  j["source_folders"] = v.source_folders;
  j["card_provider"] = v.card_provider;
  return j;
}

}  // namespace core_store::tasks

namespace core_store {

namespace ct = core_model::types;
namespace tt = tasks::text;
namespace unicode = core_model::unicode;
using core_model::sat_accumulate;
using home::taxonomy::RoleTaxonomyItem;

namespace {

constexpr int64_t kDayMs = 86'400'000;
// Each of these sessions costs a separate store call in summarize_task_window, so this bounds the
// reads per row.
constexpr std::size_t kDeliverableSessions = 6;
constexpr std::size_t kMaxArtifacts = 5;
constexpr std::size_t kMaxAgents = 4;
constexpr int64_t kMaxSpanSecs = 14'400;
// SQLite limits how many parameters one statement may bind, so longer id lists are split into
// several queries.
constexpr std::size_t kIdChunk = 500;
constexpr std::string_view kNoDeliverableYet = "点开下方会话查看具体产出与修改记录";

// Casting a negative count straight to unsigned would give a huge number, so it becomes 0.
uint64_t clamp_u(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

// The comparison subtracts instead of adding, so the overflow test cannot itself overflow.
void sat_add_u(uint64_t& acc, uint64_t v) { acc = (UINT64_MAX - acc < v) ? UINT64_MAX : acc + v; }

// Counted-by-name tallies that keep first-seen order.
struct Tally {
  std::vector<std::pair<std::string, uint64_t>> items;
  void add(std::string_view name) {
    for (auto& [n, c] : items) {
      if (n == name) {
        ++c;
        return;
      }
    }
    items.emplace_back(std::string(name), 1);
  }
};

bool is_blank(std::string_view s) { return unicode::trim(s).empty(); }

// Collects one folder's sessions while list_task_groups_windowed scans. excluded counts uncounted
// sessions of the current window only, and latest has a meaning only once current holds a session.
struct Bucket {
  std::string key;
  std::string label;
  std::optional<std::string> folder_path;
  std::vector<ct::SessionRecord> current;
  std::vector<ct::SessionRecord> previous;
  uint64_t excluded = 0;
  int64_t latest = 0;
};

}  // namespace

// current must be sorted newest first and already filtered: the summary and deliverable come from
// the first session that fits, and nothing here checks the window or whether a session counts.
// previous is used only for the rate change.
StoreResult<tasks::TaskGroupSummary> Store::summarize_task_window(
    std::string_view key, std::string_view label, std::optional<std::string> folder_path, int64_t window_days,
    std::span<const ct::SessionRecord> current, uint64_t excluded, std::span<const ct::SessionRecord> previous,
    std::span<const RoleTaxonomyItem> taxonomy) {
  tasks::TaskGroupSummary r;
  r.task_id = std::string(key);
  r.folder_path = std::move(folder_path);
  r.window_days = window_days;
  r.interactive_count = r.subtask_count = current.size();
  r.excluded_non_interactive_count = excluded;

  Tally roles, agents;
  std::vector<int64_t> turns, active;
  std::vector<uint64_t> output;
  bool saw_usage = false, saw_estimated = false;
  for (const auto& s : current) {
    roles.add(effective_role_id_for_session(s, taxonomy));
    agents.add(s.agent_id);
    if (s.triage_bucket == ct::TriageBucket::high_value) ++r.high_value_subtasks;
    const std::string_view label_e = tt::effective_verdict_label(s);
    if (label_e == "smooth") ++r.smooth_count;
    else if (label_e == "recovered") ++r.recovered_count;
    else if (label_e == "failed") ++r.failed_count;
    else ++r.unknown_count;
    // The percentiles use at least one turn per session plus the queued ones, while the totals
    // below add the raw values. A session with 0 turns and 2 queued enters the median as 3 but
    // adds 0 to total_turns.
    turns.push_back(core_model::sat_add(std::max<int64_t>(s.turn_count, 1), s.queued_count));
    sat_accumulate(r.total_turns, s.turn_count);
    sat_accumulate(r.total_queued, s.queued_count);
    // Stays unset when there is no recorded time and the span is under 1 second or over 4 hours.
    // Such a session is left out of the median rather than pulling it down as a 0; a 5-hour span,
    // 18,000 s, is dropped this way.
    std::optional<int64_t> secs;
    if (s.active_duration_secs > 0) {
      secs = s.active_duration_secs;
    } else if (s.started_at_ms > 0 && s.ended_at_ms > s.started_at_ms) {
      const int64_t span = core_model::sat_sub(s.ended_at_ms, s.started_at_ms) / 1000;
      if (span >= 1 && span <= kMaxSpanSecs) secs = span;
    }
    if (secs) {
      active.push_back(*secs);
      sat_accumulate(r.active_secs_total, *secs);
    }
    // Sessions without input or output tokens are kept out of the output percentiles, since they
    // would count as zeros. One with input tokens but no output does enter as 0.
    if (s.real_input_tokens > 0 || s.real_output_tokens > 0) output.push_back(clamp_u(s.real_output_tokens));
    sat_add_u(r.output_tokens_total, clamp_u(s.real_output_tokens));
    sat_add_u(r.input_tokens_total, clamp_u(s.real_input_tokens));
    sat_add_u(r.cache_tokens_total, clamp_u(s.real_cache_tokens));
    saw_usage = saw_usage || s.token_source == "usage";
    saw_estimated = saw_estimated || s.token_source == "estimated";
    sat_accumulate(r.total_errors, s.error_count);
    sat_accumulate(r.total_agent_errors, s.agent_error_count);
    sat_accumulate(r.total_tool_errors, s.tool_error_count);
    sat_accumulate(r.total_corrections, s.user_correction_count);
    sat_accumulate(r.total_interrupts, s.user_interrupt_count);
    r.latest_ts_ms = std::max(r.latest_ts_ms, s.ended_at_ms);
  }

  // Unknown sessions count neither for nor against the rate: 3 smooth, 1 recovered, 2 failed and 4
  // unknown give 4 of 6, or 67%.
  r.judged_count = r.smooth_count + r.recovered_count + r.failed_count;
  const uint64_t successes = r.smooth_count + r.recovered_count;
  // Without judged sessions the rate fields stay unset, which also avoids dividing by zero.
  if (r.judged_count > 0) {
    const uint8_t rate = static_cast<uint8_t>(
        std::round(100.0 * static_cast<double>(successes) / static_cast<double>(r.judged_count)));
    r.success_rate_pct = rate;
    const auto [low, high] = tasks::wilson_interval_pct(successes, r.judged_count);
    r.success_ci_low_pct = low;
    r.success_ci_high_pct = high;
    // The change is reported only when both windows have at least 3 judged sessions, since one
    // verdict would swing a smaller sample too far.
    if (window_days > 0 && r.judged_count >= 3 && !previous.empty()) {
      uint64_t ps = 0, pf = 0;
      for (const auto& s : previous) {
        const std::string_view l = tt::effective_verdict_label(s);
        if (l == "smooth" || l == "recovered") ++ps;
        else if (l == "failed") ++pf;
      }
      if (ps + pf >= 3) {
        const int prev_rate =
            static_cast<int>(std::round(100.0 * static_cast<double>(ps) / static_cast<double>(ps + pf)));
        // The difference of two rounded percentages, in points: 4 of 5 now against 2 of 4 before
        // gives 80 - 50 = 30. It can be negative, hence the signed type.
        r.prev_window_delta_pct = static_cast<int16_t>(int(rate) - prev_rate);
      }
    }
  }
  r.token_source = saw_usage ? (saw_estimated ? "mixed" : "usage") : (saw_estimated ? "estimated" : "none");

  const std::pair<std::string, uint64_t>* dominant = nullptr;
  for (const auto& item : roles.items) {
    // "general" is skipped even when it is the most frequent: five general sessions and one
    // "debug-ops" give "debug-ops". The strict comparison lets the role seen first win a tie. The
    // pointer refers into roles.items, which must not change until the id has been copied.
    if (item.first != "general" && (!dominant || item.second > dominant->second)) dominant = &item;
  }
  r.role_id = dominant ? dominant->first : std::string("general");
  r.role_title = resolve_role_meta(r.role_id).title;

  auto mix = std::move(agents.items);
  // The stable sort keeps agents with equal counts in first-seen order, so the cut below drops the
  // least used and, among equals, the latest seen.
  std::stable_sort(mix.begin(), mix.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (mix.size() > kMaxAgents) mix.resize(kMaxAgents);
  r.agent_mix = std::move(mix);

  // Relies on the "role:" prefix given by derive_task_folder; substr(5) skips those five
  // characters. The label passed in is not used for such folders.
  if (key.starts_with("role:")) {
    r.task_name = resolve_role_meta(key.substr(5)).title + " · 无项目目录";
    r.is_folderless = true;
  } else {
    r.task_name = std::string(label);
  }

  std::optional<std::string> summary, fallback_summary;
  for (const auto& s : current) {
    if (summary) break;
    std::string goal = tt::clean_display_text(s.clean_goal, 100);
    if (unicode::char_count(goal) < 6) continue;
    // A high-value session with a quotable goal ends the search. Until then the first goal of at
    // least 6 characters is remembered as a fallback. The goal is copied here because the next
    // line may move it.
    if (s.triage_bucket == ct::TriageBucket::high_value && !tt::is_noisy_quote(goal)) summary = goal;
    if (!fallback_summary) fallback_summary = std::move(goal);
  }
  r.task_summary = summary ? std::move(*summary)
                           : fallback_summary ? std::move(*fallback_summary)
                                              : fmt::format("围绕「{}」的多轮协作记录", r.task_name);

  std::optional<std::string> deliverable;
  // The loop goes on after a deliverable is found, because later sessions can still add artifacts.
  for (std::size_t i = 0; i < current.size() && i < kDeliverableSessions; ++i) {
    QM_ASSIGN_OR_RETURN(auto facts, session_deliverable_and_artifacts(current[i].session_id));
    // Text with this prefix says that no clear deliverable was found, so an older session's real
    // one is preferred.
    if (!deliverable && !facts.first.starts_with("暂无明确") && !tt::is_noisy_quote(facts.first))
      deliverable = std::move(facts.first);
    for (auto& a : facts.second) {
      // Artifacts keep the order in which they were found, without duplicates, so those of the
      // newest sessions fill the five places first.
      if (r.key_artifacts.size() >= kMaxArtifacts) break;
      if (std::find(r.key_artifacts.begin(), r.key_artifacts.end(), a) == r.key_artifacts.end())
        r.key_artifacts.push_back(std::move(a));
    }
  }
  r.latest_deliverable = deliverable ? std::move(*deliverable) : std::string(kNoDeliverableYet);

  r.turns_median = tt::percentile_f64(turns, 0.5);
  r.turns_p90 = tt::percentile_f64(turns, 0.9);
  r.active_secs_median = tt::percentile_i64(active, 0.5);
  r.active_secs_p90 = tt::percentile_i64(active, 0.9);
  r.output_tokens_median = tt::percentile_u64(output, 0.5);
  r.output_tokens_p90 = tt::percentile_u64(output, 0.9);
  return r;
}

// Reads both windows in one query, groups the sessions by folder, ranks the folders and summarises
// only those that fit the limit. A missing or empty role means no role filter.
StoreResult<std::vector<tasks::TaskGroupSummary>> Store::list_task_groups_windowed(std::optional<std::string_view> role,
                                                                                   int64_t window_days,
                                                                                   uint64_t limit) {
  QM_ASSIGN_OR_RETURN(const auto taxonomy, list_role_taxonomy());
  const int64_t now = ct::now_ms();
  // With window_days below 1 both starts stay 0, so sessions ending at 0 or later are current and
  // none can fall into the previous window. With 7 days, current covers the last 7 days and
  // previous the 7 before them.
  int64_t current_start = 0, previous_start = 0;
  if (window_days >= 1) {
    current_start = core_model::sat_sub(now, core_model::sat_mul(window_days, kDayMs));
    previous_start = core_model::sat_sub(now, core_model::sat_mul(core_model::sat_mul(window_days, 2), kDayMs));
  }
  QM_ASSIGN_OR_RETURN(auto sessions,
                      list_all_sessions(window_days >= 1 ? std::optional<int64_t>(previous_start) : std::nullopt, false));
  const bool by_role = role && !role->empty();

  std::vector<Bucket> buckets;
  // Maps a folder id to a position rather than a pointer, because push_back can move the buckets
  // in memory.
  std::unordered_map<std::string, std::size_t> index;
  for (auto& s : sessions) {
    if (by_role && effective_role_id_for_session(s, taxonomy) != *role) continue;
    auto folder = tt::derive_task_folder(s);
    auto [it, fresh] = index.try_emplace(folder.folder_id, buckets.size());
    if (fresh) {
      Bucket b;
      b.key = folder.folder_id;
      b.label = std::move(folder.folder_name);
      b.folder_path = std::move(folder.folder_path);
      buckets.push_back(std::move(b));
    }
    Bucket& b = buckets[it->second];
    const bool counted = tt::is_counted_session(s);
    if (s.ended_at_ms >= current_start) {
      if (counted) {
        // latest has to be read before the next line moves the session away. For the first session
        // it is set directly, so the initial 0 does not take part in the comparison.
        b.latest = b.current.empty() ? s.ended_at_ms : std::max(b.latest, s.ended_at_ms);
        b.current.push_back(std::move(s));
      } else {
        ++b.excluded;
      }
    } else if (s.ended_at_ms >= previous_start && counted) {
      b.previous.push_back(std::move(s));
    }
  }
  // Folders with only excluded or previous sessions get no row.
  std::erase_if(buckets, [](const Bucket& b) { return b.current.empty(); });
  // The row order depends only on the folder kind, the session count and the
  // newest end, all known before summarising: only the rows kept are built.
  std::stable_sort(buckets.begin(), buckets.end(), [](const Bucket& a, const Bucket& b) {
    // Folders with a real project come before role folders, whatever their size. Then the larger
    // group goes first, and the newer one on equal size.
    const bool fa = a.key.starts_with("role:"), fb = b.key.starts_with("role:");
    if (fa != fb) return !fa;
    if (a.current.size() != b.current.size()) return a.current.size() > b.current.size();
    return a.latest > b.latest;
  });
  const std::size_t keep = std::min<std::size_t>(buckets.size(), limit == 0 ? tasks::kDefaultFolderRows : limit);
  std::vector<tasks::TaskGroupSummary> rows;
  rows.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    auto& b = buckets[i];
    // summarize_task_window takes its texts from the front of the list, so the newest session has
    // to come first.
    std::stable_sort(b.current.begin(), b.current.end(),
                     [](const auto& x, const auto& y) { return x.ended_at_ms > y.ended_at_ms; });
    QM_ASSIGN_OR_RETURN(auto row, summarize_task_window(b.key, b.label, b.folder_path, window_days, b.current,
                                                        b.excluded, b.previous, taxonomy));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Builds rows from the AI cards in their stored order. A card's sessions are counted whatever
// their end time; window_days is passed on into the row but does not filter here.
StoreResult<std::vector<tasks::TaskGroupSummary>> Store::list_ai_task_groups_windowed(
    std::optional<std::string_view> role, int64_t window_days, uint64_t limit) {
  QM_ASSIGN_OR_RETURN(const auto taxonomy, list_role_taxonomy());
  QM_ASSIGN_OR_RETURN(const auto cards, list_ai_task_card_records());
  std::vector<tasks::TaskGroupSummary> rows;
  if (cards.empty()) return rows;
  const bool by_role = role && !role->empty();
  // Counts finished rows, not cards looked at, so cards that yield no row do not use up the limit.
  const std::size_t want = limit == 0 ? tasks::kDefaultAiRows : limit;

  // Sessions are read by id, in chunks, a few cards ahead of the one being
  // summarised: rows stop at the limit, so later cards' sessions are never read.
  std::unordered_map<std::string, ct::SessionRecord> known;
  // Holds ids that were requested even if no row came back, so a deleted session or a subagent is
  // not queried again for a later card.
  std::unordered_set<std::string> asked;
  std::size_t fetched_through = 0;
  // Gathers whole cards until at least 500 new ids are waiting, so a batch can exceed the chunk
  // size: 499 ids plus a card with 40 new ones make 539, read as 500 and then 39.
  const auto fetch_ahead = [&](std::size_t from) -> StoreResult<void> {
    std::vector<std::string> ids;
    std::size_t c = from;
    for (; c < cards.size() && ids.size() < kIdChunk; ++c) {
      // Must match the role test in the main loop. A card skipped here but not there would seem to
      // have no sessions.
      if (by_role && cards[c].role_id != *role) continue;
      for (const auto& id : cards[c].session_ids) {
        if (asked.insert(id).second) ids.push_back(id);
      }
    }
    // Marks the first card not yet read; the main loop fetches again on reaching it.
    fetched_through = c;
    for (std::size_t at = 0; at < ids.size(); at += kIdChunk) {
      const std::size_t n = std::min(kIdChunk, ids.size() - at);
      std::string sql = std::string("SELECT ") + db::kSessionColumns +
                        " FROM sessions WHERE is_subagent = 0 AND session_id IN (?";
      // The first placeholder is already in the text above, so this adds n - 1 more. n is at least
      // 1 whenever the outer loop runs.
      for (std::size_t k = 1; k < n; ++k) sql += ",?";
      sql += ")";
      QM_ASSIGN_OR_RETURN(auto st, conn_.prepare(sql));
      for (std::size_t k = 0; k < n; ++k) QM_TRY(st.bind_static(static_cast<int>(k + 1), ids[at + k]));
      for (;;) {
        QM_ASSIGN_OR_RETURN(const bool row, st.step());
        if (!row) break;
        QM_ASSIGN_OR_RETURN(auto s, db::session_from_row(st));
        // The id is copied first because the record it comes from is moved in the same call below.
        std::string id = s.session_id;
        known.insert_or_assign(std::move(id), std::move(s));
      }
    }
    return {};
  };

  for (std::size_t c = 0; c < cards.size() && rows.size() < want; ++c) {
    const auto& card = cards[c];
    if (by_role && card.role_id != *role) continue;
    if (c >= fetched_through) QM_TRY(fetch_ahead(c));
    std::vector<ct::SessionRecord> mine;
    // A card may name a session twice; it counts once, as in the report.
    std::unordered_set<std::string_view> taken;
    for (const auto& id : card.session_ids) {
      if (!taken.insert(id).second) continue;
      auto it = known.find(id);
      // The record is copied, not moved, because another card may list the same session.
      if (it != known.end() && tt::is_counted_session(it->second)) mine.push_back(it->second);
    }
    // Happens when the card's sessions are gone, are subagents or do not count.
    if (mine.empty()) continue;
    std::stable_sort(mine.begin(), mine.end(), [](const auto& x, const auto& y) { return x.ended_at_ms > y.ended_at_ms; });
    std::optional<std::string> folder_path;
    // The newest session with a real path decides the card's folder. Sessions grouped by "proj:"
    // or "role:" have none and are passed over.
    for (const auto& s : mine) {
      if (auto f = tt::derive_task_folder(s); f.folder_path) {
        folder_path = std::move(f.folder_path);
        break;
      }
    }
    // No excluded count and no previous window are passed, so card rows carry no rate change.
    QM_ASSIGN_OR_RETURN(auto row, summarize_task_window(card.card_id, card.title, std::move(folder_path), window_days,
                                                        mine, 0, {}, taxonomy));
    // From here on the card's own values replace the computed ones, with blank texts leaving the
    // computed value in place. Name and folderless flag are set without a condition, so a card id
    // that happened to start with "role:" has no effect on them.
    row.task_name = card.title;
    if (!is_blank(card.summary)) row.task_summary = card.summary;
    if (!is_blank(card.latest_deliverable)) row.latest_deliverable = card.latest_deliverable;
    if (!is_blank(card.role_id)) {
      row.role_id = card.role_id;
      row.role_title = resolve_role_meta(card.role_id).title;
    }
    row.is_folderless = false;
    row.is_ai_card = true;
    row.card_status = card.status;
    row.source_folders = card.source_folders;
    row.card_provider = card.provider;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace core_store
