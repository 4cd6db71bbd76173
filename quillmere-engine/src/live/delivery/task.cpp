#include "live/delivery/task.hpp"

#include <cstdio>
#include <exception>
#include <functional>

#include <nlohmann/json.hpp>

#include "core_miner/provider/delivery.hpp"
#include "core_miner/provider/steer.hpp"
#include "core_store/workshop/offers.hpp"
#include "runtime.hpp"

namespace quillmere_engine::live::delivery {

namespace asio = boost::asio;
namespace delivery = core_miner::provider::delivery;

namespace {

bool is_status(std::string_view out) { return out == "unavailable" || out == "unknown"; }

void say(std::string line) {
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace

std::vector<std::string> codex_queue_args(std::string_view thread_id, std::string_view text) {
  std::vector<std::string> args{"queue", "--thread", std::string(thread_id)};
  if (text.starts_with("-")) {
    std::string joined = "--message=";
    joined += text;
    args.push_back(std::move(joined));
  } else {
    args.emplace_back("--message");
    args.emplace_back(text);
  }
  return args;
}

std::string opencode_prompt_body(std::string_view text) {
  const nlohmann::json body = {{"resume", false}, {"text", text}};  // sorted keys
  return body.dump();
}

std::string deliver_to_opencode(std::string_view session_id, std::string_view text,
                                const std::function<std::string(const std::vector<std::string>&)>& run) {
  const std::string sid(session_id);
  const std::string active = run({"api", "session.active"});
  if (is_status(active)) return "unavailable";
  const auto doc = nlohmann::json::parse(active, nullptr, false);
  if (doc.is_discarded()) return "unavailable";
  const bool listed = doc.is_object() && doc.contains("data") && doc["data"].is_object() && doc["data"].contains(sid);
  if (!listed) return "rejected";  // the session is not active
  const std::string out =
      run({"api", "session.prompt", "--param", "sessionID=" + sid, "--data", opencode_prompt_body(text)});
  if (is_status(out)) return out;
  const auto answer = nlohmann::json::parse(out, nullptr, false);
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("data") || !answer["data"].is_object())
    return "unknown";
  const auto& data = answer["data"];
  const bool same = data.contains("sessionID") && data["sessionID"].is_string() && data["sessionID"] == sid;
  const bool id = data.contains("id") && data["id"].is_string() && !data["id"].get_ref<const std::string&>().empty();
  return same && id ? "inbox" : "unknown";
}

asio::awaitable<void> deliver_nudge(Nudge nudge, std::string db_path, std::shared_ptr<LiveState> live,
                                    asio::thread_pool& blocking) {
  // 1. The table as it is now.
  bool refreshed = false;
  try {
    auto job = [live] {
      live->refresh();
      return true;
    };
    const bool done = co_await run_blocking(blocking, std::move(job));
    refreshed = done;
  } catch (...) {
    refreshed = false;
  }
  if (!refreshed) {
    say("Workshop: could not refresh the target");
    co_return;
  }
  // 2. Admission.
  const std::optional<Route> route = admit_nudge(*live, nudge);
  if (!route) co_return;
  // 3. The agent's own session id.
  const std::string sid = nudge.session_id.substr(nudge.session_id.find(':') + 1);
  // 4. Delivery.
  std::string status = "unknown";
  try {
    switch (route->kind) {
      case Route::Kind::queue: {
        auto job = [home = route->codex_home, args = codex_queue_args(sid, nudge.text)] {
          return delivery::run_cli("codex", home, args);
        };
        const std::string out = co_await run_blocking(blocking, std::move(job));
        status = is_status(out) ? out : (delivery::queue_receipt(out, sid) ? "queued" : "unknown");
        break;
      }
      case Route::Kind::steer: {
        if (!route->codex_home || !route->turn_id) {
          status = "unavailable";
          break;
        }
        std::string steered = co_await delivery::steer(*route->codex_home, sid, *route->turn_id, nudge.text);
        status = std::move(steered);
        break;
      }
      case Route::Kind::inbox: {
        auto job = [sid, text = nudge.text] {
          return deliver_to_opencode(sid, text, [](const std::vector<std::string>& args) {
            return delivery::run_cli("opencode", std::nullopt, args);
          });
        };
        std::string out = co_await run_blocking(blocking, std::move(job));
        status = std::move(out);
        break;
      }
      case Route::Kind::hook: {
        auto job = [db_path, sid, prompt = route->prompt_id, request = nudge.request_id, text = nudge.text,
                    clock = live] () -> std::string {
          if (!prompt) return "rejected";
          const core_store::workshop::Reminder offer{request, text, clock->now() + HANDOFF_MS};
          auto stored = core_store::workshop::offer(db_path, sid, *prompt, offer, clock->now());
          if (!stored) {
            say("Workshop: Claude handoff not saved: " + stored.error().message());
            return "rejected";
          }
          return "waiting_hook";
        };
        std::string out = co_await run_blocking(blocking, std::move(job));
        status = std::move(out);
        break;
      }
    }
  } catch (...) {
    // A delivery step that ended abnormally: the outcome is not known.
    status = "unknown";
  }
  // 5. Settle (only while the receipt is still this request's "sending").
  settle_receipt(*live, nudge, status);
}

}  // namespace quillmere_engine::live::delivery
