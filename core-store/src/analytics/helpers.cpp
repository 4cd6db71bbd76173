#include "core_store/analytics/helpers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <tuple>
#include <vector>

#include "core_model/home.hpp"
#include "core_model/unicode.hpp"

namespace core_store::analytics {
namespace {

// The representable dates: years -262143 to 262142, as in common calendar
// libraries; instants outside give the fallback texts.
constexpr int64_t kMinSecs = days_from_civil(-262143, 1, 1) * 86400;
constexpr int64_t kMaxSecs = days_from_civil(262142, 12, 31) * 86400 + 86399;

int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Local broken-down time of `ms`, or none outside the representable dates.
std::optional<std::tm> local_tm(int64_t ms) {
  const int64_t secs = floor_div(ms, 1000);
  if (secs < kMinSecs || secs > kMaxSecs) return std::nullopt;
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

std::optional<long> local_offset_secs(int64_t secs) {
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm.tm_gmtoff;
}

template <class... Args>
std::string printf_text(const char* format, Args... args) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  return n > 0 ? std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1))
               : std::string();
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_uuid_component(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

struct AgentBadge {
  std::string_view agent_id;
  std::string_view code;
};
constexpr AgentBadge kAgentBadges[] = {
    {"claude-code", "CC"}, {"codex", "CX"}, {"antigravity", "AG"}, {"cursor", "CU"},
    {"opencode", "OC"},    {"grok", "GK"},  {"workbuddy", "WB"},
};
constexpr std::string_view kOtherAgentBadge = "AI";

// Gaps of active work: up to kFullGapMs counts in full, up to kAwayGapMs
// counts kFullGapMs, anything longer means the user was away.
constexpr int64_t kFullGapMs = 120'000;
constexpr int64_t kAwayGapMs = 180'000;

}  // namespace

std::string format_local_ymd(int64_t ms) {
  const auto tm = local_tm(ms);
  if (!tm) return std::string();
  return printf_text("%04d-%02d-%02d", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday);
}

std::string format_local_md(int64_t ms) {
  const auto tm = local_tm(ms);
  if (!tm) return std::string();
  return printf_text("%02d-%02d", tm->tm_mon + 1, tm->tm_mday);
}

std::string format_local_md_hm(int64_t ms) {
  const auto tm = local_tm(ms);
  if (!tm) return std::string();
  return printf_text("%02d-%02d %02d:%02d", tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min);
}

std::string format_local_offset(int64_t ms) {
  const auto tm = local_tm(ms);
  if (!tm) return "+00:00";
  const long off = tm->tm_gmtoff;
  const long mag = off < 0 ? -off : off;
  return printf_text("%c%02ld:%02ld", off < 0 ? '-' : '+', mag / 3600, (mag / 60) % 60);
}

int64_t local_midnight_ms(const CalendarDay& day) {
  const int64_t utc_midnight = days_from_civil(day.year, day.month, day.day) * 86400;
  // A local midnight t satisfies t = utc_midnight - offset(t), and zone
  // offsets stay within ±26 h: try every offset in force in that window.
  constexpr int64_t kWindow = 27 * 3600;
  std::vector<long> offsets;
  for (int64_t probe = utc_midnight - kWindow; probe <= utc_midnight + kWindow; probe += 1800) {
    if (probe < kMinSecs || probe > kMaxSecs) continue;
    const auto off = local_offset_secs(probe);
    if (off && std::find(offsets.begin(), offsets.end(), *off) == offsets.end()) offsets.push_back(*off);
  }
  std::optional<int64_t> earliest;
  for (long off : offsets) {
    const int64_t t = utc_midnight - off;
    const auto tm = local_tm(t * 1000);
    if (!tm || tm->tm_hour != 0 || tm->tm_min != 0 || tm->tm_sec != 0) continue;
    if (tm->tm_year + 1900 != day.year || static_cast<unsigned>(tm->tm_mon + 1) != day.month ||
        static_cast<unsigned>(tm->tm_mday) != day.day)
      continue;
    if (!earliest || t < *earliest) earliest = t;
  }
  if (earliest) return *earliest * 1000;
  // Midnight skipped by a clock jump: the day begins at the jump, the first
  // second whose local date is the day (a day skipped whole is empty: it
  // begins where the next one does). Dates only move forward over this
  // window here, so halving it finds that second.
  const auto reached = [&](int64_t secs) {
    const auto tm = local_tm(secs * 1000);
    if (!tm) return secs > utc_midnight;  // cannot happen inside the clamped window
    const CalendarDay at{tm->tm_year + 1900, static_cast<unsigned>(tm->tm_mon + 1),
                         static_cast<unsigned>(tm->tm_mday)};
    return std::tie(at.year, at.month, at.day) >= std::tie(day.year, day.month, day.day);
  };
  int64_t lo = std::max(utc_midnight - kWindow, kMinSecs), hi = std::min(utc_midnight + kWindow, kMaxSecs);
  if (reached(lo) || !reached(hi)) return utc_midnight * 1000;  // no zone does this; keep a stable answer
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    (reached(mid) ? hi : lo) = mid;
  }
  return hi * 1000;
}

