/*
 * Holds small rules for task analytics: yes/no checks on one session record, gathered with their
 * display labels in a table, day distances from a reference date, overlap between task cards and a
 * set of session ids, and the conversion of events into short redacted samples. The functions keep
 * no state of their own. The sample builder shares a set of taken event ids with its caller, so
 * the order of calls decides which role an event gets.
 */
#include "core_store/tasks/routines.hpp"
#include "core_store/analytics/helpers.hpp"

#include <charconv>

#include "core_model/redact.hpp"
#include "core_model/unicode.hpp"
#include "core_store/tasks/quote_rules.hpp"
#include "core_store/tasks/text.hpp"

namespace core_store::tasks::store {

namespace ct = core_model::types;

namespace {

constexpr std::size_t kSampleTextMax = 220;

// "YYYY-MM-DD" (a year may carry a sign or more digits) read back strictly.
std::optional<analytics::CalendarDay> parse_ymd(std::string_view s) {
  // Dashes are searched from the right so that a leading minus stays with the year: "-0044-03-15"
  // splits at indexes 8 and 5 into -0044, 03 and 15.
  const auto dash2 = s.rfind('-');
  if (dash2 == std::string_view::npos || dash2 == 0) return std::nullopt;
  const auto dash1 = s.rfind('-', dash2 - 1);
  if (dash1 == std::string_view::npos || dash1 == 0) return std::nullopt;
  int year = 0;
  unsigned month = 0, day = 0;
  const auto num = [](std::string_view t, auto& out) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // Requiring the parse to end at the last character rejects trailing text such as "15x".
    return ec == std::errc() && p == t.data() + t.size() && !t.empty();
  };
  if (!num(s.substr(0, dash1), year) || !num(s.substr(dash1 + 1, dash2 - dash1 - 1), month) ||
      !num(s.substr(dash2 + 1), day))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return analytics::CalendarDay{year, month, day};
}

// The map goes unused here; it is in the signature so that every predicate fits the same table.
bool goal_names_file(const ct::SessionRecord& s, const ReadFirstMap&) {
  return text::mentions_file_path_or_code(s.clean_goal);
}
bool no_interruptions(const ct::SessionRecord& s, const ReadFirstMap&) { return s.user_interrupt_count == 0; }
bool done_within_four_turns(const ct::SessionRecord& s, const ReadFirstMap&) { return s.turn_count < 5; }
bool no_agent_errors(const ct::SessionRecord& s, const ReadFirstMap&) { return s.agent_error_count == 0; }
bool no_tool_errors(const ct::SessionRecord& s, const ReadFirstMap&) { return s.tool_error_count == 0; }
bool read_before_acting(const ct::SessionRecord& s, const ReadFirstMap& m) {
  auto it = m.find(s.session_id);
  // A session absent from the map counts as not having read first.
  return it != m.end() && it->second;
}

}  // namespace

const std::array<FeaturePredicate, 6> kFeaturePredicates{{
    {"首条带文件路径", goal_names_file},
    {"全程无中途打断", no_interruptions},
    {"4 轮内完成收口", done_within_four_turns},
    {"Agent 自身零报错", no_agent_errors},
    {"工具/环境零报错", no_tool_errors},
    {"首次动手前先只读检查", read_before_acting},
}};

std::optional<int64_t> local_day_offset(const analytics::CalendarDay& reference, int64_t ms) {
  const auto day = parse_ymd(analytics::format_local_ymd(ms));
  if (!day) return std::nullopt;
  // Positive for days before the reference: reference 2024-03-02 and a timestamp on 2024-02-29
  // give 2.
  return core_store::analytics::days_from_civil(reference.year, reference.month, reference.day) -
         core_store::analytics::days_from_civil(day->year, day->month, day->day);
}

std::pair<std::string, std::size_t> best_matching_ai_card(std::span<const AiTaskCardRecord> cards,
                                                          const SessionKeySet& sessions) {
  // With no cards the result stays an empty id and a count of 0.
  std::pair<std::string, std::size_t> best;
  bool first = true;
  for (const auto& card : cards) {
    std::size_t n = 0;
    for (const auto& id : card.session_ids) n += sessions.count(id);
    if (first || n >= best.second) best = {card.card_id, n};
    first = false;
  }
  return best;
}

// The card is taken by value, so its ids can be moved into the set without touching the caller's
// card.
SessionKeySet card_session_ids(AiTaskCardRecord card) {
  return SessionKeySet(std::make_move_iterator(card.session_ids.begin()),
                       std::make_move_iterator(card.session_ids.end()));
}

void push_turning_event_sample(SessionKeySet& taken, std::vector<EvidenceEventSample>& samples,
                               const ct::EventCore& event, std::string_view role_hint) {
  // The id is claimed before the text is checked, so an event whose redacted text is blank adds no
  // sample and still cannot return under a later hint.
  if (!taken.insert(event.event_id).second) return;
  // Redaction runs on the full summary, before clamping, so a cut cannot split a sensitive value
  // and hide it from the redactor.
  std::string redacted = core_model::redact::redact_text(event.short_summary).redacted;
  if (core_model::unicode::trim(redacted).empty()) return;
  samples.push_back(EvidenceEventSample{event.event_id, event.seq, std::string(ct::to_string(event.kind)),
                                        event.tool_name, event.is_error, std::string(role_hint),
                                        text::clamp_chars(redacted, kSampleTextMax)});
}

}  // namespace core_store::tasks::store
