#include "quillmere_desktop/core/workshop_bridge.hpp"

#include <array>

#include "quillmere_desktop/core/engine_launch.hpp"
#include "quillmere_desktop/core/journal_prompt.hpp"

namespace quillmere_desktop::core {

namespace {

bool g_confirming = false;

struct Timing {
  std::string_view mode;
  std::string_view button;
};
constexpr Timing kTimings[] = {
    {"queue", "当前工作结束后发送"},
    {"steer", "立即发送"},
    {"hook", "下次工具完成后提醒"},
    {"inbox", "放入收件箱"},
};

// "http://127.0.0.1:<port>/…": the engine's loopback address.
bool loopback_http(const std::string& url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return false;
  std::size_t i = prefix.size();
  const std::size_t digits = i;
  while (i < url.size() && url[i] >= '0' && url[i] <= '9') ++i;
  return i > digits && (i == url.size() || url[i] == '/');
}

bool trusted(const platform::ScriptMessage& m, const WorkshopPage& page) {
  if (!page.expected_url || !loopback_http(*page.expected_url)) return false;
  if (m.handler != "workshop") return false;
  // The handler belongs to this view's own content manager and its
  // navigation filter keeps every frame on the engine's pages; what the
  // platform tells of the sender is the view's address when it posted.
  if (!page.view || !page.is_expected || !page.is_expected(m.view_uri)) return false;
  if (!page.is_expected(page.view->uri()) || page.view->is_loading()) return false;
  return page.window && page.window->is_visible() && !page.window->is_minimized();
}

std::optional<LiveSessionDTO> target(platform::Platform& p, const WorkshopPage& page,
                                     const WorkshopCommand::Deliver& d) {
  if (!page.snapshot) return std::nullopt;
  const auto snap = page.snapshot();
  if (!snap) return std::nullopt;
  return snap->workshop_target(d.session_id, d.turn_started_ms, d.mode, p.now_ms());
}

std::string new_request_id(platform::Platform& p) {
  std::array<uint8_t, 16> b{};
  const auto r = p.random_bytes(16);
  std::copy_n(r.begin(), std::min<std::size_t>(16, r.size()), b.begin());
  return format_read_key(b);
}

void write(platform::Platform& p, const WorkshopPage& page, const WorkshopCommand& cmd,
           const platform::WebView::Reply& reply) {
  const std::string id = new_request_id(p);
  const auto line = cmd.line(id);
  if (!line || !page.pipe->write_line(*line)) {
    p.log("Quillmere: workshop pipe failed");
    reply(Json("unknown"));
    return;
  }
  reply(Json(id));
}

}  // namespace

std::optional<std::string> delivery_timing(std::string_view mode) {
  for (const auto& t : kTimings)
    if (t.mode == mode) return std::string(t.button);
  return std::nullopt;
}

bool WorkshopBridge::confirming() { return g_confirming; }

namespace {

// "copy": any trusted page, no pipe needed.
void copy_text(platform::Platform& p, const Json& body, const platform::WebView::Reply& reply) {
  const auto text = body.find("text");
  if (text == body.end() || !text->is_string() || !WorkshopCommand::valid_text(text->get_ref<const std::string&>())) {
    reply(std::unexpected(std::string(kCheckCopyText)));
    return;
  }
  const std::string& t = text->get_ref<const std::string&>();
  const bool set = p.set_clipboard_text(t);
  reply(Json(set && p.clipboard_text() == t ? "copied" : "failed"));
}

// A delivery: the mode, the target, the user's word in the letter, and the
// same target again afterwards (time passed while the user read).
void deliver(platform::Platform& p, const platform::ScriptMessage& m, const WorkshopPage& page,
             const WorkshopCommand& cmd, const platform::WebView::Reply& reply) {
  const auto& d = std::get<WorkshopCommand::Deliver>(cmd.value);
  const auto timing = delivery_timing(d.mode);
  const auto shown = timing ? target(p, page, d) : std::nullopt;
  if (!shown) {
    reply(Json("rejected"));
    return;
  }
  g_confirming = true;
  auto dialog = JournalPrompt::delivery(p, *shown, *timing, d.text);
  const bool approved = dialog->present();
  dialog.reset();
  g_confirming = false;
  if (!approved) {
    reply(Json("cancelled"));
    return;
  }
  const auto now = trusted(m, page) ? target(p, page, d) : std::nullopt;
  if (!now || now->agent_id != shown->agent_id || now->directory != shown->directory ||
      now->project_name != shown->project_name) {
    reply(Json("rejected"));
    return;
  }
  write(p, page, cmd, reply);
}

}  // namespace

void WorkshopBridge::handle(platform::Platform& p, const platform::ScriptMessage& m, const WorkshopPage& page,
                            const platform::WebView::Reply& reply) {
  // 1. The gate.
  if (g_confirming || !trusted(m, page) || !m.body.is_object()) {
    reply(std::unexpected(std::string(kCheckWindowText)));
    return;
  }
  // 2. Copy.
  if (const auto cmd = m.body.find("cmd"); cmd != m.body.end() && *cmd == "copy") {
    copy_text(p, m.body, reply);
    return;
  }
  // 3. Anything else needs the pipe and a valid command for the page.
  const auto cmd = page.pipe ? WorkshopCommand::parse(m.body, page.source) : std::nullopt;
  if (!cmd) {
    reply(Json("rejected"));
    return;
  }
  // 4. An acceptance is written without a dialog; 5. a delivery after one.
  if (std::holds_alternative<WorkshopCommand::Deliver>(cmd->value)) deliver(p, m, page, *cmd, reply);
  else write(p, page, *cmd, reply);
}

}  // namespace quillmere_desktop::core
