#include "http/connection.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/access.hpp"
#include "http/encoding.hpp"
#include "jobs/runner.hpp"
#include "routes/router.hpp"
#include "streams.hpp"

namespace quillmere_engine::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A file body is read and sent this much at a time.
constexpr std::size_t FILE_PIECE = 64 * 1024;

// Closes the connection with a reset, dropping what the socket has not
// sent: a client that reads nothing must not keep the kernel sending. (A
// socket's destructor would undo the linger setting; closing here keeps it.)
void abort_connection(Socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Cancels the socket's pending operation once `limit` passes. The timer
// shares the socket's strand with the task, so the flags need no lock; an
// operation that completed just before the timer fired is caught by
// `expired()`.
class IoDeadline {
 public:
  IoDeadline(Socket& socket, std::chrono::milliseconds limit)
      : timer_(socket.get_executor()), state_(std::make_shared<State>()) {
    timer_.expires_after(limit);
    timer_.async_wait([&socket, state = state_](error_code ec) {
      if (ec || state->finished) return;  // the socket may be gone once finished
      state->expired = true;
      error_code ignored;
      socket.cancel(ignored);
    });
  }
  ~IoDeadline() {
    state_->finished = true;
    timer_.cancel();
  }
  IoDeadline(const IoDeadline&) = delete;
  IoDeadline& operator=(const IoDeadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool finished = false;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// A large answer for a client that takes gzip, encoded on the blocking pool
// unless it was encoded ahead: a few megabytes are tens of milliseconds the
// I/O threads should not spend.
asio::awaitable<Response> encoded_ahead(Response response, bool gzip_ok, AppState& state) {
  if (!gzip_ok || response.gzip_body || !encodable(response)) co_return response;
  auto job = [r = std::move(response)]() mutable {
    prepare_gzip(r);
    return std::move(r);
  };
  Response encoded = co_await run_blocking(state.blocking(), std::move(job));
  co_return encoded;
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// True when bytes wait unread in the socket on `fd`.
bool bytes_wait(int fd) {
  int n = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

// The reader's side of a slot, on the slot's strand: it lends the socket for
// cancelling until the reader is done, after which the connection is no
// longer chosen to make room.
class SlotWatch {
 public:
  SlotWatch(ConnectionSlot* slot, Socket& socket) : slot_(slot) {
    if (slot_) slot_->socket_ = &socket;
  }
  ~SlotWatch() {
    if (!slot_) return;
    slot_->socket_ = nullptr;
    {
      // The table asks the descriptor only while it holds the lock and the
      // connection reads.
      std::lock_guard lock(slot_->owner_->mu_);
      slot_->fd_ = -1;
      int expected = ConnectionSlot::reading;
      slot_->state_.compare_exchange_strong(expected, ConnectionSlot::serving);
    }
    slot_->owner_->changed();
  }
  SlotWatch(const SlotWatch&) = delete;
  SlotWatch& operator=(const SlotWatch&) = delete;

  // False once the connection was chosen to make room.
  bool kept() const { return !slot_ || slot_->state_.load() != ConnectionSlot::evicted; }
  // Bytes arrived; false once the connection was chosen to make room.
  bool touch() {
    if (!slot_) return true;
    slot_->active_at_ns_ = steady_ns();
    slot_->heard_ = true;
    return kept();
  }
  // The request, whose first bytes arrived at `first_byte_ns`, is about to
  // be read on: when no more of it waits in the socket, it now ranks among
  // the partial ones by that time. (Not published for a request that
  // arrived whole, however many reads it takes, so that it is never taken
  // for a partial one while it is read and parsed.)
  void reading_on(Socket& socket, int64_t first_byte_ns) {
    if (!slot_ || slot_->begun_at_ns_.load() != 0) return;
    error_code ec;
    if (socket.available(ec) > 0 && !ec) return;
    slot_->begun_at_ns_ = first_byte_ns;
    slot_->owner_->changed();
  }
  // Takes what the socket holds into `into` without waiting: the count, or
  // 0 with `ec` set at an error (`would_block` when nothing is there). While
  // bytes pass from the socket to the reader the table counts them as
  // heard.
  std::size_t take(Socket& socket, std::span<char> into, error_code& ec) {
    if (slot_) slot_->taking_ = true;
    ssize_t n;
    do n = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) ec.assign(errno, boost::system::system_category());
    if (slot_) {
      if (n > 0) slot_->heard_ = true;
      slot_->taking_ = false;
    }
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // The request's head arrived whole with the access token: its peer is no
  // trickler, and while the body is awaited it ranks after every
  // connection without the token. Said before the body is read on, so
  // before it could rank as partial.
  void vouch() {
    if (slot_) slot_->vouched_ = true;
  }
  // The request is whole: from now on the connection is served, unless it
  // was chosen to make room first.
  bool complete() {
    if (!slot_) return true;
    int expected = ConnectionSlot::reading;
    return slot_->state_.compare_exchange_strong(expected, ConnectionSlot::serving);
  }

 private:
  ConnectionSlot* slot_;
};

namespace {

// Reads the request's next bytes into `into`. It waits by peeking, so that
// they stay in the socket, where the table sees them, until they are taken:
// a read of the socket's own would take them unseen before the reader runs.
// The count; 0, with `ec` set, at the end or on an error.
asio::awaitable<std::size_t> read_piece(Socket& socket, std::span<char> into, SlotWatch& watch, error_code& ec) {
  for (;;) {
    char probe = 0;
    co_await socket.async_receive(asio::buffer(&probe, 1), Socket::message_peek,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return 0;
    const std::size_t n = watch.take(socket, into, ec);
    if (ec != asio::error::would_block) co_return n;
  }
}

}  // namespace

StreamSlot::StreamSlot(ConnectionSlot* slot, Socket& socket) : slot_(slot) {
  if (!slot_) return;
  int expected = ConnectionSlot::serving;
  if (!slot_->state_.compare_exchange_strong(expected, ConnectionSlot::streaming)) {
    slot_ = nullptr;
    return;
  }
  slot_->socket_ = &socket;
  slot_->owner_->changed();
}

StreamSlot::~StreamSlot() {
  if (!slot_) return;
  slot_->socket_ = nullptr;
  int expected = ConnectionSlot::streaming;
  slot_->state_.compare_exchange_strong(expected, ConnectionSlot::serving);
}

ConnectionSlot::ConnectionSlot(ConnectionSlots* owner, asio::any_io_executor strand, int fd)
    : owner_(owner), strand_(std::move(strand)), place_(owner->open_.end()), fd_(fd), active_at_ns_(steady_ns()) {}

ConnectionSlot::~ConnectionSlot() { owner_->release(this); }

asio::awaitable<std::shared_ptr<ConnectionSlot>> ConnectionSlots::admit(asio::any_io_executor strand, int fd) {
  Victim victim;
  bool placed = false;
  {
    std::lock_guard lock(mu_);
    placed = take_place_locked(victim);
  }
  if (victim.first) close_victim(std::move(victim));
  if (!placed) {
    // Resumed by whoever frees a place or lets one go: a slot that ends, a
    // reader whose request turned partial or whole, a stream that began.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          std::move_only_function<void()> resume = [handler = std::move(handler), work = std::move(work)]() mutable {
            auto ex = work.get_executor();
            asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
          };
          Victim victim;
          bool now = false;
          {
            // Said before looking, so that a reader that changes after the
            // look sees it and comes back.
            std::lock_guard lock(mu_);
            waiting_ = true;
            now = take_place_locked(victim);
            if (now) waiting_ = false;
            else waiter_ = std::move(resume);  // the accept loop's, one at a time: none is replaced
          }
          if (victim.first) close_victim(std::move(victim));
          if (now) resume();
        },
        asio::use_awaitable);
  }
  // The place is ours; it goes back with the slot.
  std::shared_ptr<ConnectionSlot> slot;
  try {
    slot.reset(new ConnectionSlot(this, std::move(strand), fd));
  } catch (...) {
    give_back(ConnectionSlot::none);
    throw;
  }
  {
    std::lock_guard lock(mu_);
    slot->self_ = slot;
    slot->place_ = open_.insert(open_.end(), slot.get());
  }
  co_return slot;
}

void ConnectionSlots::release(ConnectionSlot* slot) {
  ConnectionSlot::Chosen chosen = ConnectionSlot::none;
  {
    std::lock_guard lock(mu_);
    if (slot->place_ != open_.end()) open_.erase(slot->place_);  // not when its insertion failed
    chosen = slot->chosen_;
  }
  give_back(chosen);
}

void ConnectionSlots::give_back(ConnectionSlot::Chosen chosen) {
  Victim victim;
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(mu_);
    // A connection chosen to make room gave its place up when chosen.
    if (chosen == ConnectionSlot::none) {
      --held_;
    } else {
      --closing_;
      if (chosen == ConnectionSlot::partial) --closing_partial_;
    }
    next = grant_locked(victim);
  }
  if (victim.first) close_victim(std::move(victim));
  if (next) next();
}

void ConnectionSlots::changed() {
  if (!waiting_.load()) return;
  Victim victim;
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(mu_);
    next = grant_locked(victim);
  }
  if (victim.first) close_victim(std::move(victim));
  if (next) next();
}

std::move_only_function<void()> ConnectionSlots::grant_locked(Victim& victim) {
  if (!waiter_ || !take_place_locked(victim)) return nullptr;
  waiting_ = false;
  return std::exchange(waiter_, nullptr);
}

bool ConnectionSlots::take_place_locked(Victim& victim) {
  if (held_ < capacity_) {
    ++held_;
    return true;
  }
  if (closing_ >= closing_cap_) return false;
  ConnectionSlot::Chosen kind = ConnectionSlot::none;
  std::shared_ptr<ConnectionSlot> chosen = choose_locked(kind);
  if (!chosen) return false;
  // Its place passes to the newcomer; it counts as closing until it is gone.
  chosen->chosen_ = kind;
  ++closing_;
  if (kind == ConnectionSlot::partial) ++closing_partial_;
  victim = {std::move(chosen), kind};
  return true;
}

std::shared_ptr<ConnectionSlot> ConnectionSlots::choose_locked(ConnectionSlot::Chosen& chosen) {
  // The order of the table's contract: partial requests by their first
  // byte, then silent connections by admission, then partial requests whose
  // head came whole with the token by their first byte, then streams by
  // their client's last bytes; earlier goes first. A slot whose last handle
  // is going is passed over: its place comes back by itself.
  for (std::size_t attempt = 0; attempt <= open_.size(); ++attempt) {
    ConnectionSlot* best = nullptr;
    ConnectionSlot* oldest_vouched = nullptr;
    ConnectionSlot* oldest_stream = nullptr;
    int64_t best_at = 0, vouched_at = 0, stream_at = 0;
    for (ConnectionSlot* slot : open_) {
      const int state = slot->state_.load();
      if (slot->self_.expired()) continue;
      if (state == ConnectionSlot::reading) {
        const int64_t begun = slot->begun_at_ns_.load();
        if (begun == 0) continue;
        if (!slot->vouched_.load()) {
          if (!best || begun < best_at) {
            best = slot;
            best_at = begun;
          }
        } else if (!oldest_vouched || begun < vouched_at) {
          oldest_vouched = slot;
          vouched_at = begun;
        }
      } else if (state == ConnectionSlot::streaming) {
        const int64_t at = slot->active_at_ns_.load();
        if (!oldest_stream || at < stream_at) {
          oldest_stream = slot;
          stream_at = at;
        }
      }
    }
    int chosen_from = ConnectionSlot::reading;
    ConnectionSlot::Chosen kind = ConnectionSlot::partial;
    // The next partial request only once the last one chosen has gone.
    if (best && closing_partial_ > 0) return nullptr;
    if (!best) {
      kind = ConnectionSlot::silent;
      // A request read in part, or whose bytes wait in the socket, is about
      // to turn partial or whole; its reader says so when it does.
      bool unread = false;
      for (ConnectionSlot* slot : open_) {
        if (slot->state_.load() != ConnectionSlot::reading || slot->begun_at_ns_.load() != 0 ||
            slot->vouched_.load() || slot->self_.expired())
          continue;
        // Asked in this order: bytes that leave the socket are taken by a
        // reader that says so first.
        if (bytes_wait(slot->fd_) || slot->taking_.load() || slot->heard_.load()) {
          unread = true;
          continue;
        }
        best = slot;
        break;
      }
      if (!best && !unread && oldest_vouched) {
        if (closing_partial_ > 0) return nullptr;
        best = oldest_vouched;
        kind = ConnectionSlot::partial;
      } else if (!best && !unread && oldest_stream) {
        best = oldest_stream;
        chosen_from = ConnectionSlot::streaming;
        kind = ConnectionSlot::stream;
      }
    }
    if (!best) return nullptr;
    if (chosen_from == ConnectionSlot::streaming && stream_pick_pause_.count() > 0)
      std::this_thread::sleep_for(stream_pick_pause_);
    // Claimed first, and only then a handle taken: a handle to a slot that
    // could not be claimed might be the last one, and its end would take
    // the lock again on this thread. The claim fails only when its request
    // completed or its stream ended meanwhile, the handle only when the
    // slot's last one went since; either way look again (the slot no longer
    // counts among those that may go).
    int expected = chosen_from;
    if (!best->state_.compare_exchange_strong(expected, ConnectionSlot::evicted)) continue;
    if (std::shared_ptr<ConnectionSlot> handle = best->self_.lock()) {
      chosen = kind;
      return handle;
    }
  }
  return nullptr;
}

void ConnectionSlots::close_victim(Victim victim) {
  // On the connection's strand. A reader's pending read is cancelled, which
  // ends the connection; a silent one is reset besides, which leaves no
  // time-wait behind for the many a peer may open. A stream may be between
  // waits, so its socket is shut down: every later wait sees the end and
  // every write fails.
  auto [slot, kind] = std::move(victim);
  ConnectionSlot* const raw = slot.get();
  asio::post(raw->strand_, [slot = std::move(slot), kind] {
    if (!slot->socket_) return;
    error_code ignored;
    if (kind == ConnectionSlot::silent) abort_connection(*slot->socket_);
    else if (kind == ConnectionSlot::stream) slot->socket_->shutdown(Socket::shutdown_both, ignored);
    slot->socket_->cancel(ignored);
  });
}

asio::awaitable<std::optional<Request>> read_request(Socket& socket, ReadLimits limits, ConnectionSlot* slot,
                                                     std::string_view access_token) {
  SlotWatch watch(slot, socket);
  // Chosen before the first read began: no cancel would reach that read.
  if (!watch.kept()) co_return std::nullopt;
  std::string buffer;
  buffer.reserve(INITIAL_HEAD_BUFFER);
  std::array<char, READ_SIZE> scratch{};
  std::optional<std::size_t> head_end;
  int64_t first_byte_ns = 0;
  // The wait for the first bytes, then the head's own time from them: a peer
  // may open a connection ahead and use it later, but a head that has begun
  // must not trickle in for longer than `limits.head`.
  for (bool first = true; !head_end; first = false) {
    IoDeadline deadline(socket, first ? limits.idle : limits.head);
    while (!head_end) {
      if (!first) watch.reading_on(socket, first_byte_ns);
      error_code ec;
      const std::size_t n = co_await read_piece(socket, scratch, watch, ec);
      if (ec || n == 0 || deadline.expired() || !watch.touch()) co_return std::nullopt;
      buffer.append(scratch.data(), n);
      head_end = find_head_end(buffer);
      if (!head_end && buffer.size() > HEAD_LIMIT) co_return std::nullopt;
      if (first) {
        first_byte_ns = steady_ns();
        break;
      }
    }
  }

  auto request = parse_head(std::string_view(buffer).substr(0, *head_end));
  if (!request) co_return std::nullopt;
  // A program of the user's may pause between head and body (the body's
  // own time still bounds it); a peer without the token is not to take its
  // place.
  if (has_valid_token(*request, access_token)) watch.vouch();

  const std::size_t length = declared_content_length(*request);
  std::string body = buffer.substr(*head_end);
  if (body.size() < length) {
    IoDeadline deadline(socket, limits.body);
    while (body.size() < length) {
      watch.reading_on(socket, first_byte_ns);
      error_code ec;
      const std::size_t n = co_await read_piece(socket, scratch, watch, ec);
      if (deadline.expired() || !watch.touch()) co_return std::nullopt;
      if (ec == asio::error::eof || (!ec && n == 0)) break;  // served with what arrived
      if (ec) co_return std::nullopt;
      body.append(scratch.data(), n);
    }
  }
  if (body.size() > length) body.resize(length);
  if (!watch.complete()) co_return std::nullopt;
  request->body = std::move(body);
  co_return request;
}

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Writes `bytes` completely, each write making progress within `stall` and
// the last one done by `until`; past either the connection is reset.
asio::awaitable<error_code> write_by(Socket& socket, std::string_view bytes, std::chrono::milliseconds stall,
                                     SteadyTime until) {
  while (!bytes.empty()) {
    std::chrono::milliseconds limit = stall;
    if (until != SteadyTime::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        abort_connection(socket);
        co_return asio::error::timed_out;
      }
      limit = std::min(limit, left);
    }
    error_code ec;
    std::size_t n = 0;
    {
      IoDeadline deadline(socket, limit);
      n = co_await socket.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                           asio::redirect_error(asio::use_awaitable, ec));
      if (deadline.expired()) {
        abort_connection(socket);
        co_return asio::error::timed_out;
      }
    }
    if (ec) co_return ec;
    bytes.remove_prefix(n);
  }
  co_return error_code{};
}

