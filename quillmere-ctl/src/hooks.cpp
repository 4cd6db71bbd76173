#include "hooks.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <expected>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core_ingest/live/rendezvous.hpp"
#include "core_model/json.hpp"
#include "core_model/unicode.hpp"
#include "core_store/workshop/offers.hpp"

namespace quillmere_ctl {

namespace fs = std::filesystem;
namespace unicode = core_model::unicode;
namespace rendezvous = core_ingest::live::rendezvous;
using OJson = nlohmann::ordered_json;

namespace {

// Hook input is a small object from the agent; nothing of it nests deeper.
constexpr int kHookInputDepth = 128;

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
  auto doc = core_model::json::parse_strict(trimmed, kHookInputDepth);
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

// Whether a socket bound to `addr` (network byte order; 4 bytes for IPv4,
// 16 for IPv6) takes connections to 127.0.0.1: bound to it, to
// ::ffff:127.0.0.1 or to the wildcard address.
bool takes_loopback(const unsigned char* addr, bool v6) {
  static constexpr unsigned char kLoopback4[4] = {127, 0, 0, 1};
  static constexpr unsigned char kAny[16] = {};
  static constexpr unsigned char kMappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return v6 ? std::memcmp(addr, kAny, 16) == 0 || std::memcmp(addr, kMappedLoopback, 16) == 0
            : std::memcmp(addr, kLoopback4, 4) == 0 || std::memcmp(addr, kAny, 4) == 0;
}

#ifdef __linux__
// The text of one socket table; none when the file does not exist (no
// IPv6, say). Bounded: a table past the bound cannot be checked whole.
std::expected<std::optional<std::string>, std::string> read_socket_table(const std::string& path) {
  constexpr std::size_t kCap = 64u << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(path + ": " + std::strerror(errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = path + ": " + std::strerror(errno);
      ::close(fd);
      return std::unexpected(why);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kCap) {
      ::close(fd);
      return std::unexpected(path + ": too large to check");
    }
  }
  ::close(fd);
  return text;
}

// Why the listener on `port` is not to be sent to, or none when every
// socket listening there belongs to this user. Another account may listen
// on the port a stopped engine left in live.port. The kernel is asked for
// the listening sockets alone, so the answer comes at once however many
// sockets the machine holds; the tables are read when it cannot be asked
// and when the caller names its own.
std::optional<std::string> foreign_listener(uint16_t port, const std::vector<std::string>& tables) {
  std::vector<uint32_t> owners;
  bool asked = false;
  if (tables == LiveHookLimits{}.listener_tables) {
    if (auto found = netlink_listener_uids(port)) {
      owners = std::move(*found);
      asked = true;
    }
  }
  if (!asked) {
    bool read_any = false;
    for (const std::string& path : tables) {
      auto text = read_socket_table(path);
      if (!text) return text.error();
      if (!*text) continue;
      read_any = true;
      for (uint32_t uid : loopback_listener_uids(**text, port)) owners.push_back(uid);
    }
    if (!read_any) return std::string("no socket table to check who listens");
  }
  if (owners.empty()) return fmt::format("no listener found on port {}", port);
  const uint32_t me = ::geteuid();
  for (uint32_t uid : owners)
    if (uid != me) return fmt::format("port {} is listened on by another user (uid {})", port, uid);
  return std::nullopt;
}
#endif

}  // namespace

std::vector<uint32_t> loopback_listener_uids(std::string_view table, uint16_t port) {
  // A row: "sl: local rem st tx:rx tr:when retrnsmt uid ...", the local
  // address as hex words of 32 bits in the machine's byte order, then ":"
  // and the port in hex; state 0A is listening.
  auto number = [](std::string_view text, int base, auto& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
  };
  std::vector<uint32_t> uids;
  for (std::size_t start = 0; start < table.size();) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    const auto fields = unicode::split_white_space(table.substr(start, end - start));
    start = end + 1;
    if (fields.size() < 8 || fields[3] != "0A") continue;
    const std::size_t colon = fields[1].find(':');
    const std::string_view addr = fields[1].substr(0, colon);
    uint16_t local_port = 0;
    uint32_t uid = 0;
    if (colon == std::string_view::npos || !number(fields[1].substr(colon + 1), 16, local_port) ||
        local_port != port || !number(fields[7], 10, uid) || (addr.size() != 8 && addr.size() != 32))
      continue;
    unsigned char bytes[16] = {};
    bool parsed = true;
    for (std::size_t w = 0; w * 8 < addr.size(); ++w) {
      uint32_t word = 0;
      parsed = parsed && number(addr.substr(w * 8, 8), 16, word);
      std::memcpy(bytes + w * 4, &word, 4);
    }
    if (parsed && takes_loopback(bytes, addr.size() == 32)) uids.push_back(uid);
  }
  return uids;
}

