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
#include <chrono>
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

// Connects to 127.0.0.1:`port` within `timeout_ms`, the socket's reads and
// writes then bounded by `io_ms`: the descriptor, or the errno (ETIMEDOUT
// when the handshake did not finish in time).
std::expected<int, int> connect_within(uint16_t port, int timeout_ms, int io_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  auto fail = [fd](int error) {
    ::close(fd);
    return std::unexpected(error);
  };
  // Set before connecting, so nothing stands between the handshake and the
  // request.
  const timeval tv{io_ms / 1000, (io_ms % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    if (errno != EINPROGRESS) return fail(errno);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail(errno);
      if (ready == 0) return fail(ETIMEDOUT);
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return fail(errno);
    if (err != 0) return fail(err);
  }
  // Back to blocking I/O bounded by the socket time-outs.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Sends all of `data`: 0, or the errno.
int send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EPIPE;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Whether a socket bound to `addr` (network byte order; 4 bytes for IPv4,
// 16 for IPv6) may take connections to 127.0.0.1: bound to it or to the
// wildcard address, either of them mapped (::ffff:127.0.0.1,
// ::ffff:0.0.0.0), or to :: (which takes IPv4 unless it is v6-only).
bool takes_loopback(const unsigned char* addr, bool v6) {
  static constexpr unsigned char kLoopback4[4] = {127, 0, 0, 1};
  static constexpr unsigned char kAny[16] = {};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (v6 && std::memcmp(addr, kAny, 16) == 0) return true;
  if (v6 && std::memcmp(addr, kMapped, 12) != 0) return false;
  const unsigned char* v4 = v6 ? addr + 12 : addr;
  return std::memcmp(v4, kLoopback4, 4) == 0 || std::memcmp(v4, kAny, 4) == 0;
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

// Who listens on `port` where a connection to 127.0.0.1 goes. Another
// account may listen on the port a stopped engine left in live.port.
struct Listeners {
  enum Verdict { own, none, foreign, unknown };
  Verdict verdict;
  std::string why;  // for foreign and unknown
};

// The kernel is asked for the listening sockets that could take the
// connection alone, so the answer comes at once however many sockets the
// machine holds; the tables are read when it cannot be asked and when the
// caller names its own. A tcp6 row cannot tell a v6-only :: from one that
// takes IPv4 too: the tables count it.
Listeners listeners_on(uint16_t port, const std::vector<std::string>& tables) {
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
      if (!text) return {Listeners::unknown, text.error()};
      if (!*text) continue;
      read_any = true;
      for (uint32_t uid : loopback_listener_uids(**text, port)) owners.push_back(uid);
    }
    if (!read_any) return {Listeners::unknown, "no socket table to check who listens"};
  }
  if (owners.empty()) return {Listeners::none, {}};
  const uint32_t me = ::geteuid();
  for (uint32_t uid : owners)
    if (uid != me)
      return {Listeners::foreign, fmt::format("port {} is listened on by another user (uid {})", port, uid)};
  return {Listeners::own, {}};
}

// The dump's filter, run by the kernel on each listening socket: bound to
// `port` at 127.0.0.1 or 0.0.0.0 (which match the same addresses mapped in
// IPv6 too) or at ::, so listeners elsewhere never reach the answer. The
// conditions are or-ed as the kernel's audit wants it: a condition that
// holds goes on to a jump to the end (accepted), one that fails skips that
// jump to the next condition, and the last one failing jumps past the end
// (refused).
std::vector<unsigned char> loopback_filter(uint16_t port) {
  struct Condition {
    uint8_t family;
    uint8_t prefix_len;
    unsigned char addr[16];
    std::size_t addr_len;
  };
  static constexpr Condition kConditions[] = {
      {AF_INET, 32, {127, 0, 0, 1}, 4},
      {AF_INET, 32, {}, 4},
      {AF_INET6, 128, {}, 16},
  };
  constexpr std::size_t kOp = sizeof(inet_diag_bc_op), kCond = sizeof(inet_diag_hostcond);
  std::size_t total = 0;
  for (const Condition& c : kConditions) total += kOp + kCond + c.addr_len + kOp;
  total -= kOp;  // no jump after the last
  std::vector<unsigned char> code;
  code.reserve(total);
  auto put = [&code](const auto& value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    code.insert(code.end(), bytes, bytes + sizeof value);
  };
  for (const Condition& c : kConditions) {
    const std::size_t size = kOp + kCond + c.addr_len, left = total - code.size();
    const bool last = size == left;
    put(inet_diag_bc_op{INET_DIAG_BC_S_COND, static_cast<unsigned char>(size),
                        static_cast<unsigned short>(size + kOp)});
    inet_diag_hostcond cond{};
    cond.family = c.family;
    cond.prefix_len = c.prefix_len;
    cond.port = port;
    put(cond);
    code.insert(code.end(), c.addr, c.addr + c.addr_len);
    if (!last) put(inet_diag_bc_op{INET_DIAG_BC_JMP, kOp, static_cast<unsigned short>(left - size)});
  }
  return code;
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
namespace {

// Whether the socket of one sock_diag answer is IPv6-only (the kernel adds
// the attribute to every IPv6 socket); false when the answer does not say.
bool v6_only(const nlmsghdr* h) {
  const auto* at = reinterpret_cast<const unsigned char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(inet_diag_msg));
  std::size_t left = h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(inet_diag_msg)));
  while (left >= NLA_HDRLEN) {
    nlattr a;
    std::memcpy(&a, at, sizeof a);
    if (a.nla_len < NLA_HDRLEN || a.nla_len > left) break;
    if ((a.nla_type & NLA_TYPE_MASK) == INET_DIAG_SKV6ONLY && a.nla_len > NLA_HDRLEN) return at[NLA_HDRLEN] != 0;
    const std::size_t step = NLA_ALIGN(a.nla_len);
    if (step >= left) break;
    at += step;
    left -= step;
  }
  return false;
}

}  // namespace

