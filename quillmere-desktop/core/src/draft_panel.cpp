/*
 * Shows one draft at a time in a borderless floating window that hosts a web page. show() places
 * the window and stores the draft as a closure in pending_; run_pending() consumes it once the
 * page is ready, either at once or from the on_ready callback. Callbacks reach the panel through a
 * weak reference to self_, a shared cell holding its address, which the destructor clears so that
 * a late callback does nothing.
 */
#include "quillmere_desktop/core/draft_panel.hpp"

#include <algorithm>

namespace quillmere_desktop::core {

DraftPanel::DraftPanel(platform::Platform& platform, const std::string& base_url, const std::string& token)
    : platform_(platform),
      editor_(std::make_unique<LiveMonitorContentView>(platform)),
      self_(std::make_shared<DraftPanel*>(this)) {
  platform::WindowOptions opts;
  opts.title = "Quillmere 催一下";
  opts.frame = flip_y({0, 0, kSize.width, kSize.height}, platform_.desktop_height());
  opts.borderless = true;
  opts.floating = true;
  opts.all_workspaces = true;
  opts.skip_taskbar = true;
  opts.transparent = true;
  window_ = platform_.create_window(opts);
  window_->set_content(editor_->web_view());
  editor_->set_window(window_.get());

  std::weak_ptr<DraftPanel*> weak = self_;
  auto with = [weak](void (DraftPanel::*fn)()) {
    return [weak, fn] {
      if (auto s = weak.lock(); s && *s) ((**s).*fn)();
    };
  };
  editor_->on_ready = with(&DraftPanel::run_pending);
  editor_->on_collapse = with(&DraftPanel::dismiss_draft);
  window_->on_input([weak](const platform::InputEvent& e) {
    auto s = weak.lock();
    if (!s || !*s || e.kind != platform::InputEvent::Kind::key || e.key != "Escape") return false;
    (*s)->dismiss_draft();
    return true;
  });
  editor_->load(base_url, token, true);
}

DraftPanel::~DraftPanel() { *self_ = nullptr; }

void DraftPanel::show(const LiveSessionDTO& session, int64_t level, const std::string& mascot, bool muted,
                      const Rect& visible) {
  const Size size{std::min(visible.width, kSize.width), std::min(visible.height, kSize.height)};
  const Rect frame{round_half_away(visible.mid_x() - size.width * 0.5), round_half_away(visible.mid_y() - size.height * 0.5),
                   size.width, size.height};
  window_->set_frame(flip_y(frame, platform_.desktop_height()), platform::Motion::at_once());
  std::weak_ptr<DraftPanel*> weak = self_;
  // The arguments are captured by value because the page may become ready after the caller's
  // references are gone. A second show() before that replaces the closure, so only the latest
  // draft opens.
  pending_ = [weak, session, level, mascot, muted] {
    if (auto s = weak.lock(); s && *s) (*s)->editor_->start_draft(session, level, mascot, muted);
  };
  if (editor_->is_ready()) run_pending();
}

// The window comes first: the page opens a draft only in a visible window.
void DraftPanel::run_pending() {
  if (!editor_->is_ready() || !pending_) return;
  auto start = std::move(pending_);
  // A moved-from function object has no specified state, so it is emptied explicitly for the check
  // above.
  pending_ = nullptr;
  window_->show(true);
  start();
}

void DraftPanel::dismiss_draft() {
  // Without this, a page that becomes ready later would open the window again.
  pending_ = nullptr;
  editor_->end_draft();
  window_->hide();
}

}  // namespace quillmere_desktop::core