#ifdef __linux__
std::expected<std::vector<uint32_t>, int> netlink_listener_uids(uint16_t port) {
  // Bounds: the kernel filters the port itself, so a handful of answers in
  // one read is usual; more than this many is not checked here.
  constexpr int kMaxMessages = 4096;
  constexpr int kMaxReads = 256;
  constexpr int kWaitMs = 500;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::unexpected(errno);
  const timeval tv{0, kWaitMs * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int rcvbuf = 256 << 10;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  auto fail = [fd](int error) {
    ::close(fd);
    return std::unexpected(error);
  };
  std::vector<uint32_t> uids;
  int messages = 0, reads = 0;
  uint32_t seq = 0;
  for (const int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr head;
      inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.head.nlmsg_seq = ++seq;
    ask.req.sdiag_family = static_cast<uint8_t>(family);
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = 1u << TCP_LISTEN;
    ask.req.id.idiag_sport = htons(port);
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do sent = ::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof ask)) return fail(sent < 0 ? errno : EIO);
    alignas(nlmsghdr) char buf[32768];
    for (bool done = false; !done;) {
      if (++reads > kMaxReads) return fail(E2BIG);
      sockaddr_nl from{};
      socklen_t from_len = sizeof from;
      ssize_t n;
      // MSG_TRUNC: the whole length, so a cut message is seen as one.
      do n = ::recvfrom(fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
      while (n < 0 && errno == EINTR);
      if (n < 0) return fail(errno);
      if (n > static_cast<ssize_t>(sizeof buf)) return fail(EMSGSIZE);
      if (n == 0 || from.nl_pid != 0) return fail(EIO);
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (++messages > kMaxMessages) return fail(E2BIG);
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          return fail(h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) && e->error < 0 ? -e->error : EIO);
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->idiag_state != TCP_LISTEN || ntohs(m->id.idiag_sport) != port) continue;
        if (m->idiag_family != AF_INET && m->idiag_family != AF_INET6) continue;
        if (takes_loopback(reinterpret_cast<const unsigned char*>(m->id.idiag_src), m->idiag_family == AF_INET6))
          uids.push_back(m->idiag_uid);
      }
    }
  }
  ::close(fd);
  return uids;
}
#endif

std::optional<std::string> live_hook_body(const OJson& input, std::string_view event, HookProvider provider,
                                          const std::optional<std::string>& workshop_claim) {
  const OJson* sid = string_member(input, "session_id");
  if (!sid || sid->get_ref<const std::string&>().empty()) return std::nullopt;
  // nlohmann::json keeps members in byte order of their keys.
  nlohmann::json payload = nlohmann::json::object();
  payload["session_id"] = *sid;
  for (const char* key : {"tool_name", "notification_type", "agent_id"})
    if (const OJson* v = string_member(input, key)) payload[key] = *v;
  if (provider == HookProvider::claude)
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
  body["provider"] = std::string(core_ingest::live::hook_provider_name(provider));
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void run_live_hook(const fs::path& db_path, std::string_view event, HookProvider provider, Io& io,
                   LiveHookLimits limits) {
  const auto folder = rendezvous::folder_of(db_path);
  if (!folder) return;
  const auto port = rendezvous::read_port(*folder);
  if (!port) return;
  // The engine lets no /api/ request in without its per-start token.
  const auto token_read = rendezvous::read_token(*folder);
  if (!token_read) {
    io.write_stderr("Quillmere: live.token ignored: " + token_read.error() + "\n");
    return;
  }
  if (!*token_read) return;
  const std::string& token = **token_read;

  const Io::Input raw = io.read_stdin(kInputCap);
  std::optional<OJson> input;
  if (raw.complete) {
    auto doc = core_model::json::parse_strict(raw.text, kHookInputDepth);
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
  if (provider == HookProvider::workbuddy) {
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
#ifdef __linux__
  // Checked once connected, so the listener checked is the one that took
  // this connection (unless it has closed since, which refuses too).
  if (const auto refused = foreign_listener(*port, limits.listener_tables)) {
    io.write_stderr("Quillmere: live event not sent: " + *refused + "\n");
    ::close(fd);
    return;
  }
#endif
  timeval tv{limits.io_ms / 1000, (limits.io_ms % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string path = provider == HookProvider::claude ? "/api/live/event" : "/api/live/event/workbuddy";
  const std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "x-quillmere-token: {}\r\nConnection: close\r\n\r\n",
      path, *port, body->size(), token);
  // In one write: the engine takes a request that arrives in pieces for one
  // that trickles, and closes it first when it needs room.
  std::string error;
  if (!send_all(fd, head + *body, error)) {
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
