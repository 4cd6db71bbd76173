// Real agent logs moved in time for tests: a JSON-lines log copied with its
// top-level "timestamp" and "created_at" texts shifted so that the latest one
// falls on a chosen moment, and the copy's modification time set to it. The
// live monitor judges sessions by their age, so a recorded log only counts
// once it looks recent. Header-only; any thread.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace core_model::testing {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of epoch milliseconds.
inline std::string rfc3339_ms(int64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char day[40];
  std::strftime(day, sizeof day, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", day, static_cast<int>(ms % 1000));
  return out;
}

// Epoch milliseconds of "YYYY-MM-DDTHH:MM:SS[.fff]Z"; 0 for anything else.
inline int64_t parse_utc_ms(std::string_view text) {
  struct tm tm {};
  int ms = 0;
  const std::string s(text);
  int n = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &n) != 6)
    return 0;
  if (s.size() > static_cast<std::size_t>(n) && s[n] == '.') {
    int digits = 0;
    for (std::size_t i = n + 1; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits)
      if (digits < 3) ms = ms * 10 + (s[i] - '0');
    for (; digits < 3; ++digits) ms *= 10;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

// Sets the modification time of `p` to epoch milliseconds `ms`.
inline void set_mtime_ms(const std::filesystem::path& p, int64_t ms) {
  using namespace std::chrono;
  const auto sys = system_clock::time_point(milliseconds(ms));
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::from_sys(
                                          time_point_cast<system_clock::duration>(sys)));
}

// Copies `src` to `dst` (folders created) with its times moved so that the
// latest becomes `last_ms`; the copy's modification time is `last_ms`.
inline void copy_moved_log(const std::filesystem::path& src, const std::filesystem::path& dst, int64_t last_ms) {
  using Json = nlohmann::ordered_json;
  constexpr const char* KEYS[] = {"timestamp", "created_at"};
  std::ifstream in(src, std::ios::binary);
  std::vector<Json> lines;
  int64_t latest = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Json j = Json::parse(line);
    for (auto key : KEYS)
      if (j.is_object() && j.contains(key) && j[key].is_string())
        latest = std::max(latest, parse_utc_ms(j[key].get<std::string>()));
    lines.push_back(std::move(j));
  }
  const int64_t delta = last_ms - latest;
  std::string out;
  for (auto& j : lines) {
    for (auto key : KEYS)
      if (j.is_object() && j.contains(key) && j[key].is_string())
        if (const int64_t t = parse_utc_ms(j[key].get<std::string>()); t != 0) j[key] = rfc3339_ms(t + delta);
    out += j.dump();
    out += '\n';
  }
  std::filesystem::create_directories(dst.parent_path());
  {
    std::ofstream f(dst, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
  }
  set_mtime_ms(dst, last_ms);
}

}  // namespace core_model::testing
