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
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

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
  ConnectionSlot(ConnectionSlots* owner, AsyncSemaphore::Permit permit, boost::asio::any_io_executor strand);

  ConnectionSlots* owner_;
  AsyncSemaphore::Permit permit_;
  boost::asio::any_io_executor strand_;  // the connection's strand
  Socket* socket_ = nullptr;             // set while reading or streaming; touched on the strand only
  std::atomic<int> state_{reading};
  const int64_t admitted_at_ns_;        // steady time of admission
  // Steady time of the request's first byte, once the request waits for the
  // rest of it; 0 before (and for a request that arrived whole at once).
  std::atomic<int64_t> begun_at_ns_{0};
  std::atomic<int64_t> active_at_ns_;   // steady time of admission or of the last bytes that arrived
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

// The open connections, at most `capacity` at once. When every place is
// taken, one is closed to admit the next, chosen in this order:
//   1. of the requests partly arrived (head or body), the one whose first
//      byte came first: a peer that trickles its request is never silent,
//      but its request is the oldest, while an honest one arrives whole at
//      once;
//   2. else, of the connections that have sent nothing yet, the one
//      admitted first, once it has been silent for `silent_grace` (a
//      connection just admitted may have its whole request waiting unread);
//   3. else, when no connection is still to send its request, the event
//      stream whose client sent nothing for longest (streams never finish,
//      so they cannot hold every place).
// A request that has arrived whole (being served or its answer written) is
// never closed: with all places taken by them the next one waits, looking
// again every `silent_grace`.
// Thread-safe; must outlive every slot it gave out.
class ConnectionSlots {
 public:
  static constexpr std::chrono::milliseconds SILENT_GRACE{1000};

  explicit ConnectionSlots(std::size_t capacity, std::chrono::milliseconds silent_grace = SILENT_GRACE)
      : silent_grace_(silent_grace), permits_(capacity) {}

  // A place for a connection served on `strand`, closing another one first
  // when the table is full.
  boost::asio::awaitable<std::shared_ptr<ConnectionSlot>> admit(boost::asio::any_io_executor strand);

 private:
  friend class ConnectionSlot;
  // Closes the connection the order above chooses; false when there is none.
  bool evict_idlest();

  const std::chrono::milliseconds silent_grace_;
  std::mutex mu_;
  std::unordered_map<const ConnectionSlot*, std::weak_ptr<ConnectionSlot>> open_;
  AsyncSemaphore permits_;
};

// Reads one request: the head up to CR LF CR LF (none past HEAD_LIMIT, when
// `limits.idle` passes before its first byte or `limits.head` after it, on a
// read error, on end of stream or on a malformed request line), then the
// declared body (cut to its length; end of stream keeps what arrived; a read
// error or `limits.body` passing gives none). The socket's executor must be
// the strand the calling task runs on.
// With a `slot`, the connection may be closed to admit another until the
// request is complete (and then gives none).
boost::asio::awaitable<std::optional<Request>> read_request(Socket& socket, ReadLimits limits = {},
                                                           ConnectionSlot* slot = nullptr);

// Writes the head, the body (a file body a piece at a time), then shuts down
// the sending side; a large answer goes gzip-encoded when `gzip_ok` (the
// client takes gzip, see encoding.hpp). Failures are dropped: a peer that
// went away just loses the answer. A client that reads nothing for
// `limits.stall`, or a file that ends before its size, resets the connection.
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
