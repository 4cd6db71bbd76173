// Small helpers of the analytics, strip, trace and board views: local calendar
// texts of a time, local midnight of a day, the active duration of a session,
// display forms of paths, agent badges, short ids of UUID-named folders and
// numbers with units.
//
// Local time is the C library's local zone (TZ, then /etc/localtime) with
// its daylight-saving rules; after changing TZ call tzset() before relying on
// the new zone. None of these fails. Any thread; no shared mutable state of
// our own (the C library guards its zone data).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core_model/calendar.hpp"
#include "core_model/types.hpp"

namespace core_store::analytics {

// The calendar kernel, named where the views use it.
using core_model::calendar::CalendarDay;
using core_model::calendar::days_from_civil;

// Local "YYYY-MM-DD" of the instant `ms` (milliseconds since the epoch);
// empty when the instant lies outside the representable dates (about
// ±262,000 years).
std::string format_local_ymd(int64_t ms);
// Local "MM-DD" of `ms`; empty outside the representable dates.
std::string format_local_md(int64_t ms);
// Local "MM-DD HH:MM" of `ms`; empty outside the representable dates.
std::string format_local_md_hm(int64_t ms);
// The local zone's UTC offset at `ms` as "+HH:MM" / "-HH:MM"; "+00:00"
// outside the representable dates.
std::string format_local_offset(int64_t ms);

// The first instant of local date `day`: its 00:00 (the earlier one when the
// clocks went back across midnight), or the clock jump when midnight was skipped.
int64_t local_midnight_ms(const CalendarDay& day);

// Active seconds of a session from its events' times, in any order: gaps
// between neighbouring positive `ts_ms` values count in full up to 120 s, gaps
// of 120–180 s count 120 s, longer gaps (the user was away) and zero gaps
// nothing; the total in ms is cut to whole seconds.
int64_t compute_active_duration_secs(std::span<const core_model::types::EventCore> events);

// `path` with the home folder ($HOME without trailing '/') written as "~";
// only a whole leading folder is replaced (the path equals it or goes on with
// '/'). Unchanged when HOME is unset, empty or not valid UTF-8.
std::string shorten_home_path(std::string_view path);

// Two-letter code of an agent id ("CC", "CX", …); "AI" for any other agent.
std::string agent_short_badge(std::string_view agent_id);

// First 8 characters, lower-cased, of the first path component that is a
// hyphenated 36-character UUID (hex digits of either case); none when no
// component is.
std::optional<std::string> uuid_dir_short_id(std::string_view path);

// `value` with exactly `decimals` decimals followed by `unit`; with 0 decimals
// rounded half away from zero to an integer (NaN gives 0, values past the
// i64 range its limits).
std::string format_metric_value(uint8_t decimals, std::string_view unit, double value);

}  // namespace core_store::analytics
