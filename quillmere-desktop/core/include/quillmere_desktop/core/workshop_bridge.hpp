// The only way from a page to the engine's private command channel: a
// "workshop" script message (with reply) is checked against the page the app
// itself loaded into one of its visible windows, parsed as a workshop
// command, confirmed by the user in a letter dialog when it delivers a
// message, checked again against the live snapshot after the dialog, and
// written as one line to the engine's standard input. The answer is the
// request id, or "rejected", "cancelled", "unknown"; "copy" puts a text on
// the clipboard ("copied", "failed").
//
// One delivery dialog at a time for all pages: while it is open every
// workshop message is answered "请检查当前窗口". Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "quillmere_desktop/core/live_records.hpp"
#include "quillmere_desktop/core/workshop_command.hpp"
#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::core {

// What the page that sent a message should be.
struct WorkshopPage {
  WorkshopCommand::Source source = WorkshopCommand::Source::main;
  const platform::WebView* view = nullptr;  // its web view
  const platform::Window* window = nullptr; // the window showing it
  // The address the app loaded into the view ("http://127.0.0.1:port/…").
  std::optional<std::string> expected_url;
  // Whether an address the view reports is that page (the address, or it
  // with the access token's fragment the app loaded it with).
  std::function<bool(const std::string& uri)> is_expected;
  platform::CommandPipe* pipe = nullptr;
  std::function<std::optional<LiveSnapshotDTO>()> snapshot;
};

class WorkshopBridge {
 public:
  // Answers `reply` exactly once, after the dialog for a delivery.
  static void handle(platform::Platform& p, const platform::ScriptMessage& m, const WorkshopPage& page,
                     const platform::WebView::Reply& reply);
  // A delivery dialog is open.
  static bool confirming();
};

// The button of the delivery dialog for each mode the bridge accepts; none
// for any other mode.
std::optional<std::string> delivery_timing(std::string_view mode);

inline constexpr std::string_view kCheckWindowText = "请检查当前窗口";
inline constexpr std::string_view kCheckCopyText = "请检查文案";
inline constexpr std::string_view kEngineNotReadyText = "本地服务未就绪";

}  // namespace quillmere_desktop::core
