// The floating panel in which the user drafts a nudge for one running
// session, at one of three strengths: the draft page of the live HUD,
// centred on the screen, shown once the page is ready and hidden again when
// the draft is closed (by the page, Escape, or the app). Created on the
// first request and reused; its page stays loaded. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "quillmere_desktop/core/hud_view.hpp"
#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::core {

class DraftPanel {
 public:
  DraftPanel(platform::Platform& platform, const std::string& base_url, const std::string& token);
  ~DraftPanel();
  DraftPanel(const DraftPanel&) = delete;
  DraftPanel& operator=(const DraftPanel&) = delete;

  // Centres the panel on `visible` (y-up) and opens the draft for `session`
  // once the page is ready (at once when it is); a later call replaces a
  // draft still waiting.
  void show(const LiveSessionDTO& session, int64_t level, const std::string& mascot, bool muted, const Rect& visible);
  // Drops a waiting draft, ends the open one and hides the panel.
  void dismiss_draft();

  LiveMonitorContentView& editor() const { return *editor_; }
  platform::Window& window() const { return *window_; }
  bool has_pending() const { return static_cast<bool>(pending_); }

  static constexpr Size kSize{552, 424};

 private:
  void run_pending();

  platform::Platform& platform_;
  std::unique_ptr<LiveMonitorContentView> editor_;
  std::unique_ptr<platform::Window> window_;
  std::function<void()> pending_;
  std::shared_ptr<DraftPanel*> self_;
};

}  // namespace quillmere_desktop::core