std::expected<std::vector<uint32_t>, int> netlink_listener_uids(uint16_t port) {
  // Bounds: the kernel filters the port and the addresses itself, so a
  // handful of answers in one read is usual; more than this many is not
  // checked here.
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
  const std::vector<unsigned char> filter = loopback_filter(port);
  std::vector<uint32_t> uids;
  int messages = 0, reads = 0;
  uint32_t seq = 0;
  for (const int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr head;
      inet_diag_req_v2 req;
      nlattr filter;
    } ask{};
    static_assert(sizeof ask == NLMSG_LENGTH(sizeof ask.req) + NLA_HDRLEN);
    ask.head.nlmsg_len = static_cast<uint32_t>(sizeof ask + filter.size());
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.head.nlmsg_seq = ++seq;
    ask.req.sdiag_family = static_cast<uint8_t>(family);
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = 1u << TCP_LISTEN;
    ask.req.id.idiag_sport = htons(port);
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    ask.filter.nla_type = INET_DIAG_REQ_BYTECODE;
    ask.filter.nla_len = static_cast<uint16_t>(NLA_HDRLEN + filter.size());
    std::vector<unsigned char> message(ask.head.nlmsg_len);
    std::memcpy(message.data(), &ask, sizeof ask);
    std::memcpy(message.data() + sizeof ask, filter.data(), filter.size());
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do sent = ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(message.size())) return fail(sent < 0 ? errno : EIO);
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
        if (!takes_loopback(reinterpret_cast<const unsigned char*>(m->id.idiag_src), m->idiag_family == AF_INET6))
          continue;
        if (m->idiag_family == AF_INET6 && v6_only(h)) continue;  // takes no connection to 127.0.0.1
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

