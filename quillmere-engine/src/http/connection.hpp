// The per-connection task: read one request, guard it, serve it (an event
// stream or the router), close. Also the socket-side writers every answer and
// stream frame goes through.
//
// One request per connection and no keep-alive: every answer closes the
// connection. Each connection runs as its own task on its own strand.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "runtime.hpp"

namespace quillmere_engine::http {

using Socket = boost::asio::ip::tcp::socket;

class ConnectionSlots;

// One open connection's place among `ConnectionSlots`; the place is given
// back when the last handle goes. Until its request has arrived whole the
// table may close the connection to admit another: the reader then stops at
// once and its request is dropped. So may it while the connection serves an
// event stream (`StreamSlot`): its socket is then cancelled and shut down,
// which the stream takes as the client leaving.
class ConnectionSlot {
 public:
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  friend class ConnectionSlots;
  friend class SlotWatch;
  friend class StreamSlot;
  // Reading from admission until the request is whole (or reading stops),
  // then serving, or streaming while an event stream runs; or evicted, once
  // chosen to make room.
  enum State : int { reading, serving, streaming, evicted };
  // What a connection chosen to make room was doing.
  enum Chosen : int { none, partial, silent, stream };
  ConnectionSlot(ConnectionSlots* owner, boost::asio::any_io_executor strand, int fd);

  ConnectionSlots* owner_;
  boost::asio::any_io_executor strand_;  // the connection's strand
  std::weak_ptr<ConnectionSlot> self_;   // under the owner's lock
  std::list<ConnectionSlot*>::iterator place_;  // in the owner's list (its end until placed); under its lock
  // The socket's descriptor while the request is read, else -1; under the
  // owner's lock, which the reader holds to let it go, so the table may ask
  // the socket whether bytes wait.
  int fd_;
  Socket* socket_ = nullptr;             // set while reading or streaming; touched on the strand only
  std::atomic<int> state_{reading};
  std::atomic<bool> heard_{false};       // bytes of the request were read
  std::atomic<bool> taking_{false};      // bytes pass from the socket to the reader
  std::atomic<bool> vouched_{false};     // the head arrived whole with the access token
  // Steady time of the request's first byte, once the request waits for the
  // rest of it; 0 before (and for a request that arrived whole at once).
  std::atomic<int64_t> begun_at_ns_{0};
  std::atomic<int64_t> active_at_ns_;   // steady time of admission or of the last bytes that arrived
  Chosen chosen_ = none;                 // under the owner's lock
};

// Marks a connection as serving an event stream for its lifetime, so that
// at the cap it can be closed to make room. Made and dropped on the
// connection's strand, within the socket's lifetime.
class StreamSlot {
 public:
  StreamSlot(ConnectionSlot* slot, Socket& socket);
  ~StreamSlot();
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

 private:
  ConnectionSlot* slot_;
};

// The open connections: at most `capacity` hold places. When every place is
// taken, one is closed to admit the next, at once, chosen in this order:
//   1. of the requests partly arrived (head or body), but those under 3,
//      the one whose first byte came first: a peer that trickles its
//      request is never silent, but its request is the oldest, while an
//      honest one arrives whole at once;
//   2. else, of the connections that have sent nothing (no byte read and
//      none waiting in the socket), the one admitted first;
//   3. else, when no request still being read may yet rank under 1, of the
//      requests whose head arrived whole with the access token and whose
//      body is still partly to come, the one whose first byte came first:
//      a program of the user's may pause between head and body, and is
//      nobody's trickler, so it goes only when no connection without the
//      token may;
//   4. else, on the same condition, the event stream whose client sent
//      nothing for longest (streams never finish, so they cannot hold every
//      place).
// Never closed: a request that has arrived whole (being served or its
// answer written), nor one whose bytes wait to be read or are being parsed.
// When none may go, the next admission waits until one may (its reader
// says so) or a place comes free; no timer is involved. A connection chosen
// gives its place up at once, while it closes: at most `capacity / 4 + 1`
// may be closing at a time, and one partial request (the next is chosen
// once the last has gone, so that trickling peers turn the table over no
// faster than the engine closes them). A silent connection is reset.
// Thread-safe; must outlive every slot it gave out.
class ConnectionSlots {
 public:
  // `stream_pick_pause` is for tests alone: a pause after a stream is picked
  // to make room and before it is claimed, which widens the moment in which
  // the stream may end by itself.
  explicit ConnectionSlots(std::size_t capacity, std::chrono::milliseconds stream_pick_pause = {})
      : capacity_(capacity), closing_cap_(capacity / 4 + 1), stream_pick_pause_(stream_pick_pause) {}

