/*
 * Lays out, draws and runs a modal dialog without native controls. The constructor computes all
 * rectangles into layout_ and then creates the window from them; drawing and input later read the
 * same rectangles, so what is painted and what reacts to the pointer agree. Layout coordinates
 * grow upward from the bottom edge and are converted where they meet the window. present() blocks
 * in the modal loop until approve() or cancel() ends it with 1 or 0. Having a recipient selects
 * the letter style.
 */
#include "quillmere_desktop/core/journal_prompt.hpp"

#include <algorithm>
#include <cmath>

#include "quillmere_desktop/core/live_capsule.hpp"
#include "quillmere_desktop/core/sprites.hpp"
#include "quillmere_desktop/core/up_canvas.hpp"

namespace quillmere_desktop::core {

namespace {

using platform::Font;

// What the two kinds of dialog differ in.
struct Kind {
  // `top` and `bottom` are the space above and below the texts, and the heading lies inside `top`.
  // A plain dialog with a message 22 high and no preview is 84 + 22 + 72 = 178 high.
  double width_preview, width_plain, margin, bottom, top, heading, radius, border_width, border_alpha;
  uint32_t background;
};
constexpr Kind kPlain{568, 464, 22, 72, 84, 68, 16, 1, 0.24, 0xFFFDF6};
// Both widths are equal because lay_out() drops the preview of a letter.
constexpr Kind kLetter{412, 412, 20, 62, 51, 44, 11, 2, 0.87, 0xFFFAE9};
constexpr uint32_t kBorder = 0x704A24;

constexpr Font kMessageFont{14, false};
constexpr double kMessageSpacing = 3;
constexpr Font kMonoFont{12, false, false, true};
constexpr double kMonoSpacing = 1;
constexpr double kPreviewInsetX = 12, kPreviewInsetY = 11;
constexpr Font kButtonFont{13, false};
constexpr Font kSmallFont{12, false};

// The landscape of the plain heading: far and near hills, then two flowers.
struct HillRow {
  uint32_t colour;
  // Every rectangle starts at y 0 and ends at x 99, so the overlapping ones form steps that rise
  // to the right.
  std::vector<std::array<double, 4>> rects;  // x offset from x0, y, width, height
};
const std::vector<HillRow>& hills() {
  static const std::vector<HillRow> kHills = {
      {0xB1C97A, {{0, 0, 99, 3}, {15, 0, 84, 6}, {30, 0, 69, 9}, {45, 0, 54, 12}, {60, 0, 39, 15}}},
      {0x679643, {{24, 0, 75, 3}, {39, 0, 60, 6}, {54, 0, 45, 9}}},
  };
  return kHills;
}
// Column and height in units of 3: {14, 9} is placed 42 to the right of x0 and 27 up.
constexpr std::array<std::pair<int, int>, 2> kFlowers = {{{14, 9}, {23, 13}}};

// Characters without an entry here are left unpainted, so the heading shows through.
const std::map<char, uint32_t> kEnvelopePalette = {{'o', 0x824723}, {'c', 0xFFDB86}, {'p', 0xFFEFBC},
                                                   {'g', 0xD49541}, {'r', 0xB53E26}, {'h', 0xFF9361}};

// Reads the length from the lead byte alone. A stray continuation byte counts as 2, and a cut-off
// character can claim more bytes than remain, so wrap() caps the result.
std::size_t utf8_len(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

double line_height(platform::Platform& p, const Font& f, double spacing) {
  // A capital and a descender are measured instead of the real text, so each line of a font gets
  // the same height.
  return std::ceil(p.measure_text("Hg", f).height) + spacing;
}

}  // namespace

// The top row comes first and each character is one cell; draw_heading() therefore steps downward
// as the row index grows.
const std::vector<std::string_view>& JournalPrompt::envelope_rows() {
  static const std::vector<std::string_view> kRows = {
      ".oooooooooooooo.", "oppccccccccccppo", "ocoppccccccccoco", "occoppccccccocco",
      "occcoppccccoccco", "occccoorroocccco", "occccorrhrocccco", "occcoprrrrpoccco",
      "occoppppppppocco", "ocoppppppppppoco", "oggggggggggggggo", ".oooooooooooooo.",
  };
  return kRows;
}

// Fills lines greedily from units that are measured one by one. With a width of 100, units of 40,
// 50 and 30 give one line of 90 and a second of 30. Spaces count as part of the word before them,
// and a unit wider than the limit is not split but runs over on its own line. Empty text still
// gives one empty line.
std::vector<std::string> JournalPrompt::wrap(const std::string& text, const Font& font, double width) const {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string para = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Units: a CJK (or other wide) character alone, else a word with its spaces.
    std::vector<std::string> units;
    for (std::size_t i = 0; i < para.size();) {
      const std::size_t n = std::min(utf8_len(static_cast<unsigned char>(para[i])), para.size() - i);
      // Three bytes start at U+0800, so accented Latin letters, which take two, stay inside their
      // words.
      if (n >= 3) {
        units.push_back(para.substr(i, n));
        i += n;
        continue;
      }
      std::size_t j = i;
      while (j < para.size() && utf8_len(static_cast<unsigned char>(para[j])) < 3 && para[j] != ' ') j += utf8_len(static_cast<unsigned char>(para[j]));
      while (j < para.size() && para[j] == ' ') ++j;
      if (j == i) j = i + n;
      units.push_back(para.substr(i, j - i));
      i = j;
    }
    std::string line;
    double w = 0;
    for (const auto& u : units) {
      const double uw = platform_.measure_text(u, font).width;
      // The check for an empty line keeps an oversized unit from leaving a blank line in front of
      // it.
      if (!line.empty() && w + uw > width) {
        out.push_back(line);
        line.clear();
        w = 0;
      }
      line += u;
      w += uw;
    }
    // Pushed even when empty, so blank lines between paragraphs survive.
    out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

JournalPrompt::JournalPrompt(platform::Platform& p, std::string title, std::string message,
                             std::optional<std::string> action, std::optional<std::string> preview, bool monospaced,
                             std::optional<std::string> recipient)
    : platform_(p),
      title_(std::move(title)),
      message_(std::move(message)),
      action_(std::move(action)),
      preview_(std::move(preview)),
      recipient_(std::move(recipient)),
      monospaced_(monospaced) {
  lay_out();
  make_window();
}

// Steps 1–7 and 13–14: every rectangle from the screen and the texts.
void JournalPrompt::lay_out() {
  platform::Platform& p = platform_;
  Layout& L = layout_;
  L.letter = recipient_.has_value();
  const Kind& k = L.letter ? kLetter : kPlain;
  // Clearing the preview here makes every later test of preview_ follow the plain path for
  // letters.
  if (L.letter) preview_.reset();

  // 1. The visible frame of the active screen, y-up.
  const double dh = p.desktop_height();
  // Stands in when the platform reports no screens.
  Rect v{0, 0, 1280, 800};
  // An active index past the end is brought back to the last screen instead of reading outside the
  // list.
  if (const auto screens = p.screens(); !screens.empty())
    v = flip_y(screens[std::min(p.active_screen(), screens.size() - 1)].work_area, dh);
  // 2.–3. Width and height budget.
  const double preferred = L.letter ? k.width_plain : (preview_ ? k.width_preview : k.width_plain);
  L.width = std::min(v.width - 30, preferred);
  L.margin = k.margin;
  const double content = L.width - 2 * k.margin;
  // Height available to the texts: an area 800 high leaves 576, and a very low screen still counts
  // as 120.
  const double budget = std::max(v.height - 224, 120.0);
  // With a preview the message gets at most 40 percent, 230.4 of those 576, so that room is left
  // for the preview.
  const double message_limit = L.letter ? std::min(budget, 260.0) : (preview_ ? 0.4 * budget : budget);
  // 4. The message.
  message_lines_ = wrap(message_, kMessageFont, content);
  const double mlh = line_height(p, kMessageFont, kMessageSpacing);
  // The limit is applied last and so wins over the minimum of 22. Lines that do not fit stay in
  // message_lines_ and are reached by scrolling.
  const double message_h = std::min(std::max(std::ceil(mlh * double(message_lines_.size())), 22.0), message_limit);
  // 5. The preview.
  double preview_h = 0, preview_block = 0;
  if (preview_) {
    const Font& f = monospaced_ ? kMonoFont : kMessageFont;
    // The wrap width excludes the insets on both sides; draw() shrinks the box by the same
    // amounts.
    preview_lines_ = wrap(*preview_, f, content - 2 * kPreviewInsetX);
    const double lh = line_height(p, f, monospaced_ ? kMonoSpacing : kMessageSpacing);
    // The preview takes what the message left over, up to 270: from 576 with a message of 100 it
    // may use 270, not 476.
    const double limit = std::min(budget - message_h, 270.0);
    preview_h = std::min(std::max(std::ceil(lh * double(preview_lines_.size()) + 2 * kPreviewInsetY), 44.0), limit);
    // The extra 32 holds the caption: a gap of 6, its height of 17, and 9 up to the message.
    preview_block = preview_h + 32;
  }
  // 6.–7. Height and place.
  L.height = message_h + k.top + preview_block + k.bottom;
  L.frame = {round_half_away(v.x + (v.width - L.width) / 2), round_half_away(v.y + (v.height - L.height) / 2), L.width,
             L.height};
  // With y growing upward, the heading's lower edge is the full height minus its own.
  L.heading = {0, L.height - k.heading, L.width, k.heading};
  L.message = {k.margin, preview_block + k.bottom, content, message_h};
  if (preview_) {
    L.caption = Rect{k.margin - 2, k.bottom + 6 + preview_h, L.width - 2 * k.margin + 2, 17};
    L.preview = Rect{k.margin, k.bottom, content, preview_h};
  }
  // 13. Buttons from the right: the confirm button first.
  double right = L.width - k.margin;
  auto add_button = [&](const std::string& t, bool primary) {
    // In a dialog 464 wide the first button ends at 442; at the minimum width of 68 it starts at
    // 374. After the gap of 10 the next one ends at 364.
    const double w = std::max(std::ceil(p.measure_text(t, kButtonFont).width) + 28, 68.0);
    L.buttons.push_back({t, primary, {right - w, 16, w, 32}});
    right -= w + 10;
  };
  if (action_) add_button(*action_, true);
  // Without an action this is the only button, and it is not primary, so closing such a dialog
  // gives false.
  add_button(action_ ? "取消" : "知道了", false);
  // `right` now lies left of the last button, so the note fills the room that the buttons leave.
  if (L.letter) L.note = Rect{18, 23, right - 20, 17};
  // A dialog squeezed by a narrow screen drops the picture, which would otherwise run into the
  // title.
  L.landscape = !L.letter && L.heading.width > 420;
}

// Steps 8–9: the window, whose card is the dialog's border.
void JournalPrompt::make_window() {
  platform::Platform& p = platform_;
  const Layout& L = layout_;
  const Kind& k = L.letter ? kLetter : kPlain;
  const double dh = p.desktop_height();
  // 8.–9. The window: its card is the dialog's background and border.
  platform::WindowOptions opts;
  opts.title = title_;
  // The layout counts upward while the window expects y from the top of the desktop.
  opts.frame = flip_y(L.frame, dh);
  opts.borderless = true;
  opts.floating = true;
  opts.skip_taskbar = true;
  opts.background = qm_color(k.background);
  opts.border = qm_color(kBorder, k.border_alpha);
  opts.border_width = k.border_width;
  opts.corner_radius = k.radius;
  window_ = p.create_window(opts);
  // These callbacks capture `this` directly, so the dialog must keep its address while the window
  // exists. delivery() hands it out by pointer.
  window_->set_drawing([this](platform::Painter& painter, Size size) { draw(painter, size); });
  window_->on_input([this](const platform::InputEvent& e) { return input(e); });
  window_->on_close_request([this] { cancel(); });
  if (recipient_) window_->set_tooltip(*recipient_);
}

JournalPrompt::~JournalPrompt() = default;

// Blocks until the user decides and returns true only for the confirm button; every other way of
// closing counts as a refusal.
bool JournalPrompt::confirm(platform::Platform& p, const std::string& title, const std::string& message,
                            const std::string& confirm, const std::optional<std::string>& preview, bool monospaced) {
  JournalPrompt d(p, title, message, confirm, preview, monospaced, std::nullopt);
  return d.present();
}

void JournalPrompt::notice(platform::Platform& p, const std::string& title, const std::string& message) {
  JournalPrompt d(p, title, message, std::nullopt, std::nullopt, false, std::nullopt);
  d.present();
}

// Builds the dialog without showing it; the caller runs present(). The timing text becomes the
// label of the confirm button, and the recipient text, shown as a tooltip, selects the letter
// style.
std::unique_ptr<JournalPrompt> JournalPrompt::delivery(platform::Platform& p, const LiveSessionDTO& s,
                                                       const std::string& timing, const std::string& text) {
  const std::string title = s.agent_label + " · " + s.headline();
  // Long ids are cut to their last eight characters; shorter ones are used whole.
  const std::string tail = s.session_id.size() > 8 ? s.session_id.substr(s.session_id.size() - 8) : s.session_id;
  return std::make_unique<JournalPrompt>(p, title, text, timing, std::nullopt, false,
                                         title + "\n" + s.project_name + " · 会话 " + tail);
}

bool JournalPrompt::present() {
  window_->show(true);
  // Returns once end_modal() is called from one of the handlers, so the window must be shown
  // before and can be hidden right after.
  const int code = platform_.run_modal(*window_);
  window_->hide();
  return code == 1;
}

void JournalPrompt::approve() {
  // Only the dialog that is currently modal may end the loop; otherwise a stray call could close
  // another dialog with this one's answer.
  if (platform_.modal_window() == window_.get()) platform_.end_modal(1);
}

void JournalPrompt::cancel() {
  if (platform_.modal_window() == window_.get()) platform_.end_modal(0);
}

bool JournalPrompt::input(const platform::InputEvent& e) {
  using K = platform::InputEvent::Kind;
  // Pointer positions count downward: in a dialog 178 high, y 146 becomes 32, which lies within
  // the buttons' range of 16 to 48.
  const Point up{e.local.x, layout_.height - e.local.y};
  auto button_at = [&]() -> int {
    for (std::size_t i = 0; i < layout_.buttons.size(); ++i)
      if (layout_.buttons[i].frame.contains(up)) return static_cast<int>(i);
    return -1;
  };
  switch (e.kind) {
    case K::key:
      // Return presses the default button, which is never the confirm button.
      if (e.key == "Escape" || e.key == "Return" || e.key == "KP_Enter" || e.key == "ISO_Enter") cancel();
      return true;
    case K::press:
      pressed_ = button_at();
      // A press outside the buttons moves the window, which has no title bar to drag.
      if (pressed_ < 0) window_->begin_move_drag();
      window_->redraw();
      return true;
    case K::release: {
      const int at = button_at();
      const int was = pressed_;
      pressed_ = -1;
      window_->redraw();
      // A click needs press and release on the same button, so sliding off before letting go
      // changes nothing.
      if (at >= 0 && at == was) {
        if (layout_.buttons[static_cast<std::size_t>(at)].primary) approve();
        else cancel();
      }
      return true;
    }
    case K::scroll: {
      // One event moves one line, whatever the size of the delta.
      const int step = e.scroll_dy > 0 ? 1 : e.scroll_dy < 0 ? -1 : 0;
      auto scroll = [&](std::size_t& top, std::size_t count) {
        // Signed arithmetic lets the value reach -1 before it is clamped; unsigned would wrap. The
        // last line can be scrolled up to the top, and an empty list stays at 0.
        const long next = std::clamp<long>(static_cast<long>(top) + step, 0, std::max<long>(long(count) - 1, 0));
        top = static_cast<std::size_t>(next);
      };
      if (layout_.preview && layout_.preview->contains(up)) scroll(preview_top_, preview_lines_.size());
      else if (layout_.message.contains(up)) scroll(message_top_, message_lines_.size());
      window_->redraw();
      return true;
    }
    default:
      return false;
  }
}

void JournalPrompt::draw_text_box(const UpCanvas& c, const Rect& box, const std::vector<std::string>& lines,
                                  const Font& font, double lh, std::size_t first, const Color& colour) {
  double top = box.max_y();
  for (std::size_t i = first; i < lines.size(); ++i) {
    // A box 50 high with lines of 20 shows two and leaves 10 empty. The half unit absorbs rounding
    // so that an exact fit is not cut.
    if (top - lh < box.y - 0.5) break;  // whole lines only
    c.draw_text_in(lines[i], font, colour, {box.x, top - lh, box.width, lh});
    top -= lh;
  }
}

void JournalPrompt::draw_heading(const UpCanvas& c) {
  const Rect& h = layout_.heading;
  if (layout_.letter) {
    const auto& rows = envelope_rows();
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t col = 0; col < rows[r].size(); ++col) {
        // Cells are 1.5 wide and high.
        const auto it = kEnvelopePalette.find(rows[r][col]);
        if (it == kEnvelopePalette.end()) continue;
        c.fill_rect({h.x + 20 + 1.5 * double(col), h.y + 25 - 1.5 * double(r), 1.5, 1.5}, qm_color(it->second));
      }
    c.draw_text_in(title_, Font{13, false}, qm_color(0x725034), {50, h.y + 8, layout_.width - 70, 20});
    return;
  }
  c.fill_rect(h, qm_color(0xF5ECD8));
  draw_mascot(c, "farmer", 2.4, 17, h.y + 10);
  c.draw_text_in("Quillmere", kSmallFont, qm_color(0x725840), {74, h.y + 39, layout_.width - 96, 17});
  c.draw_text_in(title_, Font{18, true}, qm_color(0x2A1A0E), {74, h.y + 12, layout_.width - 96, 25});
  if (!layout_.landscape) return;
  const double x0 = h.width - 98;
  for (const auto& row : hills()) {
    std::vector<Rect> rs;
    for (const auto& r : row.rects) rs.push_back({x0 + r[0], h.y + r[1], r[2], r[3]});
    c.fill_rects(rs, qm_color(row.colour));
  }
  for (const auto& [k, hh] : kFlowers) {
    const double x = x0 + 3.0 * k, y = 3.0 * hh;
    auto fill = [&](uint32_t colour, double rx, double ry, double w, double ht) {
      // Later fills cover earlier ones, so the order matters: stem, leaves, petals, centre,
      // highlight. The stem ends at y, beneath the petals.
      c.fill_rect({rx, h.y + ry, w, ht}, qm_color(colour));
    };
    fill(0x346D35, x, 6, 3, y - 6);
    fill(0x52883C, x - 6, y - 12, 6, 3);
    fill(0x52883C, x + 3, y - 9, 6, 3);
    fill(0xE99020, x - 6, y - 3, 15, 9);
    fill(0xFFBD29, x - 3, y - 6, 9, 15);
    fill(0x80471E, x - 3, y - 3, 9, 9);
    fill(0xFFE38C, x - 3, y + 3, 3, 3);
  }
}

void JournalPrompt::draw(platform::Painter& painter, Size size) {
  const UpCanvas c(painter, size.height);
  const Layout& L = layout_;
  // The drawn area covers the window's card: the dialog's own background.
  c.fill_rect({0, 0, size.width, size.height}, qm_color(L.letter ? kLetter.background : kPlain.background));
  draw_heading(c);
  draw_text_box(c, L.message, message_lines_, kMessageFont, line_height(platform_, kMessageFont, kMessageSpacing),
                message_top_, qm_color(0x4E3724));
  if (L.preview && L.caption) {
    const std::string caption = monospaced_ ? "配置改动预览" : "投递原文";
    c.draw_text_in(caption, kSmallFont, qm_color(0x725840), *L.caption);
    c.fill_rounded_rect(*L.preview, 6, qm_color(monospaced_ ? 0xFAF3E2 : 0xFFFDF6));
    c.stroke_rounded_rect(*L.preview, 6, qm_color(kBorder, 0.24), 1);
    // Font and spacing must match those in lay_out(), or the wrapped lines would no longer fit the
    // box.
    const Font& f = monospaced_ ? kMonoFont : kMessageFont;
    const Rect inner{L.preview->x + kPreviewInsetX, L.preview->y + kPreviewInsetY, L.preview->width - 2 * kPreviewInsetX,
                     L.preview->height - 2 * kPreviewInsetY};
    draw_text_box(c, inner, preview_lines_, f, line_height(platform_, f, monospaced_ ? kMonoSpacing : kMessageSpacing),
                  preview_top_, qm_color(0x4E3724));
  }
  for (std::size_t i = 0; i < L.buttons.size(); ++i) {
    const Button& b = L.buttons[i];
    const uint32_t bg = L.letter ? (b.primary ? 0x76401E : 0xFFF2D2) : (b.primary ? 0x2C1C0E : 0xFAF3E2);
    const double radius = L.letter ? 6 : 8;
    // The held button is drawn at 80 percent opacity, which is why press and release each ask for
    // a redraw.
    c.fill_rounded_rect(b.frame, radius, qm_color(bg, pressed_ == int(i) ? 0.8 : 1.0));
    c.stroke_rounded_rect(b.frame, radius, qm_color(kBorder, L.letter ? 0.5 : 0.24), 1);
    const Size ts = c.measure_text(b.title, kButtonFont);
    c.draw_text_at(b.title, kButtonFont, qm_color(b.primary ? 0xFFFDF6 : 0x2A1A0E),
                   {b.frame.x + (b.frame.width - ts.width) / 2, b.frame.y + (b.frame.height - ts.height) / 2});
  }
  if (L.note) c.draw_text_in("可能消耗额度", kSmallFont, qm_color(0x725840), *L.note);
}

}  // namespace quillmere_desktop::core
