#include "streams.hpp"

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "core_model/unicode.hpp"

#include "jobs/runner.hpp"
#include "routes/settings.hpp"

namespace quillmere_engine::streams {

namespace asio = boost::asio;
using boost::system::error_code;
using http::Json;
using Clock = std::chrono::steady_clock;

namespace {

struct StreamPath {
  std::string_view path;
  Stream stream;
};

constexpr StreamPath STREAM_PATHS[] = {
    {"/api/live/stream", Stream::live},
    {"/api/tasks/organize/stream", Stream::organize_tasks},
    {"/api/roles/discover/stream", Stream::discover_roles},
    {"/api/task/review/stream", Stream::task_review},
};

Json error_data(std::string_view message) {
  Json data = Json::object();
  data["error"] = std::string(message);
  return data;
}

// A failure the page must see: sent as "error_msg" and again as "error".
asio::awaitable<void> send_failure(http::Socket& socket, const Json& data) {
  const error_code ec = co_await http::write_event(socket, "error_msg", data);
  if (ec) co_return;
  co_await http::write_event(socket, "error", data);
}

void shutdown_send(http::Socket& socket) {
  error_code ignored;
  socket.shutdown(http::Socket::shutdown_send, ignored);
}

// The provider gate of the AI streams: the "provider" parameter ("offline"
// when absent) resolved against the confirmed provider. A refusal is sent as
// its error and ends the stream; a passed gate gives the kind.
asio::awaitable<std::optional<core_miner::provider::ProviderKind>> require_provider(http::Socket& socket,
                                                                                   const http::Request& request,
                                                                                   AppState& state) {
  auto it = request.query.find("provider");
  std::string requested = it == request.query.end() ? std::string("offline") : it->second;
  auto gate = co_await jobs::check_gate(state, std::move(requested));
  if (gate && *gate) co_return **gate;
  // A named request never yields "no provider"; treat it as a refusal anyway.
  const Json data = error_data(gate ? std::string(routes::settings::NOT_CONFIRMED) : gate.error().message);
  co_await send_failure(socket, data);
  co_return std::nullopt;
}

// The AI work of the streams comes with the miners; a passed gate ends here.
asio::awaitable<void> ai_unavailable(http::Socket& socket) {
  const Json data = error_data(AI_UNAVAILABLE);
  co_await send_failure(socket, data);
}

asio::awaitable<void> task_review_stream(http::Socket& socket, http::Request request, AppState& state) {
  const error_code head_ec = co_await http::write_all(socket, http::EVENT_STREAM_HEAD);
  if (head_ec) co_return;
  auto id = request.query.find("id");
  if (id == request.query.end() || id->second.empty()) {
    const Json data = error_data(MISSING_TASK_ID);
    co_await send_failure(socket, data);
    co_return;
  }
  [[maybe_unused]] const int64_t window = http::window_days(request.query);
  auto force_it = request.query.find("force");
  [[maybe_unused]] const bool force =
      force_it != request.query.end() && (force_it->second == "1" || force_it->second == "true");
  const auto provider = co_await require_provider(socket, request, state);
  if (!provider) co_return;
  co_await ai_unavailable(socket);
  // Wiring point: evidence packet, coach review raced against the 1 s tick,
  // stage 3, human_delta and done (coaching miner).
  shutdown_send(socket);
}

asio::awaitable<void> organize_tasks_stream(http::Socket& socket, http::Request request, AppState& state) {
  const error_code head_ec = co_await http::write_all(socket, http::EVENT_STREAM_HEAD);
  if (head_ec) co_return;
  const auto provider = co_await require_provider(socket, request, state);
  if (!provider) co_return;
  co_await ai_unavailable(socket);
  // Wiring point: stages "collect" and "llm", then the organiser through
  // jobs::run (work lock, raced against the tick), then "done" or "error"
  // (task organising miner).
  shutdown_send(socket);
}

asio::awaitable<void> discover_roles_stream(http::Socket& socket, http::Request request, AppState& state) {
  const error_code head_ec = co_await http::write_all(socket, http::EVENT_STREAM_HEAD);
  if (head_ec) co_return;
  const auto provider = co_await require_provider(socket, request, state);
  if (!provider) co_return;
  co_await ai_unavailable(socket);
  // Wiring point: portfolio, stages, then role discovery through jobs::run
  // (work lock, raced against the tick), one "role" per role and "done"
  // (taxonomy miner).
  shutdown_send(socket);
}

Json snapshot_or_empty(LiveFeed& feed) {
  if (auto snap = feed.snapshot_json()) return std::move(*snap);
  return Json::object();
}

}  // namespace

std::string human_delta_text(const core_store::tasks::EvidenceTaskReview& review) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < review.human_takeaways.size(); ++i)
    lines.push_back(fmt::format("{}. {}", i + 1, review.human_takeaways[i]));
  const std::string_view upgrade = core_model::unicode::trim(review.human_prompt_upgrade);
  if (!upgrade.empty()) {
    if (!lines.empty()) lines.emplace_back();
    lines.emplace_back(upgrade);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::optional<Stream> stream_for(const http::Request& request) {
  if (request.method != "GET") return std::nullopt;
  for (const auto& s : STREAM_PATHS)
    if (s.path == request.path) return s.stream;
  return std::nullopt;
}

asio::awaitable<void> live_stream(http::Socket& socket, LiveFeed& feed, Clock::duration ping_period) {
  const error_code head_ec = co_await http::write_all(socket, http::EVENT_STREAM_HEAD);
  if (head_ec) co_return;
  // Subscribe before the first snapshot so nothing published in between is lost.
  auto receiver = feed.channel()->subscribe(socket.get_executor());
  const Json first = snapshot_or_empty(feed);
  const error_code first_ec = co_await http::write_event(socket, "snapshot", first);
  if (first_ec) co_return;

  auto next_ping = Clock::now() + ping_period;
  for (;;) {
    auto item = co_await receiver->next(next_ping);
    error_code ec;
    switch (item.kind) {
      case BroadcastReceiver::Kind::timeout:
        ec = co_await http::write_all(socket, ": ping\n\n");
        // Missed pings are skipped, not made up.
        while (next_ping <= Clock::now()) next_ping += ping_period;
        break;
      case BroadcastReceiver::Kind::message: {
        std::string frame = "event: snapshot\ndata: ";
        frame += item.text;
        frame += "\n\n";
        ec = co_await http::write_all(socket, frame);
        break;
      }
      case BroadcastReceiver::Kind::lagged: {
        const Json fresh = snapshot_or_empty(feed);
        ec = co_await http::write_event(socket, "snapshot", fresh);
        break;
      }
      case BroadcastReceiver::Kind::closed:
        shutdown_send(socket);
        co_return;
    }
    if (ec) break;
  }
  shutdown_send(socket);
}

asio::awaitable<void> serve(Stream stream, http::Socket& socket, http::Request request,
                            std::shared_ptr<AppState> state) {
  switch (stream) {
    case Stream::live:
      if (state->live) {
        co_await live_stream(socket, *state->live, PING_PERIOD);
      } else {
        // Only a state built without the live monitor (tests) gets here:
        // the page learns at once that there is nothing to watch.
        const error_code head_ec = co_await http::write_all(socket, http::EVENT_STREAM_HEAD);
        if (head_ec) co_return;
        const Json data = error_data(LIVE_UNAVAILABLE);
        co_await send_failure(socket, data);
        shutdown_send(socket);
      }
      co_return;
    case Stream::organize_tasks:
      co_await organize_tasks_stream(socket, std::move(request), *state);
      co_return;
    case Stream::discover_roles:
      co_await discover_roles_stream(socket, std::move(request), *state);
      co_return;
    case Stream::task_review:
      co_await task_review_stream(socket, std::move(request), *state);
      co_return;
  }
}

}  // namespace quillmere_engine::streams
