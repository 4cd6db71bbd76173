// Desktop notifications through libnotify, on the session bus's
// notification daemon. A notification of the same identifier reuses its
// libnotify object, so the daemon replaces the one it shows. The user info
// stays in the app; the daemon sees only the title and body.
#include <libnotify/notify.h>

#include <map>

#include "gtk_internal.hpp"

namespace quillmere_desktop::platform::gtk {

namespace {

// Each posted identifier gets one entry in shown_, which stays there after the notification
// closes, so a later post under that identifier finds it and updates it. GLib callbacks get a Key,
// not this object, and reach back through a weak pointer that the destructor blanks.
class GNotifications : public Notifications {
 public:
  GNotifications() {
    // Without a session bus there is nobody to talk to.
    const char* bus = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    // Either a non-empty bus address or an existing socket counts: with XDG_RUNTIME_DIR at
    // /run/user/1000, the file looked for is /run/user/1000/bus. With neither, notify_init is not
    // reached and post() refuses.
    const bool have_bus = (bus && *bus) || (runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS));
    available_ = have_bus && notify_init("Quillmere");
    alive_ = std::make_shared<GNotifications*>(this);
  }
  ~GNotifications() override {
    *alive_ = nullptr;
    for (auto& [id, e] : shown_) {
      // The "closed" handler was connected with e.key as its data, so that pointer finds it again.
      // The key is deleted last, after the handler and our reference to the notification are gone.
      g_signal_handlers_disconnect_by_data(e.n, e.key);
      g_object_unref(e.n);
      delete e.key;
    }
    if (available_) notify_uninit();
  }

  bool available() const override { return available_; }

  void request_permission(std::function<void(bool, std::optional<std::string>)> done) override {
    // Notifications show when a daemon answers on the bus.
    auto* call = new std::function<void(bool, std::optional<std::string>)>(std::move(done));
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, +[](GObject*, GAsyncResult* res, gpointer data) {
      // Takes the heap copy back into ownership, so the early return below frees it too; the
      // success path hands it on with release().
      std::unique_ptr<std::function<void(bool, std::optional<std::string>)>> done(
          static_cast<std::function<void(bool, std::optional<std::string>)>*>(data));
      GError* error = nullptr;
      GDBusConnection* bus = g_bus_get_finish(res, &error);
      if (!bus) {
        const std::string why = error ? error->message : "no session bus";
        g_clear_error(&error);
        (*done)(false, why);
        return;
      }
      // The reply's content is not looked at: an answer within 5000 ms means yes, and an error or
      // a timeout means no, with the error's text as the reason.
      g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "GetServerInformation", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                             +[](GObject* src, GAsyncResult* r, gpointer d) {
                               std::unique_ptr<std::function<void(bool, std::optional<std::string>)>> done(
                                   static_cast<std::function<void(bool, std::optional<std::string>)>*>(d));
                               GError* e = nullptr;
                               GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), r, &e);
                               if (v) {
                                 g_variant_unref(v);
                                 (*done)(true, std::nullopt);
                               } else {
                                 const std::string why = e ? e->message : "no notification daemon";
                                 g_clear_error(&e);
                                 (*done)(false, why);
                               }
                             },
                             done.release());
      // The pending call holds its own reference to the connection, so ours can go before the
      // reply comes.
      g_object_unref(bus);
    }, call);
  }

  std::expected<void, std::string> post(const Notification& n) override {
    if (!available_) return std::unexpected(std::string("no notification service"));
    auto it = shown_.find(n.identifier);
    if (it == shown_.end()) {
      Entry e;
      e.n = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
      // One key serves both the "default" action and the "closed" signal. The entry owns it, and
      // it must live as long as the notification can call back.
      e.key = new Key{alive_, n.identifier};
      notify_notification_add_action(e.n, "default", "查看", +[](NotifyNotification*, char*, gpointer key) {
        static_cast<Key*>(key)->answer(true);
      }, e.key, nullptr);
      g_signal_connect(e.n, "closed", G_CALLBACK(+[](NotifyNotification* nn, gpointer key) {
        // Reason 2: the user dismissed it.
        if (notify_notification_get_closed_reason(nn) == 2) static_cast<Key*>(key)->answer(false);
      }), e.key);
      // Entry is copied into the map with its raw pointers; having no destructor, the local one
      // frees nothing as it goes.
      it = shown_.emplace(n.identifier, e).first;
    } else {
      notify_notification_update(it->second.n, n.title.c_str(), n.body.c_str(), nullptr);
      // Hints outlive an update. Without the clearing, a post with sound followed by one without
      // would carry both "sound-name" and "suppress-sound".
      notify_notification_clear_hints(it->second.n);
    }
    // Set before showing, so an answer to the replaced notification carries the newest user info.
    it->second.user_info = n.user_info;
    NotifyNotification* nn = it->second.n;
    if (n.sound) notify_notification_set_hint(nn, "sound-name", g_variant_new_string("message-new-instant"));
    else notify_notification_set_hint(nn, "suppress-sound", g_variant_new_boolean(TRUE));
    notify_notification_set_hint(nn, "desktop-entry", g_variant_new_string("quillmere-desktop"));
    GError* error = nullptr;
    // On failure the entry stays in shown_, so the next post of this identifier takes the update
    // path.
    if (!notify_notification_show(nn, &error)) {
      const std::string why = error ? error->message : "notification not shown";
      g_clear_error(&error);
      return std::unexpected(why);
    }
    return {};
  }

  void on_response(std::function<void(const Json&, bool)> fn) override { response_ = std::move(fn); }

 private:
  struct Key {
    // Points to a shared cell that holds the owner's address. The cell may be gone or may hold
    // null, and answer() checks for both.
    std::weak_ptr<GNotifications*> owner;
    std::string identifier;
    // True stands for the "default" action, false for a dismissal. The entry is looked up at the
    // time of the answer, and without a registered response function the answer is dropped.
    void answer(bool default_action) const {
      auto s = owner.lock();
      if (!s || !*s) return;
      GNotifications& me = **s;
      auto it = me.shown_.find(identifier);
      if (it == me.shown_.end() || !me.response_) return;
      const Json info = it->second.user_info;
      // The function and the info are copied into the closure, so the queued call needs neither
      // this key nor the GNotifications object when it runs.
      post_idle([fn = me.response_, info, default_action] { fn(info, default_action); });
    }
  };
  struct Entry {
    NotifyNotification* n = nullptr;
    Key* key = nullptr;
    Json user_info;
  };

  bool available_ = false;
  std::map<std::string, Entry> shown_;
  std::function<void(const Json&, bool)> response_;
  std::shared_ptr<GNotifications*> alive_;
};

}  // namespace

std::unique_ptr<Notifications> make_notifications() { return std::make_unique<GNotifications>(); }

}  // namespace quillmere_desktop::platform::gtk
