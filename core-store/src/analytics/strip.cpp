// The session strip and the contrast review pair.
#include "core_store/analytics/strip.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core_model/signals.hpp"
#include "core_model/try.hpp"
#include "core_store/analytics/helpers.hpp"
#include "core_store/analytics/window.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/labels.hpp"
#include "core_store/tasks/folders.hpp"
#include "core_store/tasks/text.hpp"
#include "core_store/zivid/trace.hpp"

namespace core_store {
namespace analytics {

using ordered_json = nlohmann::ordered_json;

ordered_json to_json(const StripBin& b) {
  return ordered_json{{"typed", b.typed}, {"queued", b.queued}, {"corr", b.corr}, {"intr", b.intr}, {"busy", b.busy}};
}
ordered_json to_json(const StripMomentPin& p) {
  ordered_json j;
  j["msg_index"] = p.msg_index;
  j["bin"] = p.bin;
  // `moment_kind` is the word the pins are chosen by ("first", "correction", "turn" or
  // "interrupt"), `kind` the one-letter code the event gave its bin. The two can differ: an
  // opening message that is also a correction has "first" and "C".
  j["moment_kind"] = p.moment_kind;
  j["kind"] = p.kind;
  j["is_queued"] = p.is_queued;
  j["label"] = p.label;
  j["quote"] = p.quote;
  j["label_source"] = p.label_source;
  // Without an event id the key is left out, not written as null.
  if (p.event_id) j["event_id"] = *p.event_id;
  return j;
}

ordered_json to_json(const SessionStrip& v) {
  ordered_json j;
  j["session_id"] = v.session_id;
  j["agent_id"] = v.agent_id;
  j["task_id"] = v.task_id;
  j["quality_class"] = v.quality_class;
  j["quality_label"] = v.quality_label;
  j["title"] = v.title;
  j["display_dir"] = v.display_dir;
  j["start_ms"] = v.start_ms;
  j["end_ms"] = v.end_ms;
  j["start_label"] = v.start_label;
  j["end_label"] = v.end_label;
  j["span_hours"] = v.span_hours;
  j["human_msgs"] = v.human_msgs;
  j["typed_msgs"] = v.typed_msgs;
  j["queued_msgs"] = v.queued_msgs;
  j["corr_count"] = v.corr_count;
  j["intr_count"] = v.intr_count;
  j["tool_calls"] = v.tool_calls;
  j["tool_errors"] = v.tool_errors;
  j["bin_count"] = v.bin_count;
  j["idle_cap_min"] = v.idle_cap_min;
  // One character per bin: `strip[i]` is the strongest letter among the events counted in
  // `bins[i]`, and '.' marks a bin without events.
  j["strip"] = v.strip;
  ordered_json bins = ordered_json::array();
  for (const auto& b : v.bins) bins.push_back(to_json(b));
  j["bins"] = bins;
  ordered_json pins = ordered_json::array();
  for (const auto& p : v.pins) pins.push_back(to_json(p));
  j["pins"] = pins;
  return j;
}

ordered_json to_json(const ContrastReview& v) {
  ordered_json j;
  j["headline"] = v.headline;
  j["subtitle"] = v.subtitle;
  j["bad"] = to_json(v.bad);
  j["good"] = to_json(v.good);
  // The store builds the analysis ungenerated: its other members are absent.
  j["analysis"] = ordered_json{{"status", v.analysis.status}};
  j["caveat"] = v.caveat;
  return j;
}

}  // namespace analytics

namespace ct = core_model::types;
namespace an = analytics;

namespace {

// Rank of the letters competing for one bin; the highest stays. A bin that receives T, C and then
// A ends as 'C'. '.' falls to 0, so any event letter replaces it.
int letter_priority(char c) {
  switch (c) {
    case 'C': return 8;
    case 'I': return 7;
    case 'Q': return 6;
    case 'U': return 5;
    case 'E': return 4;
    case 'T': return 3;
    case 'A': return 2;
    case 'S': return 1;
    default: return 0;
  }
}

// Stops at 65535 instead of wrapping to 0. The session totals are counted separately and do not
// have this limit, so they may exceed the sum over the bins.
void bump(uint16_t& c) {
  if (c < 65535) ++c;
}

// An event that may become a pin, gathered in event order while the bins are filled. `turn` is the
// number of the user message; an interruption carries the number of the message before it.
struct Candidate {
  std::string moment_kind, letter, label_source, quote, event_id;
  uint64_t turn = 0, bin = 0;
  bool queued = false;
};

// Adds a pin unless six exist or the event already has one. The first caption given to an event
// therefore stays, which makes the order of the calls the order of importance: a last message
// already pinned as the first correction gets no closing pin.
void push_strip_pin(std::vector<an::StripMomentPin>& pins, const Candidate& c, std::string_view caption) {
  if (pins.size() >= 6) return;
  for (const auto& p : pins)
    if (p.event_id && *p.event_id == c.event_id) return;
  an::StripMomentPin p;
  p.msg_index = c.turn;
  p.bin = c.bin;
  p.moment_kind = c.moment_kind;
  p.kind = c.letter;
  p.is_queued = c.queued;
  p.label = std::string(caption);
  p.quote = c.quote;
  p.label_source = c.label_source;
  p.event_id = c.event_id;
  pins.push_back(std::move(p));
}

// Figures of one session for the pair choice.
struct PickFigures {
  // `friction` counts interruptions, plus corrections in label mode; `rate` is friction per ten
  // messages and `share` the queued part of the messages. Both stay 0 for a session without
  // messages.
  int64_t msgs = 0, queued = 0, friction = 0;
  double rate = 0, share = 0;
};

// Takes the counts from `stats` when the session is in it, otherwise from the session record. With
// 8 typed and 2 queued messages, 1 interruption and 2 corrections, label mode gives friction 3,
// rate 3.0 and share 0.2; without it friction is 1 and the rate 1.0.
PickFigures figures_of(const ct::SessionRecord& s, const an::SessionStatsMap& stats, bool label_mode) {
  PickFigures f;
  if (auto it = stats.find(s.session_id); it != stats.end()) {
    f.msgs = it->second.typed + it->second.queued;
    f.queued = it->second.queued;
    f.friction = it->second.intr + (label_mode ? it->second.corr : 0);
  } else {
    f.msgs = s.turn_count + s.queued_count;
    f.queued = s.queued_count;
    f.friction = s.user_interrupt_count + (label_mode ? s.user_correction_count : 0);
  }
  if (f.msgs > 0) {
    f.rate = static_cast<double>(f.friction) / static_cast<double>(f.msgs) * 10.0;
    f.share = static_cast<double>(f.queued) / static_cast<double>(f.msgs);
  }
  return f;
}

// Total order of doubles (-0 before +0), as a three-way compare.
int cmp_total(double a, double b) {
  // `==` holds between -0 and +0, so the sign has to be compared before the ordinary comparison.
  if (std::signbit(a) != std::signbit(b) && a == b) return std::signbit(a) ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

// Builds the strip in one pass over the events, which fills bins, letters, totals and pin
// candidates together; the pins are then chosen from the candidates. Only a failed event read is
// returned as an error.
StoreResult<an::SessionStrip> Store::build_session_strip(const ct::SessionRecord& session,
                                                         std::string_view quality_class,
                                                         std::string_view quality_label) {
  QM_ASSIGN_OR_RETURN(auto events, get_session_events(session.session_id, std::nullopt, 50'000, 0));
  zivid::ClassifierContext ctx;
  // A failed load is tolerated: the label map stays empty and the strip is still built.
  if (auto labels = load_all_message_labels()) ctx.labels = std::move(*labels);
  ctx.rules = load_auto_prompt_rules();

  an::SessionStrip s;
  s.session_id = session.session_id;
  s.agent_id = session.agent_id;
  const auto folder = tasks::text::derive_task_folder(session);
  s.task_id = folder.folder_id;
  s.quality_class = std::string(quality_class);
  s.quality_label = std::string(quality_label);
  // Cleaning can leave nothing, for example when the goal is only an attachment placeholder, hence
  // the fallback title.
  s.title = tasks::text::clean_display_text(session.clean_goal, 56);
  if (s.title.empty()) s.title = "未命名会话";
  s.display_dir = folder.folder_path ? an::shorten_home_path(*folder.folder_path) : std::string("(无目录)");
  s.start_ms = session.started_at_ms;
  s.end_ms = session.ended_at_ms;
  s.start_label = an::format_local_md_hm(session.started_at_ms);
  s.end_label = an::format_local_md_hm(session.ended_at_ms);
  // Wall-clock span when both ends are usable, otherwise the active time. 5,400,000 ms between
  // start and end gives 1.5 hours.
  const double span = session.started_at_ms > 0 && session.started_at_ms < session.ended_at_ms
                          ? static_cast<double>(session.ended_at_ms - session.started_at_ms) / 3'600'000.0
                          : static_cast<double>(session.active_duration_secs) / 3600.0;
  s.span_hours = an::round_to(span, 1);
  s.bins.resize(an::kStripBins);
  std::string letters(an::kStripBins, '.');

  // Holds one entry per event, so it shares the index `i` with `events`; the last entry is the
  // whole active time.
  const auto positions = zivid::cumulative_active_ms(events);
  // At least 1, so that the division below is defined for a session without active time.
  const int64_t total = std::max<int64_t>(positions.empty() ? 1 : positions.back(), 1);
  const std::size_t n = events.size();
  std::vector<Candidate> cands;
  int64_t errors = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = events[i];
    // The bin follows active time, not the clock: an event at 300,000 of 1,200,000 ms gives 0.25 ×
    // 119 = 29.75, so bin 30. When the total is only 1 ms the events are spread by index instead;
    // the second of three gets 119 / 2 = 59. A lone event is handled first because n - 1 would be
    // 0. Indexes reach 119, so `kStripBins` must be at least 120.
    uint64_t bin = 0;
    if (n == 1) bin = 0;
    else if (total > 1)
      bin = static_cast<uint64_t>(std::clamp<double>(
          std::round(static_cast<double>(positions[i]) / static_cast<double>(total) * 119.0), 0.0, 119.0));
    else bin = i * 119 / (n - 1);
    auto& b = s.bins[bin];
    char letter = 'S';
    // Advances `ctx.user_turns` on a real user message, so it must run exactly once per event and
    // in event order; a second call would shift all later turn numbers.
    const auto v = zivid::classify_user_event(ctx, e);
    if (v.cls == zivid::UserEventClass::turn) {
      // The opening message keeps "keyword"; from the second turn on, a stored label for the event
      // supplies its own source.
      std::string source = "keyword";
      if (v.turn_number >= 2)
        if (auto it = ctx.labels.find(e.event_id); it != ctx.labels.end()) source = it->second.second;
      bump(v.queued ? b.queued : b.typed);
      ++(v.queued ? s.queued_msgs : s.typed_msgs);
      // The comma keeps both increments under the one `if`.
      if (v.correction) bump(b.corr), ++s.corr_count;
      // A queued correction shows as 'C' but still counts as queued, and its candidate keeps the
      // queued flag.
      letter = v.correction ? 'C' : v.queued ? 'Q' : 'U';
      auto quote = tasks::text::clean_display_text(e.short_summary, 160);
      // A message whose text cleans to nothing is counted but can never be pinned.
      if (!quote.empty())
        cands.push_back({v.turn_number == 1 ? "first" : v.correction ? "correction" : "turn", std::string(1, letter),
                         source, std::move(quote), e.event_id, static_cast<uint64_t>(v.turn_number), bin, v.queued});
    } else if (v.cls == zivid::UserEventClass::interruption) {
      bump(b.intr);
      ++s.intr_count;
      letter = 'I';
      // An interruption before any user message is given turn 1.
      cands.push_back({"interrupt", "I", "keyword", "按 Esc 打断了 Agent", e.event_id,
                       static_cast<uint64_t>(std::max<int64_t>(ctx.user_turns, 1)), bin, false});
    } else {
      switch (e.kind) {
        case ct::EventKind::assistant: b.busy = true, letter = 'A'; break;
        case ct::EventKind::tool_call: b.busy = true, ++s.tool_calls, letter = 'T'; break;
        // Results mark the bin busy but do not raise `tool_calls`, so a call and its result count
        // once.
        case ct::EventKind::tool_result:
        case ct::EventKind::error:
          b.busy = true;
          // An error event counts as an error even when its `is_error` flag is not set.
          if (e.is_error || e.kind == ct::EventKind::error) ++errors, letter = 'E';
          else letter = 'T';
          break;
        default: letter = 'S';
      }
    }
    if (letter_priority(letter) > letter_priority(letters[bin])) letters[bin] = letter;
  }
  s.human_msgs = s.typed_msgs + s.queued_msgs;
  // The event read stops at 50,000, so the count made here can fall short of the stored one; the
  // larger is shown.
  s.tool_errors = std::max(session.tool_error_count, errors);
  s.strip = std::move(letters);

  // Pins.
  auto first_of = [&](auto pred, std::size_t from = 0) -> std::optional<std::size_t> {
    for (std::size_t i = from; i < cands.size(); ++i)
      if (pred(cands[i])) return i;
    return std::nullopt;
  };
  // Lets the search for a queued message pass over those already pinned and go on to the next,
  // where `push_strip_pin` would just drop the duplicate.
  auto pinned = [&](const std::string& id) {
    return std::any_of(s.pins.begin(), s.pins.end(), [&](const auto& p) { return p.event_id && *p.event_id == id; });
  };
  if (auto i = first_of([](const Candidate& c) { return c.moment_kind == "first"; })) push_strip_pin(s.pins, cands[*i], "开场");
  // An opening message that is a correction has the kind "first" and is not found here.
  if (auto i = first_of([](const Candidate& c) { return c.moment_kind == "correction"; })) {
    push_strip_pin(s.pins, cands[*i], "首次纠偏");
    if (auto j = first_of([](const Candidate& c) { return c.moment_kind == "correction"; }, *i + 1))
      push_strip_pin(s.pins, cands[*j], "中途纠偏");
  }
  if (auto i = first_of([](const Candidate& c) { return c.moment_kind == "interrupt"; }))
    push_strip_pin(s.pins, cands[*i], "打断（Esc）");
  if (auto i = first_of([&](const Candidate& c) { return c.queued && !pinned(c.event_id); }))
    push_strip_pin(s.pins, cands[*i], "中途插话");
  // Walks back to the last message after the opening one and tries only that. The `break` also
  // applies when the pin was refused as a duplicate, so no earlier message is captioned as the
  // ending.
  for (std::size_t k = cands.size(); k-- > 0;) {
    const auto& c = cands[k];
    if (c.moment_kind == "interrupt" || c.turn <= 1) continue;
    push_strip_pin(s.pins, c, c.letter == "C" ? "最后一句，仍在纠偏" : "收口");
    break;
  }
  // Pins were added by importance; this puts them in strip order. An interruption shares its turn
  // number with the message before it, and such ties keep the order of adding.
  std::stable_sort(s.pins.begin(), s.pins.end(), [](const auto& a, const auto& b) {
    return a.bin != b.bin ? a.bin < b.bin : a.msg_index < b.msg_index;
  });
  if (s.pins.size() > 6) s.pins.resize(6);
  return s;
}

// Looks for a pair within one agent at a time: the roughest session with at least `bad_min`
// messages and some friction, then the smoothest other one with at least `good_min`. The first
// agent with an acceptable pair decides; an empty result is a success meaning that no agent had
// one.
StoreResult<std::optional<an::ContrastReview>> Store::pick_contrast_review_pair_with_thresholds(
    std::span<const ct::SessionRecord> sessions, const an::SessionStatsMap& stats, std::string_view title,
    int64_t bad_min, int64_t good_min) {
  bool label_mode = false;
  if (!sessions.empty() && !stats.empty()) {
    // Corrections count as friction only when at least half of the messages are labelled: 20 of 40
    // is enough, 19 is not. Sessions missing from `stats` enter neither sum.
    int64_t m = 0, l = 0;
    for (const auto& s : sessions)
      if (auto it = stats.find(s.session_id); it != stats.end())
        m += it->second.typed + it->second.queued, l += it->second.labelled;
    label_mode = m > 0 && 2 * l >= m;
  }
  // These three are tried first, in this order, then the remaining agents as they first appear in
  // `sessions`.
  std::vector<std::string> agents = {"claude-code", "codex", "antigravity"};
  for (const auto& s : sessions)
    if (std::find(agents.begin(), agents.end(), s.agent_id) == agents.end()) agents.push_back(s.agent_id);
  for (const auto& agent : agents) {
    std::vector<std::pair<const ct::SessionRecord*, PickFigures>> cands;
    for (const auto& s : sessions)
      if (s.agent_id == agent) cands.emplace_back(&s, figures_of(s, stats, label_mode));
    std::optional<std::size_t> bad;
    for (std::size_t i = 0; i < cands.size(); ++i) {
      const auto& f = cands[i].second;
      if (f.msgs < bad_min || f.friction <= 0) continue;
      if (!bad) {
        bad = i;
        continue;
      }
      // Higher rate wins, then higher queued share, then more messages; on a full tie the later
      // session is taken.
      const auto& b = cands[*bad].second;
      int c = cmp_total(f.rate, b.rate);
      if (c == 0) c = cmp_total(f.share, b.share);
      if (c == 0) c = f.msgs < b.msgs ? -1 : f.msgs > b.msgs ? 1 : 0;
      if (c >= 0) bad = i;
    }
    if (!bad) continue;
    std::optional<std::size_t> good;
    for (std::size_t i = 0; i < cands.size(); ++i) {
      // The id is compared as well as the index, so a session listed twice is not paired with
      // itself.
      if (i == *bad || cands[i].first->session_id == cands[*bad].first->session_id) continue;
      const auto& f = cands[i].second;
      if (f.msgs < good_min) continue;
      if (!good) {
        good = i;
        continue;
      }
      // Mirror of the choice above, with lower rate and lower share winning, but more messages are
      // again preferred. On a full tie the earlier session stays.
      const auto& g = cands[*good].second;
      int c = cmp_total(f.rate, g.rate);
      if (c == 0) c = cmp_total(f.share, g.share);
      if (c == 0) c = f.msgs > g.msgs ? -1 : f.msgs < g.msgs ? 1 : 0;
      if (c < 0) good = i;
    }
    if (!good) continue;
    const auto& bf = cands[*bad].second;
    const auto& gf = cands[*good].second;
    // Rejected only when the good session is lower in neither count nor rate. Friction 3 in 10
    // messages against 4 in 20 passes, since the rate falls from 3.0 to 2.0.
    if (gf.friction >= bf.friction && gf.rate >= bf.rate) continue;
    QM_ASSIGN_OR_RETURN(auto review, build_contrast_review(*cands[*bad].first, *cands[*good].first, title));
    return std::optional<an::ContrastReview>(std::move(review));
  }
  return std::optional<an::ContrastReview>();
}

// The caller fixes the roles, and no friction is compared. An unknown id gives an empty result,
// while a failed lookup gives an error.
StoreResult<std::optional<an::ContrastReview>> Store::build_contrast_review_for_ids(std::string_view bad_id,
                                                                                    std::string_view good_id,
                                                                                    std::string_view title) {
  QM_ASSIGN_OR_RETURN(auto bad, get_session(bad_id));
  QM_ASSIGN_OR_RETURN(auto good, get_session(good_id));
  if (!bad || !good) return std::optional<an::ContrastReview>();
  QM_ASSIGN_OR_RETURN(auto review, build_contrast_review(*bad, *good, title));
  return std::optional<an::ContrastReview>(std::move(review));
}

StoreResult<an::ContrastReview> Store::build_contrast_review(const ct::SessionRecord& bad,
                                                             const ct::SessionRecord& good, std::string_view title) {
  an::ContrastReview r;
  QM_ASSIGN_OR_RETURN(r.bad, build_session_strip(bad, "bad", "坎坷"));
  QM_ASSIGN_OR_RETURN(r.good, build_session_strip(good, "good", "较顺"));
  r.headline = "一条坎坷，一条较顺：差在哪里？";
  // The 20 minutes in this text repeat the idle cap `zivid::kIdleCapMs` (1'200'000 ms); the two
  // must change together.
  constexpr std::string_view kTail = "（超过 20 分钟的空闲已折叠），竖条越高代表纠偏或打断越密集。";
  const bool same = bad.agent_id == good.agent_id;
  // Used only when both sessions have the same agent, so the label of either one would do.
  const std::string label(home::agent_display_label(bad.agent_id));
  if (same && !title.empty()) r.subtitle = fmt::format("「{}」里的两条 {} 会话对照{}", title, label, kTail);
  else if (same) r.subtitle = fmt::format("近期两条 {} 会话对照{}", label, kTail);
  else if (!title.empty()) r.subtitle = fmt::format("「{}」里的两条近期会话对照{}", title, kTail);
  else r.subtitle = fmt::format("近期两条顺畅度差异明显的会话对照{}", kTail);
  r.caveat = "这是一对真实样本的事实对照，两件事本身难度可能不同；这里给的是供你判断的观察线索，不是绝对结论。";
  return r;
}

}  // namespace core_store