int64_t compute_active_duration_secs(std::span<const core_model::types::EventCore> events) {
  std::vector<int64_t> times;
  times.reserve(events.size());
  for (const auto& e : events)
    if (e.ts_ms > 0) times.push_back(e.ts_ms);
  if (times.size() < 2) return 0;
  std::sort(times.begin(), times.end());
  int64_t total_ms = 0;
  for (std::size_t i = 1; i < times.size(); ++i) {
    const int64_t gap = times[i] - times[i - 1];
    if (gap > 0 && gap <= kAwayGapMs) total_ms += std::min(gap, kFullGapMs);
  }
  return total_ms / 1000;
}

std::string shorten_home_path(std::string_view path) {
  const auto found = core_model::home::home_folder();
  if (!found) return std::string(path);
  std::string_view home(found->native());
  while (home.ends_with('/')) home.remove_suffix(1);
  if (home.empty() || !path.starts_with(home)) return std::string(path);
  const std::string_view rest = path.substr(home.size());
  // "/Users/me2" is not inside "/Users/me".
  if (!rest.empty() && rest.front() != '/') return std::string(path);
  std::string out("~");
  out.append(rest);
  return out;
}

std::string agent_short_badge(std::string_view agent_id) {
  for (const auto& b : kAgentBadges)
    if (b.agent_id == agent_id) return std::string(b.code);
  return std::string(kOtherAgentBadge);
}

std::optional<std::string> uuid_dir_short_id(std::string_view path) {
  std::size_t a = 0;
  while (a <= path.size()) {
    std::size_t b = path.find('/', a);
    if (b == std::string_view::npos) b = path.size();
    const std::string_view part = path.substr(a, b - a);
    if (is_uuid_component(part)) {
      std::string out(part.substr(0, 8));
      for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return out;
    }
    a = b + 1;
  }
  return std::nullopt;
}

std::string format_metric_value(uint8_t decimals, std::string_view unit, double value) {
  std::string out;
  if (decimals > 0) {
    const int n = std::snprintf(nullptr, 0, "%.*f", int{decimals}, value);
    if (n > 0) {
      out.resize(static_cast<std::size_t>(n) + 1);
      std::snprintf(out.data(), out.size(), "%.*f", int{decimals}, value);
      out.resize(static_cast<std::size_t>(n));
    }
  } else {
    int64_t whole = 0;
    if (!std::isnan(value)) {
      const double r = std::round(value);  // half away from zero
      // 2^63 is exactly representable; anything at or past it saturates.
      if (r >= 9223372036854775808.0) whole = std::numeric_limits<int64_t>::max();
      else if (r < -9223372036854775808.0) whole = std::numeric_limits<int64_t>::min();
      else whole = static_cast<int64_t>(r);
    }
    out = std::to_string(whole);
  }
  out.append(unit);
  return out;
}

}  // namespace core_store::analytics