// Sends the file's bytes a piece at a time; a file that ends early or cannot
// be read resets the connection, so the client never takes a cut body for a
// whole one.
asio::awaitable<error_code> write_file(Socket& socket, const FileBody& file, std::chrono::milliseconds stall,
                                       SteadyTime until) {
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(FILE_PIECE, file.size())));
  for (std::uint64_t sent = 0; sent < file.size();) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file.size() - sent));
    const long n = file.read_at(sent, std::span<char>(piece.data(), want));
    if (n <= 0) {
      abort_connection(socket);
      co_return asio::error::eof;
    }
    const error_code ec =
        co_await write_by(socket, std::string_view(piece.data(), static_cast<std::size_t>(n)), stall, until);
    if (ec) co_return ec;
    sent += static_cast<std::uint64_t>(n);
  }
  co_return error_code{};
}

// The time an answer of `bytes` may take to be sent whole.
std::chrono::milliseconds answer_time(const WriteLimits& limits, std::uint64_t bytes) {
  const std::uint64_t mib = (bytes + (1u << 20) - 1) >> 20;
  return limits.answer + limits.per_mib * static_cast<std::int64_t>(mib);
}

}  // namespace

asio::awaitable<error_code> write_all(Socket& socket, std::string_view bytes, std::chrono::milliseconds stall) {
  co_return co_await write_by(socket, bytes, stall, SteadyTime::max());
}

