#include "hooks.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core_model/json.hpp"
#include "core_model/unicode.hpp"
#include "core_store/workshop/offers.hpp"

namespace quillmere_ctl {

namespace fs = std::filesystem;
namespace unicode = core_model::unicode;
using OJson = nlohmann::ordered_json;

namespace {

std::optional<std::string> trimmed_or_none(std::string_view s) {
  const std::string_view t = unicode::trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

const OJson* string_member(const OJson& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &*it;
}

}  // namespace

HookInput parse_hook_input(std::string_view text) {
  HookInput in;
  const std::string_view trimmed = unicode::trim(text);
  auto doc = core_model::json::parse_strict(trimmed);
  if (!doc) {
    in.prompt = std::string(trimmed);
    return in;
  }
  for (const char* key : {"prompt", "user_prompt", "message"}) {
    if (const OJson* v = string_member(*doc, key)) {
      in.prompt = std::string(unicode::trim(v->get_ref<const std::string&>()));
      break;
    }
  }
  const OJson* sid = string_member(*doc, "session_id");
  if (!sid) sid = string_member(*doc, "sessionId");
  if (sid) in.session_id = trimmed_or_none(sid->get_ref<const std::string&>());
  if (const OJson* cwd = string_member(*doc, "cwd")) in.cwd = trimmed_or_none(cwd->get_ref<const std::string&>());
  return in;
}

// ---- live hook -----------------------------------------------------------------

namespace {

constexpr std::size_t kInputCap = 4u << 20;

// The file's whole text, or none.
std::optional<std::string> read_small_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > 4096) break;  // a port or a token is a few bytes
  }
  ::close(fd);
  return out;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  text = unicode::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The folder of the database path: "." for a bare name, none for the root
// or an empty path.
std::optional<fs::path> database_folder(const fs::path& db_path) {
  if (db_path.empty() || db_path == db_path.root_path()) return std::nullopt;
  const fs::path parent = db_path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

bool has_last_component(std::string_view path) {
  fs::path p(path);
  while (!p.empty() && (p.filename().empty() || p.filename() == ".")) {
    if (p == p.root_path()) return false;
    p = p.parent_path();
  }
  if (p.empty() || p == p.root_path()) return false;
  return p.filename() != "..";
}

int connect_with_timeout(uint16_t port, int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc < 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  if (rc < 0) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) != 1) {
      ::close(fd);
      return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  // Back to blocking I/O bounded by the socket time-outs.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool send_all(int fd, std::string_view data, std::string& error) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::strerror(n < 0 ? errno : EPIPE);
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> live_hook_body(const OJson& input, std::string_view event, HookProvider provider,
                                          const std::optional<std::string>& workshop_claim) {
  const OJson* sid = string_member(input, "session_id");
  if (!sid || sid->get_ref<const std::string&>().empty()) return std::nullopt;
  // nlohmann::json keeps members in byte order of their keys.
  nlohmann::json payload = nlohmann::json::object();
  payload["session_id"] = *sid;
  for (const char* key : {"tool_name", "notification_type", "agent_id"})
    if (const OJson* v = string_member(input, key)) payload[key] = *v;
  if (provider == HookProvider::Claude)
    if (const OJson* v = string_member(input, "prompt_id")) payload["prompt_id"] = *v;
  // The full folder path: the live table compares it with the folders the
  // log scan finds, which are absolute.
  if (const OJson* cwd = string_member(input, "cwd"); cwd && has_last_component(cwd->get_ref<const std::string&>()))
    payload["cwd"] = *cwd;
  if (auto ti = input.find("tool_input"); ti != input.end() && ti->is_object()) {
    if (auto todos = ti->find("todos"); todos != ti->end() && todos->is_array())
      payload["tool_input"] = nlohmann::json{{"todos", *todos}};
  }
  if (workshop_claim) payload["workshop_claim"] = *workshop_claim;
  nlohmann::json body = nlohmann::json::object();
  body["event"] = std::string(event);
  body["payload"] = std::move(payload);
  body["provider"] = provider == HookProvider::Claude ? "claude" : "workbuddy";
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void run_live_hook(const fs::path& db_path, std::string_view event, HookProvider provider, Io& io,
                   LiveHookLimits limits) {
  const auto folder = database_folder(db_path);
  if (!folder) return;
  const auto port_text = read_small_file(*folder / "live.port");
  if (!port_text) return;
  const auto port = parse_port(*port_text);
  if (!port) return;
  // The engine lets no /api/ request in without its per-start token.
  const auto token_text = read_small_file(*folder / "live.token");
  if (!token_text) return;
  const std::string token(unicode::trim(*token_text));
  if (token.empty()) return;

  const Io::Input raw = io.read_stdin(kInputCap);
  std::optional<OJson> input;
  if (raw.complete) {
    auto doc = core_model::json::parse_strict(raw.text);
    if (doc) input = std::move(*doc);
  }
  if (!input) {
    io.write_stderr("Quillmere: unreadable live hook input\n");
    return;
  }
  const OJson* sid = string_member(*input, "session_id");
  if (!sid || sid->get_ref<const std::string&>().empty()) {
    io.write_stderr("Quillmere: missing hook session id\n");
    return;
  }
  const auto agent_id = input->find("agent_id");
  const bool main_agent = agent_id == input->end() || agent_id->is_null();

  std::optional<std::string> claim;
  if (provider == HookProvider::WorkBuddy) {
    if (!main_agent) return;
    if (const OJson* name = string_member(*input, "hook_event_name"); name && name->get_ref<const std::string&>() != event) return;
  } else if ((event == "Stop" || event == "SessionEnd" || event == "PostToolUse" || event == "PermissionRequest") &&
             main_agent) {
    const OJson* prompt_id = string_member(*input, "prompt_id");
    if (prompt_id) {
      auto taken = core_store::workshop::take(db_path, sid->get_ref<const std::string&>(),
                                              prompt_id->get_ref<const std::string&>());
      if (!taken) {
        io.write_stderr("Quillmere: workshop lookup failed: " + taken.error() + "\n");
      } else if (*taken && event == "PostToolUse") {
        OJson out = OJson::object();
        out["hookSpecificOutput"]["additionalContext"] = (*taken)->text;
        out["hookSpecificOutput"]["hookEventName"] = "PostToolUse";
        const std::string line = out.dump(-1, ' ', false, OJson::error_handler_t::replace) + "\n";
        if (io.write_stdout(line)) claim = (*taken)->request_id;
        else io.write_stderr("Quillmere: could not return the workshop reminder\n");
      }
    }
  }

  const auto body = live_hook_body(*input, event, provider, claim);
  if (!body) return;
  const int fd = connect_with_timeout(*port, limits.connect_ms);
  if (fd < 0) return;
  timeval tv{limits.io_ms / 1000, (limits.io_ms % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string path = provider == HookProvider::Claude ? "/api/live/event" : "/api/live/event/workbuddy";
  const std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "x-quillmere-token: {}\r\nConnection: close\r\n\r\n",
      path, *port, body->size(), token);
  std::string error;
  if (!send_all(fd, head, error) || !send_all(fd, *body, error)) {
    io.write_stderr("Quillmere: live event could not be sent: " + error + "\n");
    ::close(fd);
    return;
  }
  char reply[256] = {};
  ssize_t n;
  do n = ::recv(fd, reply, sizeof reply, 0);
  while (n < 0 && errno == EINTR);
  if (n < 13 || std::memcmp(reply, "HTTP/1.1 200 ", 13) != 0)
    io.write_stderr("Quillmere: live event not acknowledged\n");
  ::close(fd);
}

}  // namespace quillmere_ctl