namespace {

// Connections one event may take: the engine may reset more than one when
// many others wait.
constexpr int kMaxAttempts = 16;
// The wait for one handshake. Past the engine's backlog a SYN is dropped
// unanswered and the kernel sends it again only after a second, then after
// three: a new connection sends the next one sooner.
constexpr int kHandshakeMs = 300;

// Sends `request` to the engine on `port` and reads the start of its
// answer. Who listens is checked before each connection and the request is
// sent as soon as it is connected: the engine makes room by resetting the
// connections that have sent nothing, oldest first, and a connection left
// silent while the check ran was one of them on a busy machine. While the
// engine listens no other account can take 127.0.0.1:`port` (the kernel
// refuses a bind over it, and sockets sharing a port share their owner), so
// a check just before connecting leaves only that instant to a listener
// that replaces a stopped engine. A connection reset (in its handshake too,
// while this process waited to run) or closed before any answer had its
// request unread; another is made while `connect_ms` from the first lasts,
// as it is for a handshake not answered in time.
void deliver(uint16_t port, const std::string& request, const LiveHookLimits& limits, Io& io) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(limits.connect_ms);
  for (int attempt = 1;; ++attempt) {
    Listeners listeners{Listeners::own, {}};
#ifdef __linux__
    listeners = listeners_on(port, limits.listener_tables);
#endif
    if (listeners.verdict == Listeners::foreign) {
      io.write_stderr("Quillmere: live event not sent: " + listeners.why + "\n");
      return;
    }
    // Nobody listens: the engine is not running, nothing to say; unless it
    // went while this event was being sent.
    if (listeners.verdict == Listeners::none) {
      if (attempt > 1) io.write_stderr("Quillmere: live event could not be sent: the engine stopped listening\n");
      return;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const auto fd = connect_within(port, static_cast<int>(std::clamp<long long>(left, 1, kHandshakeMs)), limits.io_ms);
    const auto retry = [&] { return attempt < kMaxAttempts && Clock::now() < until; };
    if (!fd) {
      // Not answered, or reset as soon as it was made (this process was not
      // running to send).
      if ((fd.error() == ETIMEDOUT || fd.error() == ECONNRESET) && retry()) continue;
      // Whoever listened is not there: no engine, unless it was there for
      // this event a moment ago; and no check could be made anyway.
      if ((fd.error() == ECONNREFUSED && attempt == 1) || listeners.verdict == Listeners::unknown) return;
      if (fd.error() == ETIMEDOUT)
        io.write_stderr(fmt::format("Quillmere: live event not sent: the engine took no connection within {} ms\n",
                                    limits.connect_ms));
      else
        io.write_stderr(std::string("Quillmere: live event could not be sent: ") + std::strerror(fd.error()) + "\n");
      return;
    }
    // Something listens, but whose it is cannot be told.
    if (listeners.verdict == Listeners::unknown) {
      io.write_stderr("Quillmere: live event not sent: " + listeners.why + "\n");
      ::close(*fd);
      return;
    }
    // In one write: the engine takes a request that arrives in pieces for one
    // that trickles, and closes it first when it needs room.
    const int send_error = send_all(*fd, request);
    char reply[256] = {};
    ssize_t n = -1;
    int recv_error = 0;
    if (send_error == 0) {
      do n = ::recv(*fd, reply, sizeof reply, 0);
      while (n < 0 && errno == EINTR);
      if (n < 0) recv_error = errno;
    }
    ::close(*fd);
    const bool unread = send_error == ECONNRESET || send_error == EPIPE || n == 0 || recv_error == ECONNRESET;
    if (unread && retry()) continue;
    if (send_error != 0 || recv_error == ECONNRESET)
      io.write_stderr(std::string("Quillmere: live event could not be sent: ") +
                      std::strerror(send_error != 0 ? send_error : recv_error) + "\n");
    else if (n < 13 || std::memcmp(reply, "HTTP/1.1 200 ", 13) != 0)
      io.write_stderr("Quillmere: live event not acknowledged\n");
    return;
  }
}

}  // namespace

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
  const std::string path = provider == HookProvider::claude ? "/api/live/event" : "/api/live/event/workbuddy";
  const std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "x-quillmere-token: {}\r\nConnection: close\r\n\r\n",
      path, *port, body->size(), token);
  deliver(*port, head + *body, limits, io);
}

}  // namespace quillmere_ctl
