// The session trace: one walk over a session's events in ordering-key order.
#include "core_store/zivid/trace.hpp"

#include <algorithm>
#include <cstdlib>

#include <sqlite3.h>

#include "core_model/home.hpp"
#include "core_model/redact.hpp"
#include "core_model/unicode.hpp"
#include "core_model/try.hpp"
#include "core_store/analytics/helpers.hpp"
#include "core_store/db/store.hpp"
#include "core_store/tasks/quote_rules.hpp"
#include "core_store/tasks/text.hpp"

namespace core_store::zivid {

namespace ct = core_model::types;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kAskTextMax = 240;
constexpr std::size_t kSayItemMax = 160;
constexpr std::size_t kToolItemMax = 90;
// The ending is found by comparing texts for equality, so this limit has to agree with the one
// used to cut the ending text passed in.
constexpr std::size_t kEndingMatchMax = 140;
constexpr std::size_t kMaxTools = 3;

ordered_json opt_message(const std::optional<ZividMessage>& m) { return m ? to_json(*m) : ordered_json(nullptr); }

ordered_json list_json(const auto& items) {
  ordered_json out = ordered_json::array();
  for (const auto& i : items) out.push_back(to_json(i));
  return out;
}

ZividMessage message_of(const ct::EventCore& e, int64_t row, std::string kind) {
  return ZividMessage{e.event_id, row, e.ts_ms, tasks::text::clean_display_text(e.short_summary, kAskTextMax),
                      std::move(kind)};
}

// An unknown home folder becomes an empty string, which tool_item_text takes as nothing to
// shorten.
std::string home_folder() {
  auto home = core_model::home::home_folder();
  return home ? home->string() : std::string();
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern would match at the same position forever, because pos would not advance.
  if (from.empty()) return s;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// The walk's state for the turn being filled.
struct Walk {
  // A view only: the caller's events have to outlive the walk.
  std::span<const ct::EventCore> events;
  // Active milliseconds up to each event, indexed like events.
  std::vector<int64_t> active;
  // One more than the total active time, so that the last event still falls inside the final
  // slice.
  int64_t divisor = 1;
  std::string home;
  ClassCounters session{};
  // The last element is the turn being filled; earlier ones are finished.
  std::vector<ZividTurn> turns;
  std::vector<ZividBucket> overview;

  std::size_t slice(int64_t a) const {
    const int64_t v = std::max<int64_t>(a, 0);
    // The wide type keeps the product from overflowing. With a total of 5999 the divisor is 6000,
    // so 3000 lands in slice 60 and 5999 in slice 119.
    const auto s = static_cast<std::size_t>((static_cast<__int128>(v) * 120) / divisor);
    return std::min<std::size_t>(s, kOverviewSlices - 1);
  }

  // The returned reference is valid only until the next turn is opened, since the vector may then
  // move its elements.
  ZividTurn& open_turn(std::size_t r, std::optional<ZividMessage> ask) {
    ZividTurn t;
    t.ask = std::move(ask);
    t.from = t.to = active[r];
    const int64_t ts = events[r].ts_ms;
    // Zero stands for a start not known yet; step fills it in from the first later event with a
    // time.
    t.start_ms = t.end_ms = ts < 0 ? 0 : ts;
    t.first_row = static_cast<int64_t>(r);
    t.rows = 1;
    turns.push_back(std::move(t));
    return turns.back();
  }

  static void add_item(ZividTurn& t, ZividItem item) {
    // Once the list is full, further items are only counted in more, which keeps a long turn
    // bounded.
    if (t.items.size() < kMaxTurnItems && t.more == 0) t.items.push_back(std::move(item));
    else ++t.more;
  }

  static void attach(ZividTurn& t, std::size_t r, int64_t a, bool error) {
    // A result extends the latest tool item only. After a "say" item, or once items are being
    // dropped, the last kept item is not the call this result belongs to, so it is left alone.
    if (t.items.empty() || t.items.back().kind == "say" || t.more != 0) return;
    auto& last = t.items.back();
    last.to = a;
    // Rows are a span, not a count of calls: first_row 4 and r 9 give 6, including unrelated
    // events in between.
    last.rows = static_cast<int64_t>(r) - last.first_row + 1;
    if (error) ++last.errors;
  }

  // Has to be called once per event in ascending order, because the classifier numbers user turns
  // as it goes and each event is added to the latest turn.
  void step(ClassifierContext& ctx, std::size_t r) {
    const ct::EventCore& e = events[r];
    const int64_t a = active[r];
    const int64_t t = e.ts_ms;
    const UserEventVerdict v = classify_user_event(ctx, e);
    if (v.cls == UserEventClass::turn) {
      // The first prompt is "first" even when it was queued, and a correction takes precedence
      // over queued.
      const char* kind = v.turn_number == 1 ? "first" : v.correction ? "correction" : v.queued ? "queued" : "turn";
      open_turn(r, message_of(e, static_cast<int64_t>(r), kind));
      if (!overview.empty()) {
        auto& b = overview[slice(a)];
        ++b.said;
        if (v.correction) ++b.corrections;
      }
      return;
    }
    // Events ahead of the first prompt get a turn without an ask, which is removed at the end if
    // it gathers no items.
    if (turns.empty()) open_turn(r, std::nullopt);
    ZividTurn& turn = turns.back();
    // Done before the kind is looked at, so even events that add nothing else belong to the turn
    // and its rows stay contiguous.
    turn.rows = static_cast<int64_t>(r) - turn.first_row + 1;
    turn.to = a;
    // Events without a usable time leave the turn's clock unchanged.
    if (t > 0) {
      turn.end_ms = t;
      if (turn.start_ms == 0) turn.start_ms = t;
    }
    if (v.cls == UserEventClass::interruption) {
      // The turn stays open after an interruption; only the next real prompt starts a new one.
      turn.interrupted = true;
      return;
    }
    switch (e.kind) {
      case ct::EventKind::assistant: {
        std::string text = tasks::text::clean_display_text(e.short_summary, kAskTextMax);
        // Text that cleans to nothing adds no item and does not replace an earlier reply.
        if (text.empty()) return;
        ZividItem item;
        item.kind = "say";
        item.n = 1;
        item.from = item.to = a;
        item.first_row = static_cast<int64_t>(r);
        item.rows = 1;
        // The shorter copy is made first, since the full text is moved into the reply below.
        item.text = tasks::text::clamp_chars(text, kSayItemMax);
        item.event_id = e.event_id;
        add_item(turn, std::move(item));
        // Each message overwrites the last, so the turn ends with its latest reply, even if the
        // item itself was dropped for space.
        turn.reply = ZividMessage{e.event_id, static_cast<int64_t>(r), e.ts_ms, std::move(text), "say"};
        return;
      }
      case ct::EventKind::tool_call: {
        const std::string tool = e.tool_name.value_or("");
        const std::string_view cls = classify_tool(tool, e.short_summary);
        const std::size_t ci = class_index(cls);
        // Counting happens before any merging or dropping, so the totals for session, turn and
        // slice stay complete when the item list is full.
        ++session[ci];
        ++turn.counters[ci];
        ++overview[slice(a)].counters[ci];
        ++turn.calls;
        // Consecutive calls of one class share an item, and the results between them do not break
        // the run. Three reads, a message and another read give two read items with n 3 and n 1.
        // The text and event id stay those of the first call.
        if (!turn.items.empty() && turn.items.back().kind == cls && turn.more == 0) {
          auto& last = turn.items.back();
          ++last.n;
          last.to = a;
          last.rows = static_cast<int64_t>(r) - last.first_row + 1;
          // Lists at most three distinct tool names, while n keeps counting every call.
          if (last.tools.size() < kMaxTools && std::find(last.tools.begin(), last.tools.end(), tool) == last.tools.end())
            last.tools.push_back(tool);
          return;
        }
        ZividItem item;
        item.kind = std::string(cls);
        item.n = 1;
        item.from = item.to = a;
        item.first_row = static_cast<int64_t>(r);
        item.rows = 1;
        item.tools.push_back(tool);
        item.text = tool_item_text(tool, e.short_summary, home);
        item.event_id = e.event_id;
        add_item(turn, std::move(item));
        return;
      }
      case ct::EventKind::error:
      case ct::EventKind::tool_result:
        if (e.kind == ct::EventKind::error || e.is_error) {
          // The turn and the slice record the error even when attach finds no item to put it on.
          ++turn.errors;
          ++overview[slice(a)].errors;
          attach(turn, r, a, true);
        } else {
          attach(turn, r, a, false);
        }
        return;
      default: return;
    }
  }
};

}  // namespace

ordered_json to_json(const ZividMessage& v) {
  return {{"event_id", v.event_id}, {"row", v.row}, {"ts_ms", v.ts_ms}, {"text", v.text}, {"kind", v.kind}};
}

ordered_json to_json(const ZividItem& v) {
  return {{"kind", v.kind}, {"n", v.n},           {"errors", v.errors}, {"from", v.from},
          {"to", v.to},     {"first_row", v.first_row}, {"rows", v.rows}, {"tools", v.tools},
          {"text", v.text}, {"event_id", v.event_id}};
}

ordered_json to_json(const ZividTurn& v) {
  ordered_json j;
  j["ask"] = opt_message(v.ask);
  j["from"] = v.from;
  j["to"] = v.to;
  j["start_ms"] = v.start_ms;
  j["end_ms"] = v.end_ms;
  j["active_secs"] = v.active_secs;
  j["first_row"] = v.first_row;
  j["rows"] = v.rows;
  j["items"] = list_json(v.items);
  j["more"] = v.more;
  j["calls"] = v.calls;
  j["kinds"] = list_json(v.kinds);
  j["errors"] = v.errors;
  j["interrupted"] = v.interrupted;
  j["reply"] = opt_message(v.reply);
  return j;
}

ordered_json to_json(const ZividBucket& v) {
  return {{"kind", v.kind}, {"n", v.n}, {"errors", v.errors}, {"said", v.said}, {"corrections", v.corrections}};
}

ordered_json to_json(const SessionZivid& v) {
  ordered_json j;
  j["dir"] = v.dir;
  j["ending"] = opt_message(v.ending);
  j["rows"] = v.rows;
  j["active_ms"] = v.active_ms;
  j["idle_cap_min"] = v.idle_cap_min;
  j["kinds"] = list_json(v.kinds);
  j["turns"] = list_json(v.turns);
  j["focus_row"] = v.focus_row ? ordered_json(*v.focus_row) : ordered_json(nullptr);
  j["overview"] = list_json(v.overview);
  return j;
}

// Depends on the context's running count, so events have to arrive in session order. Only real
// prompts advance the count.
UserEventVerdict classify_user_event(ClassifierContext& ctx, const ct::EventCore& e) {
  namespace sg = core_model::signals;
  UserEventVerdict v;
  if (e.kind == ct::EventKind::user) {
    // Injected text keeps the default class and takes no turn number, so it cannot become the
    // "first" prompt.
    if (e.user_origin == "injected" || ctx.rules.is_injected_user_text(e.short_summary)) return v;
    v.cls = UserEventClass::turn;
    v.turn_number = ++ctx.user_turns;
    v.queued = e.user_origin == "queued" || e.tool_name == "queued";
    // The first prompt has nothing before it to correct.
    if (v.turn_number >= 2) {
      // A stored label outranks the text test both ways: any label other than "correction" also
      // stops a prompt that reads like one from being marked.
      auto it = ctx.labels.empty() ? ctx.labels.end() : ctx.labels.find(e.event_id);
      v.correction =
          it != ctx.labels.end() ? it->second.first == "correction" : sg::is_user_correction_text(e.short_summary);
    }
    return v;
  }
  if (e.kind == ct::EventKind::system && sg::is_user_interrupt_text(e.short_summary)) v.cls = UserEventClass::interruption;
  return v;
}

// Builds a time axis with long pauses cut to the idle cap. Times 10000, 13000, 13000, 0 and 14000
// give 0, 3000, 4000, 5000 and 6000: an event whose time is missing, repeated or earlier adds one
// second, so neighbours do not share a point. Events before the first usable time stay at 0.
std::vector<int64_t> cumulative_active_ms(std::span<const ct::EventCore> events) {
  std::vector<int64_t> out;
  out.reserve(events.size());
  int64_t total = 0;
  std::optional<int64_t> last;
  for (const auto& e : events) {
    const int64_t t = e.ts_ms;
    if (t > 0 && last && *last < t) total += std::min<int64_t>(t - *last, kIdleCapMs);
    else if (last) total += 1000;
    out.push_back(total);
    // A missing time leaves the reference in place, so the next gap is measured from the last
    // event that had one.
    if (t > 0) last = t;
  }
  return out;
}

std::string tool_item_text(std::string_view tool_name, std::string_view short_summary, std::string_view home) {
  std::string_view s = short_summary;
  if (s.starts_with(tool_name)) s.remove_prefix(tool_name.size());
  constexpr std::string_view kWideColon = "\xEF\xBC\x9A";  // U+FF1A
  // Strips spaces and both colon forms in any mix; the wide colon takes three bytes, so it is
  // removed as a whole.
  for (;;) {
    if (s.starts_with(' ') || s.starts_with(':')) s.remove_prefix(1);
    else if (s.starts_with(kWideColon)) s.remove_prefix(kWideColon.size());
    else break;
  }
  std::string text(s);
  // A home of "/" is skipped, as it would turn every slash in the text into a tilde.
  if (home.size() > 1) text = replace_all(std::move(text), home, "~");
  // Redaction runs on the full text before it is shortened, because a secret cut in half might no
  // longer be recognised.
  return tasks::text::clamp_chars(core_model::redact::redact_text(text).redacted, kToolItemMax);
}

SessionZivid build_zivid_from_events(std::span<const ct::EventCore> events, std::optional<std::string_view> directory,
                                     ClassifierContext ctx, std::optional<std::string_view> ending_text,
                                     std::optional<std::string_view> focus_event_id) {
  Walk w;
  w.events = events;
  w.active = cumulative_active_ms(events);
  const int64_t total = w.active.empty() ? 0 : w.active.back();
  w.divisor = total < 1 ? 1 : total + 1;
  w.home = home_folder();
  // With no events the overview stays empty, and step, which indexes it, is not run.
  if (!events.empty()) w.overview.resize(kOverviewSlices);
  for (std::size_t r = 0; r < events.size(); ++r) w.step(ctx, r);

  SessionZivid out;
  // Every tool call leaves an item or joins one, so removing these turns loses no calls.
  std::erase_if(w.turns, [](const ZividTurn& t) { return !t.ask && t.items.empty(); });
  for (auto& t : w.turns) {
    t.kinds = kind_counts(t.counters);
    // Uses the turn's own slice of events, which is why first_row and rows must describe an
    // unbroken range.
    t.active_secs = analytics::compute_active_duration_secs(
        events.subspan(static_cast<std::size_t>(t.first_row), static_cast<std::size_t>(t.rows)));
  }
  out.turns = std::move(w.turns);
  out.kinds = kind_counts(w.session);
  for (auto& b : w.overview) {
    for (auto c : b.counters) b.n += c;
    // The slice takes its most frequent class as its kind, with ties going to the earlier class; a
    // slice without calls has an empty kind.
    const auto kc = kind_counts(b.counters);
    b.kind = kc.empty() ? "" : kc.front().kind;
  }
  out.overview = std::move(w.overview);
  out.dir = directory ? analytics::shorten_home_path(*directory) : std::string();
  if (ending_text) {
    // Searches from the end so that the latest of several equal messages wins. The condition tests
    // r before lowering it, which ends the unsigned countdown at zero and copes with no events.
    for (std::size_t r = events.size(); r-- > 0;) {
      const auto& e = events[r];
      if (e.kind == ct::EventKind::assistant &&
          tasks::text::clean_display_text(e.short_summary, kEndingMatchMax) == *ending_text) {
        out.ending = message_of(e, static_cast<int64_t>(r), "say");
        break;
      }
    }
  }
  if (focus_event_id) {
    for (std::size_t r = 0; r < events.size(); ++r) {
      if (events[r].event_id == *focus_event_id) {
        out.focus_row = static_cast<int64_t>(r);
        break;
      }
    }
  }
  out.rows = static_cast<int64_t>(events.size());
  out.active_ms = total;
  // A literal of its own: changing kIdleCapMs does not change the value reported here.
  out.idle_cap_min = 20;
  return out;
}

}  // namespace core_store::zivid

