/*
 * Turns the raw input of a review run into bounded parameters and decides whether an idle run is
 * due. No function keeps state: the caller reads the body, derives the parameters and, for an idle
 * trigger, passes the stored schedule and last-run text to the gate, whose days then replace the
 * requested ones.
 */
#include "routes/review/run.hpp"

#include "core_model/unicode.hpp"
#include "http/request.hpp"
#include "routes/body.hpp"

#include <algorithm>
#include <limits>

namespace quillmere_engine::routes::review {

std::optional<int64_t> parse_ms_meta(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return http::parse_signed(core_model::unicode::trim(*text));
}

RouteResult<ReviewRunBody> read_run_body(std::string_view bytes) {
  if (bytes.empty()) return ReviewRunBody{};
  auto body = body::read_record<ReviewRunBody>(bytes);
  if (!body) return std::unexpected(RouteError::bad_request(body::INVALID_JSON));
  return std::move(*body);
}

RunParams run_params(const ReviewRunBody& body) {
  RunParams p;
  // The first field given wins by presence, not value: days 0 beside cadence_days 7 picks 0, which
  // is then clamped to 1.
  const auto chosen = body.days ? body.days : body.cadence_days ? body.cadence_days : body.window_days;
  if (chosen) p.days = std::clamp<int64_t>(*chosen, 1, 30);
  if (body.max_cases) p.max_cases = std::clamp<uint64_t>(*body.max_cases, 1, 6);
  p.trigger = body.trigger ? std::string(core_model::unicode::trim(*body.trigger)) : std::string();
  if (p.trigger.empty()) p.trigger = "manual";
  p.idle = p.trigger == "idle";
  return p;
}

RouteResult<int64_t> idle_gate(const std::optional<ReviewSchedule>& schedule,
                               const std::optional<std::string>& last_run_text, int64_t now, int64_t days) {
  if (schedule) {
    if (!schedule->idleEnabled) return std::unexpected(RouteError::bad_request("自动复盘已关闭。"));
    days = std::clamp<int64_t>(schedule->cadenceDays, 1, 30);
  }
  if (!last_run_text) return days;
  // No trimming here: only digits with an optional sign count as a time.
  const auto last = http::parse_signed(*last_run_text);
  if (!last) return days;
  int64_t elapsed = 0;
  // On overflow the result saturates toward the true sign: a hugely negative last run counts as
  // long ago, not as recent.
  if (__builtin_sub_overflow(now, *last, &elapsed))
    elapsed = *last < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  int64_t spacing = 0;
  if (__builtin_mul_overflow(days, DAY_MS, &spacing)) spacing = std::numeric_limits<int64_t>::max();
  // Three days make 259,200,000 ms: one less is refused, exactly that passes. A last run in the
  // future gives a negative elapsed time and is refused too.
  if (elapsed < spacing) return std::unexpected(RouteError::bad_request("还没到下一次自动复盘时间。"));
  return days;
}

}  // namespace quillmere_engine::routes::review
