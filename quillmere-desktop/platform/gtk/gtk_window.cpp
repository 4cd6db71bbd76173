// Windows on GTK 3 / X11: the main window's card, floating panels, drawn
// content through the cairo painter, a drawn overlay layer, input before
// the content sees it, and moves, fades and visibility.
#include <cmath>
#include <optional>

#include "../common/cairo_painter.hpp"
#include "gtk_internal.hpp"

namespace quillmere_desktop::platform::gtk {

namespace {

// Draws `draw` through an image surface (cached per size) onto `cr`; gives
// the drawn surface.
cairo_surface_t* paint_drawn(GtkWidget* w, cairo_t* cr, const DrawFn& draw, cairo_surface_t*& cache) {
  // The surface belongs to the caller: `cache` is a reference to its pointer, replaced here when
  // the widget's size changes and freed in the window's destructor. The returned pointer is the
  // same surface, so it must not be destroyed by whoever receives it.
  const int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
  if (!cache || cairo_image_surface_get_width(cache) != width || cairo_image_surface_get_height(cache) != height) {
    if (cache) cairo_surface_destroy(cache);
    cache = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  }
  cairo_t* off = cairo_create(cache);
  // A cached surface still holds the previous frame. Clearing it first keeps old pixels from
  // showing through wherever the new drawing leaves gaps or is translucent.
  cairo_set_operator(off, CAIRO_OPERATOR_CLEAR);
  cairo_paint(off);
  cairo_set_operator(off, CAIRO_OPERATOR_OVER);
  {
    // The inner block ends the painter's life before the cairo context it draws on is destroyed.
    CairoPainter painter(off, ui_font_family());
    if (draw) draw(painter, {double(width), double(height)});
  }
  cairo_destroy(off);
  cairo_surface_flush(cache);
  cairo_save(cr);
  // SOURCE copies alpha along with colour, so a transparent pixel replaces what the target holds.
  // With OVER, the old content would stay visible there.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, cache, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return cache;
}

// GDK delivers only the event types a widget asks for. Both drawing areas add this mask; without
// it they would miss presses, drags and scrolling. The smooth scroll bit makes fractional deltas
// available to translate.
constexpr GdkEventMask kInputMask = GdkEventMask(GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                                 GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK |
                                                 GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);

// A vertical box holds an optional menu bar above a GtkOverlay. The overlay carries one content
// widget, either a web view or a drawing area, and at most one drawn layer on top. Pointer events
// from both go through translate, then to input_ or layer_input_. Running animations are held as
// members, and their callbacks capture this object, so the destructor has to cancel them before
// anything else goes.
class GWindow : public Window {
 public:
  explicit GWindow(const WindowOptions& opts) : opts_(opts), frame_(opts.frame) {
    win_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // GTK owns a toplevel's initial reference, so this takes a second one. It keeps win_ valid in
    // the destructor between gtk_widget_destroy and the final unref.
    g_object_ref_sink(win_);
    GtkWidget* w = GTK_WIDGET(win_);
    gtk_window_set_title(win_, opts.title.c_str());
    gtk_window_set_decorated(win_, !opts.borderless);
    gtk_window_set_keep_above(win_, opts.floating);
    if (opts.all_workspaces) gtk_window_stick(win_);
    gtk_window_set_skip_taskbar_hint(win_, opts.skip_taskbar);
    gtk_window_set_skip_pager_hint(win_, opts.skip_taskbar);
    if (opts.floating) gtk_window_set_type_hint(win_, GDK_WINDOW_TYPE_HINT_UTILITY);
    if (!opts.accepts_focus) {
      gtk_window_set_accept_focus(win_, FALSE);
      gtk_window_set_focus_on_map(win_, FALSE);
    }
    if (opts.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(w);
      GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
      // Transparency needs both an RGBA visual and a running compositor. The answer is read once
      // and then steers draw_card's fill and whether draw_content cuts the window to a shape. The
      // visual has to be set before the window is realized.
      composited_ = rgba && gdk_screen_is_composited(screen);
      if (composited_) gtk_widget_set_visual(w, rgba);
    }
    if (opts.min_size.width > 0 || opts.min_size.height > 0) {
      GdkGeometry g{};
      g.min_width = static_cast<gint>(opts.min_size.width);
      g.min_height = static_cast<gint>(opts.min_size.height);
      gtk_window_set_geometry_hints(win_, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_default_size(win_, static_cast<gint>(opts.frame.width), static_cast<gint>(opts.frame.height));
    gtk_window_move(win_, static_cast<gint>(opts.frame.x), static_cast<gint>(opts.frame.y));
    // This leaves the background to the draw handler below. That handler returns FALSE so GTK goes
    // on to draw the children over the card.
    gtk_widget_set_app_paintable(w, TRUE);
    gtk_widget_add_events(w, GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK | GDK_KEY_PRESS_MASK);
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The box is inset by the border's width, so the content does not cover the line draw_card
    // strokes around the edge.
    gtk_container_set_border_width(GTK_CONTAINER(box_), static_cast<guint>(opts.border_width));
    gtk_container_add(GTK_CONTAINER(win_), box_);
    overlay_ = gtk_overlay_new();
    gtk_box_pack_start(GTK_BOX(box_), overlay_, TRUE, TRUE, 0);

    g_signal_connect(w, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer self) -> gboolean {
      static_cast<GWindow*>(self)->draw_card(w, cr);
      return FALSE;
    }), this);
    g_signal_connect(w, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle* a, gpointer self) {
      static_cast<GWindow*>(self)->shape_card(a->width, a->height);
    }), this);
    g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
      auto* me = static_cast<GWindow*>(self);
      if (me->close_) me->close_();
      return TRUE;  // the window stays; the app decides
    }), this);
    g_signal_connect(w, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
      static_cast<GWindow*>(self)->iconified_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      return FALSE;
    }), this);
    g_signal_connect(w, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer self) -> gboolean {
      static_cast<GWindow*>(self)->configured(e);
      return FALSE;
    }), this);
    g_signal_connect(w, "visibility-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventVisibility* e, gpointer self) -> gboolean {
      auto* me = static_cast<GWindow*>(self);
      me->obscured_ = e->state == GDK_VISIBILITY_FULLY_OBSCURED;
      // The callback carries no argument: the listener has to read is_occluded or is_visible
      // itself. Mapping and unmapping call it too, without changing obscured_.
      if (me->occlusion_) me->occlusion_();
      return FALSE;
    }), this);
    for (const char* sig : {"map-event", "unmap-event"})
      g_signal_connect(w, sig, G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
        auto* me = static_cast<GWindow*>(self);
        if (me->occlusion_) me->occlusion_();
        return FALSE;
      }), this);
    g_signal_connect(w, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
      return static_cast<GWindow*>(self)->key(e);
    }), this);
  }

  ~GWindow() override {
    // Animation callbacks touch this object and its widgets, so they are stopped first. Signal
    // handlers go next, because destroying the window emits signals such as unmap that would
    // otherwise call into a half-destroyed object.
    if (fade_) fade_->cancel();
    if (move_) move_->cancel();
    if (layer_fade_) layer_fade_->cancel();
    g_signal_handlers_disconnect_by_data(win_, this);
    if (popup_) {
      gtk_menu_detach(GTK_MENU(popup_));
      g_object_unref(popup_);
    }
    if (accel_) g_object_unref(accel_);
    if (popup_accel_) g_object_unref(popup_accel_);
    if (child_) g_signal_handlers_disconnect_by_data(child_, this);
    if (layer_) g_signal_handlers_disconnect_by_data(layer_, this);
    // The web view belongs to its owner: take it out before the window goes.
    if (web_child_) gtk_container_remove(GTK_CONTAINER(overlay_), web_child_);
    gtk_widget_destroy(GTK_WIDGET(win_));
    g_object_unref(win_);
    if (drawn_) cairo_surface_destroy(drawn_);
    if (layer_drawn_) cairo_surface_destroy(layer_drawn_);
    if (shape_) cairo_region_destroy(shape_);
  }

  // The window keeps plain pointers to the view's widget and uses them again in its destructor, so
  // that widget has to exist until then. With web_child_ set, redraw leaves the content alone,
  // since a web view paints itself.
  void set_content(WebView& view) override {
    GtkWidget* w = web_view_widget(view);
    web_child_ = w;
    gtk_container_add(GTK_CONTAINER(overlay_), w);
    attach_input(w);
  }

  void set_drawing(DrawFn draw) override {
    draw_ = std::move(draw);
    // A later call only swaps the function: the area and its handlers stay, and the new drawing
    // appears at the next draw. If a web view is already the content, no drawing area is made.
    if (child_) return;
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_add_events(area, kInputMask);
    gtk_container_add(GTK_CONTAINER(overlay_), area);
    g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer self) -> gboolean {
      static_cast<GWindow*>(self)->draw_content(w, cr);
      return TRUE;
    }), this);
    attach_input(area);
  }

  void redraw() override {
    if (child_ && !web_child_) gtk_widget_queue_draw(child_);
    if (layer_) gtk_widget_queue_draw(layer_);
  }

  void on_input(InputFn fn) override { input_ = std::move(fn); }
  void on_moved(std::function<void()> fn) override { moved_ = std::move(fn); }
  bool is_occluded() const override { return obscured_; }
  void on_occlusion(std::function<void()> fn) override { occlusion_ = std::move(fn); }

  void set_cursor(Cursor c) override {
    cursor_ = c;
    apply_cursor();
  }
  void set_tooltip(const std::string& text) override { gtk_widget_set_tooltip_text(GTK_WIDGET(win_), text.c_str()); }

  void set_overlay(DrawFn draw, InputFn input) override {
    // Only one layer can exist. A call made while an old layer is still fading out is ignored as
    // well, because layer_ stays set until that fade ends.
    if (layer_) return;
    layer_draw_ = std::move(draw);
    layer_input_ = std::move(input);
    layer_ = gtk_drawing_area_new();
    gtk_widget_add_events(layer_, kInputMask);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), layer_);
    g_signal_connect(layer_, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer self) -> gboolean {
      auto* me = static_cast<GWindow*>(self);
      paint_drawn(w, cr, me->layer_draw_, me->layer_drawn_);
      return TRUE;
    }), this);
    g_signal_connect(layer_, "event", G_CALLBACK(+[](GtkWidget* w, GdkEvent* e, gpointer self) -> gboolean {
      auto* me = static_cast<GWindow*>(self);
      const auto ev = me->translate(w, e);
      if (!ev) return FALSE;
      if (me->layer_input_) me->layer_input_(*ev);
      return TRUE;  // nothing under the cover sees the pointer
    }), this);
    gtk_widget_show(layer_);
  }

  void remove_overlay(const Motion& motion) override {
    // The second test keeps a repeated call from starting another fade on the same layer. Until
    // the fade's end action runs, the layer still takes input and has_overlay stays true.
    if (!layer_ || layer_fade_) return;
    GtkWidget* layer = layer_;
    layer_fade_ = Animation::run(
        motion, [layer](double p) { gtk_widget_set_opacity(layer, 1 - p); },
        [this] {
          layer_fade_.reset();
          if (!layer_) return;
          // The handlers are disconnected before the widget is destroyed, and the drawing and
          // input functions are dropped last, when no signal can reach them. layer_drawn_ is kept,
          // to be reused by the next layer or freed in the destructor.
          g_signal_handlers_disconnect_by_data(layer_, this);
          gtk_widget_destroy(layer_);
          layer_ = nullptr;
          layer_draw_ = nullptr;
          layer_input_ = nullptr;
        });
  }
  bool has_overlay() const override { return layer_ != nullptr; }

  void show(bool activate) override {
    gtk_widget_show_all(GTK_WIDGET(win_));
    // Presenting the window asks for focus as well as raising it. The other branch only raises it,
    // so a panel can appear without taking the keyboard from the user's current window.
    if (activate) gtk_window_present(win_);
    else if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(win_))) gdk_window_raise(g);
  }
  void hide() override { gtk_widget_hide(GTK_WIDGET(win_)); }
  // GTK still counts an iconified window as visible, so the minimized state, tracked from
  // window-state events, is checked separately.
  bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(win_)) && !iconified_; }
  bool is_minimized() const override { return iconified_; }
  void minimize() override { gtk_window_iconify(win_); }
  Rect frame() const override { return frame_; }

  void set_frame(const Rect& target, const Motion& motion, std::function<void()> done) override {
    if (move_) move_->cancel();
    // frame_ holds the last step placed, not the last target, so a move redirected halfway starts
    // from where the window has got to.
    const Rect from = frame_;
    move_ = Animation::run(
        motion, [this, from, target](double p) { place(from, target, p); },
        [this, done = std::move(done)] {
          // move_ is cleared before `done` runs, so that `done` may start another move. Clearing
          // it afterwards would drop the new animation.
          move_.reset();
          if (done) done();
        });
  }

  // A new fade or opacity takes over from a running fade, whose end action
  // then runs soon.
  void fade_to(double alpha, const Motion& motion, std::function<void()> done) override {
    supersede_fade();
    // The fade starts from the current opacity, so taking over from another fade causes no jump.
    // From 0.4 towards 1, halfway through gives 0.4 + 0.6 * 0.5 = 0.7.
    const double from = gtk_widget_get_opacity(GTK_WIDGET(win_));
    fade_ = Animation::run(
        motion, [this, from, alpha](double p) { gtk_widget_set_opacity(GTK_WIDGET(win_), from + (alpha - from) * p); },
        [this, done = std::move(done)] {
          fade_.reset();
          if (done) done();
        });
  }
  void set_opacity(double alpha) override {
    supersede_fade();
    gtk_widget_set_opacity(GTK_WIDGET(win_), alpha);
  }
  void set_floating(bool floating) override { gtk_window_set_keep_above(win_, floating); }
  void begin_move_drag() override {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win_));
    // No event is passed in, so the pointer's root position is asked from the seat. The drag is
    // begun for button 1, which means the caller should start it from a left press or drag.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(win_, 1, x, y, GDK_CURRENT_TIME);
  }
  void on_close_request(std::function<void()> fn) override { close_ = std::move(fn); }
  void request_close() {
    if (close_) close_();
  }

  void set_menu_bar(const std::vector<MenuItem>& menus, MenuAction act) override {
    if (menu_bar_) gtk_widget_destroy(menu_bar_);
    // The old accelerator group leaves together with the old bar; otherwise the previous menu's
    // shortcuts would stay bound to the window.
    if (accel_) {
      gtk_window_remove_accel_group(win_, accel_);
      g_object_unref(accel_);
    }
    accel_ = gtk_accel_group_new();
    gtk_window_add_accel_group(win_, accel_);
    menu_bar_ = build_menu_bar(menus, act, accel_);
    gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
    // Packing appends the bar below the overlay, so it is moved to position 0 to sit on top.
    gtk_box_reorder_child(GTK_BOX(box_), menu_bar_, 0);
    gtk_widget_show_all(menu_bar_);
  }

  void popup_menu(const std::vector<MenuItem>& menu, MenuAction act) override {
    if (popup_) g_object_unref(popup_);
    // The shortcuts show beside the items; the group is attached to no
    // window, so it binds no key.
    if (!popup_accel_) popup_accel_ = gtk_accel_group_new();
    popup_ = build_menu(menu, act, popup_accel_);
    gtk_widget_show_all(popup_);
    gtk_menu_attach_to_widget(GTK_MENU(popup_), GTK_WIDGET(win_), nullptr);
    gtk_menu_popup_at_pointer(GTK_MENU(popup_), gtk_get_current_event());
  }

  GtkWindow* gtk_window() const { return win_; }

 private:
  void supersede_fade() {
    if (!fade_) return;
    auto done = fade_->take_done();
    fade_.reset();
    if (done) post_idle(std::move(done));
  }

  void place(const Rect& from, const Rect& to, double p) {
    // Each step is rounded to whole pixels, as GTK takes integers. Moving x from 100 to 200 at p =
    // 0.255 gives 125.5, placed as 126. Steps that round to the current frame make no move or
    // resize call.
    auto lerp = [p](double a, double b) { return a + (b - a) * p; };
    const Rect r{std::round(lerp(from.x, to.x)), std::round(lerp(from.y, to.y)), std::round(lerp(from.width, to.width)),
                 std::round(lerp(from.height, to.height))};
    const bool moved = r.x != frame_.x || r.y != frame_.y;
    const bool resized = r.width != frame_.width || r.height != frame_.height;
    frame_ = r;
    // configured compares later reports with this latest step. frame_ is updated at once and
    // moved_ called here, so the matching report finds no difference and does not announce the
    // same move twice.
    pending_ = r;
    pending_since_ = g_get_monotonic_time();
    if (moved) gtk_window_move(win_, static_cast<gint>(r.x), static_cast<gint>(r.y));
    if (resized) gtk_window_resize(win_, static_cast<gint>(r.width), static_cast<gint>(r.height));
    if (moved && moved_) moved_();
  }

  // The window system's word on where the window is. While a move of ours
  // is on its way, older reports are not taken (for at most a second).
  void configured(GdkEventConfigure* e) {
    const Rect r{double(e->x), double(e->y), double(e->width), double(e->height)};
    if (pending_) {
      const bool arrived = r.x == pending_->x && r.y == pending_->y;
      // The monotonic clock counts microseconds, so this is one second. If x = 126 is pending and
      // a report says 110 within that time, only its size is taken. After a second the report
      // wins, which covers a window manager that refuses the requested position.
      if (!arrived && g_get_monotonic_time() - pending_since_ < 1'000'000) {
        frame_.width = r.width;
        frame_.height = r.height;
        return;
      }
      pending_.reset();
    }
    const bool moved = r.x != frame_.x || r.y != frame_.y;
    frame_ = r;
    if (moved && moved_) moved_();
  }

  void attach_input(GtkWidget* w) {
    child_ = w;
    // GTK emits "event" before the specific signals such as button-press-event. When input_
    // returns true the widget never handles the event; a false result, an untranslated event or no
    // handler lets it through.
    g_signal_connect(w, "event", G_CALLBACK(+[](GtkWidget* w, GdkEvent* e, gpointer self) -> gboolean {
      auto* me = static_cast<GWindow*>(self);
      const auto ev = me->translate(w, e);
      return ev && me->input_ && me->input_(*ev);
    }), this);
    // The widget has no GdkWindow before it is realized, so a cursor set earlier is only stored in
    // cursor_. This applies it once the window exists.
    g_signal_connect(w, "realize", G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<GWindow*>(self)->apply_cursor(); }),
                     this);
  }

  void apply_cursor() {
    if (!child_) return;
    GdkWindow* g = gtk_widget_get_window(child_);
    if (!g) return;
    GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(g), cursor_ == Cursor::pointing_hand ? "pointer" : "default");
    gdk_window_set_cursor(g, c);
    // The GdkWindow holds its own reference to the cursor, so the one created here is released. A
    // theme without that name gives null, and the window then uses its parent's cursor.
    if (c) g_object_unref(c);
  }

  std::optional<InputEvent> translate(GtkWidget* w, GdkEvent* e) {
    InputEvent out;
    double rx = 0, ry = 0;
    gdk_event_get_root_coords(e, &rx, &ry);
    // In the receiving widget's space (the event may come from a child window).
    gint ox = 0, oy = 0;
    if (GdkWindow* g = gtk_widget_get_window(w)) gdk_window_get_origin(g, &ox, &oy);
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    // A widget with its own GdkWindow has its origin there already. One without shares its
    // parent's window and needs its allocation subtracted too: root x 530, origin 500 and
    // allocation 10 give local x 20.
    if (gtk_widget_get_has_window(w)) a.x = a.y = 0;
    out.screen = {rx, ry};
    out.local = {rx - ox - a.x, ry - oy - a.y};
    out.time_s = double(gdk_event_get_time(e)) / 1000.0;
    switch (e->type) {
      case GDK_BUTTON_PRESS: {
        const guint button = e->button.button;
        if (button == 3) {
          out.kind = InputEvent::Kind::right_press;
          return out;
        }
        if (button != 1) return std::nullopt;
        out.kind = InputEvent::Kind::press;
        out.click_count = count_click(e->button.time, rx, ry);
        return out;
      }
      case GDK_BUTTON_RELEASE:
        if (e->button.button != 1) return std::nullopt;
        out.kind = InputEvent::Kind::release;
        out.click_count = clicks_;
        return out;
      case GDK_MOTION_NOTIFY:
        // Motion counts only while the left button is held, so plain hovering produces no event
        // here.
        if (!(e->motion.state & GDK_BUTTON1_MASK)) return std::nullopt;
        out.kind = InputEvent::Kind::drag;
        return out;
      case GDK_ENTER_NOTIFY:
        // INFERIOR means the pointer crossed between a window and its own child. It has not really
        // entered or left, and reporting it would make hover state flicker.
        if (e->crossing.detail == GDK_NOTIFY_INFERIOR) return std::nullopt;
        out.kind = InputEvent::Kind::enter;
        return out;
      case GDK_LEAVE_NOTIFY:
        if (e->crossing.detail == GDK_NOTIFY_INFERIOR) return std::nullopt;
        out.kind = InputEvent::Kind::leave;
        return out;
      case GDK_SCROLL: {
        out.kind = InputEvent::Kind::scroll;
        double dx = 0, dy = 0;
        // Smooth devices report fractional deltas. Wheels without them give only a direction,
        // turned into one step up (-1) or down (1). Sideways steps leave scroll_dy untouched.
        if (gdk_event_get_scroll_deltas(e, &dx, &dy)) out.scroll_dy = dy;
        else if (e->scroll.direction == GDK_SCROLL_UP) out.scroll_dy = -1;
        else if (e->scroll.direction == GDK_SCROLL_DOWN) out.scroll_dy = 1;
        return out;
      }
      default:
        return std::nullopt;  // 2BUTTON_PRESS and the like: counted by hand above
    }
  }

  int count_click(guint32 time, double x, double y) {
    gint interval = 400, distance = 5;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &interval, "gtk-double-click-distance", &distance,
                 nullptr);
    // Each press is compared with the one before it. With a 400 ms interval and a still pointer,
    // presses at 1000, 1300 and 1900 count 1, 2 and 1. The unsigned subtraction stays right when
    // the 32-bit millisecond time wraps around.
    const bool again = last_press_time_ && time - *last_press_time_ <= guint32(interval) &&
                       std::abs(x - last_press_.x) <= distance && std::abs(y - last_press_.y) <= distance;
    clicks_ = again ? clicks_ + 1 : 1;
    last_press_time_ = time;
    last_press_ = {x, y};
    return clicks_;
  }

  // Keys come from the toplevel and carry no position. They go to input_ even while a layer is up.
  // Returning TRUE stops GTK's own handling, including the menu bar's shortcuts, so the handler
  // should claim only keys it uses.
  gboolean key(GdkEventKey* e) {
    if (!input_) return FALSE;
    InputEvent out;
    out.kind = InputEvent::Kind::key;
    out.time_s = double(e->time) / 1000.0;
    const char* name = gdk_keyval_name(e->keyval);
    out.key = name ? name : "";
    return input_(out) ? TRUE : FALSE;
  }

  void draw_content(GtkWidget* w, cairo_t* cr) {
    cairo_surface_t* s = paint_drawn(w, cr, draw_, drawn_);
    if (!opts_.transparent || composited_) return;
    // Without a compositor, the window is cut to what was drawn.
    cairo_region_t* region = gdk_cairo_region_create_from_surface(s);
    // Draws can be frequent while the outline rarely changes, so an equal region is freed and the
    // window keeps its shape. Otherwise shape_ takes ownership of the new one.
    if (shape_ && cairo_region_equal(shape_, region)) {
      cairo_region_destroy(region);
      return;
    }
    if (shape_) cairo_region_destroy(shape_);
    shape_ = region;
    gtk_widget_shape_combine_region(GTK_WIDGET(win_), shape_);
  }

  // The window's own drawing under its content.
  void draw_card(GtkWidget* w, cairo_t* cr) {
    const double width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
    if (opts_.transparent) {
      cairo_save(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      // See-through where the desktop composites; else the pill's light fill.
      if (composited_) cairo_set_source_rgba(cr, 0, 0, 0, 0);
      else cairo_set_source_rgb(cr, 1.0, 0xFD / 255.0, 0xF6 / 255.0);
      cairo_paint(cr);
      cairo_restore(cr);
      return;
    }
    cairo_set_source_rgb(cr, opts_.background.red, opts_.background.green, opts_.background.blue);
    cairo_paint(cr);
    if (opts_.border_width > 0) {
      // A stroke is centred on its path, so the path lies half a line width inside the edge. With
      // a border of 2, b is 1 and the line covers pixels 0 to 2 instead of being half cut off.
      const double r = opts_.corner_radius, b = opts_.border_width / 2;
      cairo_new_sub_path(cr);
      cairo_arc(cr, width - r - b, r + b, r, -M_PI / 2, 0);
      cairo_arc(cr, width - r - b, height - r - b, r, 0, M_PI / 2);
      cairo_arc(cr, r + b, height - r - b, r, M_PI / 2, M_PI);
      cairo_arc(cr, r + b, r + b, r, M_PI, 3 * M_PI / 2);
      cairo_close_path(cr);
      cairo_set_source_rgba(cr, opts_.border.red, opts_.border.green, opts_.border.blue, opts_.border.alpha);
      cairo_set_line_width(cr, opts_.border_width);
      cairo_stroke(cr);
    }
  }

  // Rounded corners through the X shape, which needs no compositor.
  void shape_card(int width, int height) {
    // size-allocate can repeat with an unchanged size, so the region is rebuilt only for a new
    // one. A radius of zero leaves the window's shape alone.
    if (opts_.corner_radius <= 0 || (width == shaped_w_ && height == shaped_h_)) return;
    shaped_w_ = width;
    shaped_h_ = height;
    const int r = static_cast<int>(opts_.corner_radius);
    cairo_region_t* region = cairo_region_create();
    for (int y = 0; y < height; ++y) {
      int inset = 0;
      // dy counts rows into a corner, from 1 next to the straight part up to r at the outer edge,
      // and is 0 between the corners. With r = 10, the top row has dy = 10: the root of 100 -
      // 90.25 is about 3.1, floored to 3, so 7 pixels are cut from each side. The half pixel
      // samples the circle at the row's middle.
      const int dy = y < r ? r - y : (y >= height - r ? y - (height - r - 1) : 0);
      if (dy > 0) inset = r - static_cast<int>(std::floor(std::sqrt(double(r * r - (dy - 0.5) * (dy - 0.5)))));
      cairo_rectangle_int_t row{inset, y, std::max(0, width - 2 * inset), 1};
      cairo_region_union_rectangle(region, &row);
    }
    gtk_widget_shape_combine_region(GTK_WIDGET(win_), region);
    cairo_region_destroy(region);
  }

  WindowOptions opts_;
  GtkWindow* win_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  GtkAccelGroup* popup_accel_ = nullptr;
  GtkWidget* popup_ = nullptr;
  GtkWidget* child_ = nullptr;      // the content: a web view or the drawing area
  GtkWidget* web_child_ = nullptr;  // the content when it is a web view
  GtkWidget* layer_ = nullptr;
  bool composited_ = false;
  bool iconified_ = false;
  bool obscured_ = false;
  // -1 matches no real size, so the first allocation always passes the size comparison.
  int shaped_w_ = -1, shaped_h_ = -1;
  Rect frame_;
  // The position last requested by place and not yet confirmed by a configure event; empty when
  // the window system's reports are taken as they come.
  std::optional<Rect> pending_;
  gint64 pending_since_ = 0;
  Cursor cursor_ = Cursor::arrow;
  std::optional<guint32> last_press_time_;
  Point last_press_;
  int clicks_ = 1;
  DrawFn draw_, layer_draw_;
  InputFn input_, layer_input_;
  std::function<void()> close_, moved_, occlusion_;
  std::shared_ptr<Animation> fade_, move_, layer_fade_;
  cairo_surface_t* drawn_ = nullptr;
  cairo_surface_t* layer_drawn_ = nullptr;
  cairo_region_t* shape_ = nullptr;
};

}  // namespace

std::unique_ptr<Window> make_window(const WindowOptions& opts) { return std::make_unique<GWindow>(opts); }

// The cast is unchecked, so the window has to be one created by make_window. The same holds for
// request_close below, which runs the same callback as the title bar's close button and does
// nothing if none is set.
GtkWindow* gtk_window_of(Window& window) { return static_cast<GWindow&>(window).gtk_window(); }

void request_close(Window& window) { static_cast<GWindow&>(window).request_close(); }

}  // namespace quillmere_desktop::platform::gtk