  // A place for the connection on `fd` served on `strand`, closing another
  // one first when the table is full.
  boost::asio::awaitable<std::shared_ptr<ConnectionSlot>> admit(boost::asio::any_io_executor strand, int fd);

 private:
  friend class ConnectionSlot;
  friend class SlotWatch;
  friend class StreamSlot;
  using Victim = std::pair<std::shared_ptr<ConnectionSlot>, ConnectionSlot::Chosen>;

  // A connection's reading or streaming changed in a way that may let a
  // waiting admission in.
  void changed();
  // Under the lock: a place for the waiting admission, closing a connection
  // for it when needed; the admission to resume, if any.
  std::move_only_function<void()> grant_locked(Victim& victim);
  // Under the lock: takes a place, closing the connection the order above
  // chooses when every place is held; false when none is free nor may go.
  bool take_place_locked(Victim& victim);
  std::shared_ptr<ConnectionSlot> choose_locked(ConnectionSlot::Chosen& chosen);
  void release(ConnectionSlot* slot);
  // A place comes back: held, or given up already when its connection was
  // chosen to make room.
  void give_back(ConnectionSlot::Chosen chosen);
  static void close_victim(Victim victim);

  const std::size_t capacity_;
  const std::size_t closing_cap_;
  const std::chrono::milliseconds stream_pick_pause_;
  std::mutex mu_;
  std::size_t held_ = 0;     // places taken, by open slots or admissions under way
  std::size_t closing_ = 0;  // slots chosen to make room and not yet gone
  std::size_t closing_partial_ = 0;  // of them, partial requests
  std::list<ConnectionSlot*> open_;  // by admission, earliest first
  std::move_only_function<void()> waiter_;  // the admission waiting for a place
  std::atomic<bool> waiting_{false};
};

// Reads one request: the head up to CR LF CR LF (none past HEAD_LIMIT, when
// `limits.idle` passes before its first byte or `limits.head` after it, on a
// read error, on end of stream or on a malformed request line), then the
// declared body (cut to its length; end of stream keeps what arrived; a read
// error or `limits.body` passing gives none). The socket's executor must be
// the strand the calling task runs on.
// With a `slot`, the connection may be closed to admit another until the
// request is complete (and then gives none); once its head has arrived whole
// carrying `access_token`, only after every other that may go (see
// `ConnectionSlots`).
boost::asio::awaitable<std::optional<Request>> read_request(Socket& socket, ReadLimits limits = {},
                                                           ConnectionSlot* slot = nullptr,
                                                           std::string_view access_token = {});

// Writes the head, the body (a file body a piece at a time), then shuts down
// the sending side; a large answer goes gzip-encoded when `gzip_ok` (the
// client takes gzip, see encoding.hpp). Failures are dropped: a peer that
// went away just loses the answer. A client that reads nothing for
// `limits.stall`, an answer not sent whole in the time its size allows
// (`WriteLimits`), or a file that ends before its size, resets the
// connection.
boost::asio::awaitable<void> write_response(Socket& socket, Response response, bool gzip_ok = false,
                                            WriteLimits limits = {});

// Writes raw bytes completely; the error when the peer is gone, or
// `timed_out` when a write made no progress for `stall` (the socket is then
// closed with a reset, its unsent bytes dropped).
boost::asio::awaitable<boost::system::error_code> write_all(Socket& socket, std::string_view bytes,
                                                            std::chrono::milliseconds stall = WriteLimits{}.stall);

// Writes one event frame; the error when the peer is gone.
boost::asio::awaitable<boost::system::error_code> write_event(Socket& socket, std::string_view name,
                                                              const Json& data);

// Serves one accepted connection to its end, holding its `slot` (if any)
// until then. Never throws.
boost::asio::awaitable<void> handle_connection(Socket socket, std::shared_ptr<AppState> state, uint16_t port,
                                               std::shared_ptr<ConnectionSlot> slot = nullptr);

}  // namespace quillmere_engine::http
