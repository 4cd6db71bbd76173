#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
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
    int expected = ConnectionSlot::reading;
    slot_->state_.compare_exchange_strong(expected, ConnectionSlot::serving);
  }
  SlotWatch(const SlotWatch&) = delete;
  SlotWatch& operator=(const SlotWatch&) = delete;

  // Bytes arrived; false once the connection was chosen to make room.
  bool touch() {
    if (!slot_) return true;
    slot_->active_at_ns_ = steady_ns();
    return slot_->state_.load() != ConnectionSlot::evicted;
  }
  // The request, whose first bytes arrived at `first_byte_ns`, waits for
  // more: it now ranks among the partial ones by that time. (Not published
  // for a request that arrives whole at once, so that it is never taken for
  // a partial one while it is parsed.)
  void wait_for_rest(int64_t first_byte_ns) {
    if (slot_ && slot_->begun_at_ns_.load() == 0) slot_->begun_at_ns_ = first_byte_ns;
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

StreamSlot::StreamSlot(ConnectionSlot* slot, Socket& socket) : slot_(slot) {
  if (!slot_) return;
  int expected = ConnectionSlot::serving;
  if (!slot_->state_.compare_exchange_strong(expected, ConnectionSlot::streaming)) {
    slot_ = nullptr;
    return;
  }
  slot_->socket_ = &socket;
}

StreamSlot::~StreamSlot() {
  if (!slot_) return;
  slot_->socket_ = nullptr;
  int expected = ConnectionSlot::streaming;
  slot_->state_.compare_exchange_strong(expected, ConnectionSlot::serving);
}

ConnectionSlot::ConnectionSlot(ConnectionSlots* owner, AsyncSemaphore::Permit permit, asio::any_io_executor strand)
    : owner_(owner),
      permit_(std::move(permit)),
      strand_(std::move(strand)),
      admitted_at_ns_(steady_ns()),
      active_at_ns_(admitted_at_ns_) {}

ConnectionSlot::~ConnectionSlot() {
  std::lock_guard lock(owner_->mu_);
  owner_->open_.erase(this);
  // The permit goes back after this, once the slot can no longer be chosen.
}

asio::awaitable<std::shared_ptr<ConnectionSlot>> ConnectionSlots::admit(asio::any_io_executor strand) {
  std::optional<AsyncSemaphore::Permit> permit = permits_.try_acquire();
  while (!permit) {
    if (evict_idlest()) {
      AsyncSemaphore::Permit freed = co_await permits_.acquire();
      permit.emplace(std::move(freed));
    } else {
      // None may go yet; a silent one may become closable meanwhile.
      std::optional<AsyncSemaphore::Permit> freed = co_await permits_.acquire_for(silent_grace_);
      permit = std::move(freed);
    }
  }
  std::shared_ptr<ConnectionSlot> slot(new ConnectionSlot(this, std::move(*permit), std::move(strand)));
  {
    std::lock_guard lock(mu_);
    open_.emplace(slot.get(), slot);
  }
  co_return slot;
}

bool ConnectionSlots::evict_idlest() {
  // Handles are taken under the lock but chosen from and dropped outside it:
  // dropping the last handle of a slot takes the lock again.
  std::vector<std::shared_ptr<ConnectionSlot>> open;
  {
    std::lock_guard lock(mu_);
    open.reserve(open_.size());
    for (const auto& [key, weak] : open_)
      if (auto slot = weak.lock()) open.push_back(std::move(slot));
  }
  // The order of the table's contract: partial requests by their first
  // byte, then silent connections by admission, then streams by their
  // client's last bytes; earlier goes first.
  const int64_t silent_before = steady_ns() - std::chrono::nanoseconds(silent_grace_).count();
  std::shared_ptr<ConnectionSlot> victim;
  int chosen_from = ConnectionSlot::reading;
  for (;;) {
    ConnectionSlot* best = nullptr;
    std::pair<int, int64_t> best_rank;
    bool waiting_for_young = false;
    for (const auto& slot : open) {
      const int state = slot->state_.load();
      std::pair<int, int64_t> rank;
      if (state == ConnectionSlot::reading) {
        const int64_t begun = slot->begun_at_ns_.load();
        // Just admitted, its request may be waiting unread: not yet.
        if (begun == 0 && slot->admitted_at_ns_ > silent_before) {
          waiting_for_young = true;
          continue;
        }
        rank = begun != 0 ? std::pair{0, begun} : std::pair{1, slot->admitted_at_ns_};
      } else if (state == ConnectionSlot::streaming) {
        rank = {2, slot->active_at_ns_.load()};
      } else {
        continue;  // its request arrived whole: never closed
      }
      if (!best || rank < best_rank) {
        best = slot.get();
        best_rank = rank;
        chosen_from = state;
      }
    }
    // A stream goes only when nobody is still sending a request: until a
    // young silent one sends or ages, look again later.
    if (!best || (chosen_from == ConnectionSlot::streaming && waiting_for_young)) return false;
    // Fails only when its request completed or its stream ended meanwhile;
    // look again.
    int expected = chosen_from;
    if (best->state_.compare_exchange_strong(expected, ConnectionSlot::evicted)) {
      victim = *std::find_if(open.begin(), open.end(), [best](const auto& slot) { return slot.get() == best; });
      break;
    }
  }
  // On the connection's strand: a reader's pending read is cancelled, which
  // ends the connection. A stream may be between waits, so its socket is
  // also shut down: every later wait sees the end and every write fails.
  const bool stream = chosen_from == ConnectionSlot::streaming;
  asio::post(victim->strand_, [victim, stream] {
    if (!victim->socket_) return;
    error_code ignored;
    if (stream) victim->socket_->shutdown(Socket::shutdown_both, ignored);
    victim->socket_->cancel(ignored);
  });
  return true;
}

asio::awaitable<std::optional<Request>> read_request(Socket& socket, ReadLimits limits, ConnectionSlot* slot) {
  SlotWatch watch(slot, socket);
  // Chosen before the first read began: no cancel would reach that read.
  if (!watch.touch()) co_return std::nullopt;
  std::string buffer;
  buffer.reserve(INITIAL_HEAD_BUFFER);
  std::array<char, READ_SIZE> scratch{};
  std::optional<std::size_t> head_end;
  int64_t first_byte_ns = 0;
  // The wait for the first bytes, then the head's own time from them: a peer
  // may open a connection ahead and use it later, but a head that has begun
  // must not trickle in for longer than `limits.head`.
  for (bool first = true; !head_end; first = false) {
    if (!first) watch.wait_for_rest(first_byte_ns);
    IoDeadline deadline(socket, first ? limits.idle : limits.head);
    while (!head_end) {
      error_code ec;
      std::size_t n =
          co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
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

  const std::size_t length = declared_content_length(*request);
  std::string body = buffer.substr(*head_end);
  if (body.size() < length) {
    watch.wait_for_rest(first_byte_ns);
    IoDeadline deadline(socket, limits.body);
    while (body.size() < length) {
      error_code ec;
      std::size_t n =
          co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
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

asio::awaitable<error_code> write_all(Socket& socket, std::string_view bytes, std::chrono::milliseconds stall) {
  while (!bytes.empty()) {
    error_code ec;
    std::size_t n = 0;
    {
      IoDeadline deadline(socket, stall);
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

namespace {

// Sends the file's bytes a piece at a time; a file that ends early or cannot
// be read resets the connection, so the client never takes a cut body for a
// whole one.
asio::awaitable<error_code> write_file(Socket& socket, const FileBody& file, std::chrono::milliseconds stall) {
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(FILE_PIECE, file.size())));
  for (std::uint64_t sent = 0; sent < file.size();) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file.size() - sent));
    const long n = file.read_at(sent, std::span<char>(piece.data(), want));
    if (n <= 0) {
      abort_connection(socket);
      co_return asio::error::eof;
    }
    const error_code ec = co_await write_all(socket, std::string_view(piece.data(), static_cast<std::size_t>(n)), stall);
    if (ec) co_return ec;
    sent += static_cast<std::uint64_t>(n);
  }
  co_return error_code{};
}

}  // namespace

asio::awaitable<void> write_response(Socket& socket, Response response, bool gzip_ok, WriteLimits limits) {
  response = encode_for_client(std::move(response), gzip_ok);
  const std::string head = format_head(response);
  error_code ec = co_await write_all(socket, head, limits.stall);
  if (!ec && response.file) ec = co_await write_file(socket, *response.file, limits.stall);
  else if (!ec && !response.payload().empty()) ec = co_await write_all(socket, response.payload(), limits.stall);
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
    auto request = co_await read_request(socket, state->read_limits, slot.get());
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