asio::awaitable<void> write_response(Socket& socket, Response response, bool gzip_ok, WriteLimits limits) {
  response = encode_for_client(std::move(response), gzip_ok);
  const std::string head = format_head(response);
  const SteadyTime until = std::chrono::steady_clock::now() + answer_time(limits, head.size() + response.body_size());
  error_code ec = co_await write_by(socket, head, limits.stall, until);
  if (!ec && response.file) ec = co_await write_file(socket, *response.file, limits.stall, until);
  else if (!ec && !response.payload().empty()) ec = co_await write_by(socket, response.payload(), limits.stall, until);
  if (ec) co_return;
  error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
}

asio::awaitable<error_code> write_event(Socket& socket, std::string_view name, const Json& data) {
  const std::string frame = event_frame(name, data);
  co_return co_await write_all(socket, frame);
}

asio::awaitable<void> handle_connection(Socket socket, std::shared_ptr<AppState> state, uint16_t port,
                                        std::shared_ptr<ConnectionSlot> slot) {
  try {
    auto request = co_await read_request(socket, state->read_limits, slot.get(), state->access_token);
    if (!request) co_return;

    if (!is_local_request(*request, port)) {
      Response refusal = json_error(403, routes::LOOPBACK_ONLY);
      co_await write_response(socket, std::move(refusal));
      co_return;
    }
    if (needs_token(*request) && !has_valid_token(*request, state->access_token)) {
      Response refusal = token_refusal();
      co_await write_response(socket, std::move(refusal));
      co_return;
    }
    if (auto stream = streams::stream_for(*request)) {
      const streams::Stream which = *stream;
      StreamSlot streaming(slot.get(), socket);
      co_await streams::serve(which, socket, std::move(*request), state);
      co_return;
    }
    request->client = std::make_shared<jobs::ClientWatch>(socket);
    const bool gzip_ok = accepts_gzip(*request);
    Response response = co_await routes::dispatch(std::move(*request), state, port, &socket);
    Response answer = co_await encoded_ahead(std::move(response), gzip_ok, *state);
    co_await write_response(socket, std::move(answer), gzip_ok, state->write_limits);
  } catch (const std::exception&) {
    // Nothing leaves a connection task; the socket closes with it.
  }
}

}  // namespace quillmere_engine::http