namespace core_store {

namespace ct = core_model::types;

StoreResult<zivid::SessionZivid> Store::build_session_zivid(const ct::SessionRecord& session,
                                                            std::optional<std::string_view> focus_event_id) {
  QM_ASSIGN_OR_RETURN(auto events, get_session_events(session.session_id, std::nullopt, zivid::kMaxTraceEvents, 0));
  zivid::ClassifierContext ctx;
  // Labels are optional: if they fail to load, the context has none and corrections are judged by
  // text alone. Failing to load the events or the ending stops the build.
  if (auto labels = load_all_message_labels()) ctx.labels = std::move(*labels);
  ctx.rules = load_auto_prompt_rules();
  QM_ASSIGN_OR_RETURN(auto ending, last_clean_assistant_summary(session.session_id));
  std::optional<std::string_view> ending_text;
  // This view and the directory's point into ending and session, which both live until the build
  // returns.
  if (ending) ending_text = *ending;
  std::optional<std::string_view> dir;
  if (session.directory) dir = *session.directory;
  return zivid::build_zivid_from_events(events, dir, std::move(ctx), ending_text, focus_event_id);
}

StoreResult<std::optional<std::string>> Store::last_clean_assistant_summary(std::string_view session_id) {
  // Ordered newest first; the trimmed-length test is Unicode-aware, so it is
  // applied here rather than in SQL, stopping after 8 qualifying summaries.
  QM_ASSIGN_OR_RETURN(
      auto st,
      conn_.cached(
          "SELECT short_summary FROM events_core WHERE session_id = ?1 AND kind IN ('assistant', 'agent_text') "
          "ORDER BY seq DESC"));
  QM_TRY(st->bind_all(session_id));
  std::vector<std::string> summaries;
  while (summaries.size() < 8) {
    QM_ASSIGN_OR_RETURN(auto row, st->step());
    if (!row) break;
    // Rows without text are passed over and do not use up one of the eight places.
    if (st->column_type(0) != SQLITE_TEXT) continue;
    const std::string_view s = st->column_text(0);
    // Length is counted in characters, not bytes, so a short Chinese summary is not let through
    // merely for its multi-byte encoding. The text is kept untrimmed.
    if (core_model::unicode::char_count(core_model::unicode::trim(s)) >= 8) summaries.emplace_back(s);
  }
  return *tasks::text::pick_clean_summary(summaries, true);
}

}  // namespace core_store
