// The one owner of everything live in the app: the poll of the engine's live
// snapshot every 1.5 s (one request in flight, 4 s limit), read
// acknowledgements, and the application of each accepted snapshot to the
// pill, the menus, the completion and the notifications.
//
// The pill, the live panel and the notifications themselves are drawn by
// other pieces; this class hands them the capsule and the fresh sessions
// through its callbacks. Lives as long as the app; main thread only. Timer
// actions and network answers do nothing once the controller is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillmere_desktop/core/live_capsule.hpp"
#include "quillmere_desktop/core/live_inbox.hpp"
#include "quillmere_desktop/core/live_records.hpp"
#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::core {

class MascotController {
 public:
  enum class Presentation { expanded, hidden, collapsed };

  // Restores the visibility from "ih_mascot_visible" and makes the command
  // pipe that becomes the engine's standard input.
  explicit MascotController(platform::Platform& platform);
  ~MascotController();
  MascotController(const MascotController&) = delete;
  MascotController& operator=(const MascotController&) = delete;

  // Begins polling `base_url` (the engine's "http://127.0.0.1:port/"),
  // sending `token` with every request: once at once, then every 1.5 s.
  void start(const std::string& base_url, const std::string& token);
  // Drops the completion and stops the poll; answers in flight still apply.
  void stop();
  // One GET unless one is in flight or there is no base URL yet.
  void poll_live_sessions();
  // Marks one session (or, with none and `all`, every session) read; the
  // answer is applied like a poll's.
  void ack_live_session(const std::optional<std::string>& session_id, bool all);

  // The pipe whose read end the engine gets; null when it could not be made.
  platform::CommandPipe* workshop_input() const { return workshop_input_.get(); }

  const std::optional<LiveSnapshotDTO>& latest_snapshot() const { return inbox_.latest(); }
  const std::optional<std::string>& live_issue() const { return live_issue_; }
  const std::optional<LiveCompletion>& completion() const { return completion_; }
  const LiveCapsule& capsule() const { return capsule_; }
  Presentation presentation() const { return presentation_; }
  bool is_visible() const { return presentation_ != Presentation::hidden; }
  bool is_expanded() const { return presentation_ == Presentation::expanded; }
  bool request_pending() const { return request_pending_; }

  // Opens or folds the live panel (the panel itself is drawn elsewhere).
  void set_expanded(bool expanded);
  // The user touched the live panel: a completion no longer folds it.
  void panel_touched();

  // Callbacks the app sets after construction.
  std::function<void()> on_menus_changed;
  std::function<void(const LiveCapsule&)> on_capsule;               // the pill shows this
  std::function<void(const LiveSessionDTO&)> on_fresh_session;      // one notification each
  std::function<void(const LiveSnapshotDTO&)> on_snapshot_applied;  // after every accepted snapshot

  static constexpr std::chrono::milliseconds kPollInterval{1500};
  static constexpr std::chrono::milliseconds kRequestTimeout{4000};
  static constexpr std::chrono::milliseconds kCompletionTime{12000};
  static constexpr int64_t kScanLagMs = 20'000;

 private:
  void fetch_snapshot(platform::HttpRequest request);
  void answer(const std::string& method, std::expected<platform::HttpResponse, std::string> outcome);
  void apply_live_snapshot(const LiveSnapshotDTO& snap);
  void cancel_completion();
  void show_completion();
  void refresh_hud();  // the live panel's page comes with the panel

  platform::Platform& platform_;
  std::unique_ptr<platform::CommandPipe> workshop_input_;
  Presentation presentation_ = Presentation::hidden;
  std::optional<std::string> loaded_url_;
  std::string token_;
  std::unique_ptr<platform::Timer> poll_timer_;
  LiveInbox inbox_;
  std::optional<LiveCompletion> completion_;
  std::unique_ptr<platform::Timer> completion_timer_;
  bool request_pending_ = false;
  std::optional<std::string> live_issue_;
  LiveCapsule capsule_;
  // Callbacks hold this weakly: they do nothing once it is gone.
  std::shared_ptr<MascotController*> self_;
};

// The HUD texts of the two failures and of a stalled scan.
inline constexpr std::string_view kLiveConnectionIssue = "连接中断，正在重试";
inline constexpr std::string_view kLiveAckIssue = "未能标为已读";
inline constexpr std::string_view kLiveLagIssue = "更新延迟，显示上次进度";

}  // namespace quillmere_desktop::core
