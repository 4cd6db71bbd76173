// The app's one kind of dialog: a borderless, warm-coloured modal window
// that the app lays out and draws itself. A notice (one button), a
// confirmation (confirm and cancel, optionally with a preview box, for a
// diff monospaced), or a letter that confirms a message delivery into an
// agent session.
//
// Return and Escape always decline; only a click on the confirm button
// approves. Layout lengths follow the y-up rules (origin at the dialog's
// bottom-left); drawing flips them. Main thread only; a dialog serves one
// question and is dropped after its run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere_desktop/core/geometry.hpp"
#include "quillmere_desktop/core/live_records.hpp"
#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::core {

class JournalPrompt {
 public:
  struct Button {
    std::string title;
    bool primary = false;
    Rect frame;  // y-up in the dialog
  };
  // Where everything goes, y-up in a W × H dialog.
  struct Layout {
    bool letter = false;
    double width = 0, height = 0, margin = 0;
    Rect frame;  // the dialog on the desktop, y-up
    Rect heading;
    Rect message;
    std::optional<Rect> preview;
    std::optional<Rect> caption;
    std::vector<Button> buttons;  // the confirm button (when there is one) first
    std::optional<Rect> note;     // the letter's "可能消耗额度"
    bool landscape = false;       // the plain heading's pixel landscape
  };

  // A plain dialog; with an action it confirms, else it only informs.
  JournalPrompt(platform::Platform& p, std::string title, std::string message, std::optional<std::string> action,
                std::optional<std::string> preview, bool monospaced, std::optional<std::string> recipient);
  ~JournalPrompt();
  JournalPrompt(const JournalPrompt&) = delete;
  JournalPrompt& operator=(const JournalPrompt&) = delete;

  // True exactly when the user clicked the confirm button.
  static bool confirm(platform::Platform& p, const std::string& title, const std::string& message,
                      const std::string& confirm, const std::optional<std::string>& preview, bool monospaced);
  // Waits until the one button "知道了" (or Return, Escape) dismisses it.
  static void notice(platform::Platform& p, const std::string& title, const std::string& message);
  // The letter for delivering `text` to `s` with the timing's button title; not shown yet.
  static std::unique_ptr<JournalPrompt> delivery(platform::Platform& p, const LiveSessionDTO& s,
                                                 const std::string& timing, const std::string& text);

  // Runs the dialog modally; true when it ended with the confirm button.
  bool present();

  const Layout& layout() const { return layout_; }
  const std::string& title() const { return title_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& recipient() const { return recipient_; }
  platform::Window& window() const { return *window_; }

  // The envelope of the letter's heading, 16 × 12, top row first.
  static const std::vector<std::string_view>& envelope_rows();

 private:
  void lay_out();
  void make_window();
  void draw(platform::Painter& painter, Size size);
  void draw_heading(const class UpCanvas& c);
  void draw_text_box(const class UpCanvas& c, const Rect& box, const std::vector<std::string>& lines,
                     const platform::Font& font, double line_height, std::size_t first, const Color& colour);
  bool input(const platform::InputEvent& e);
  void approve();
  void cancel();
  std::vector<std::string> wrap(const std::string& text, const platform::Font& font, double width) const;

  platform::Platform& platform_;
  std::string title_, message_;
  std::optional<std::string> action_, preview_, recipient_;
  bool monospaced_ = false;
  Layout layout_;
  std::vector<std::string> message_lines_, preview_lines_;
  std::size_t message_top_ = 0, preview_top_ = 0;  // first line shown
  int pressed_ = -1;                               // button under a press
  std::unique_ptr<platform::Window> window_;
};

}  // namespace quillmere_desktop::core
