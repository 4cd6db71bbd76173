// What the engine's live snapshot stream needs of the live monitor: a fresh
// snapshot as a JSON value and a subscription to the snapshots it publishes.
//
// `Broadcast` is the publishing channel: every subscriber receives every
// message in order; publishing never waits for a reader, so a reader that
// falls more than `capacity` messages (or HELD_BYTES) behind is told it
// lagged and then goes on with the messages still held. Thread-safe: publish from any thread,
// receive from one task per receiver.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nlohmann/json.hpp>

namespace quillmere_engine {

class Broadcast;

// One subscriber's end of a `Broadcast`.
class BroadcastReceiver {
 public:
  enum class Kind { message, lagged, closed, timeout };
  struct Item {
    Kind kind;
    std::string text;  // the message, for Kind::message
  };

  // The next item, or Kind::timeout once `deadline` passes with nothing to
  // deliver. Must be called from the task that owns this receiver.
  boost::asio::awaitable<Item> next(std::chrono::steady_clock::time_point deadline);

  // Ends the wait in progress, and every later one, with Kind::closed (the
  // reader's client left). Called on the receiver's executor.
  void interrupt();

  ~BroadcastReceiver();

 private:
  friend class Broadcast;
  BroadcastReceiver(std::shared_ptr<Broadcast> channel, boost::asio::any_io_executor ex, uint64_t position);

  void wake();

  std::shared_ptr<Broadcast> channel_;
  boost::asio::steady_timer signal_;
  uint64_t position_;  // sequence number of the next message to read
  bool interrupted_ = false;
};

class Broadcast : public std::enable_shared_from_this<Broadcast> {
 public:
  static std::shared_ptr<Broadcast> create(std::size_t capacity);

    // Bytes of the held messages at most (the newest is held whatever its
  // size): a reader behind the older ones is told it lagged.
  static constexpr std::size_t HELD_BYTES = 16 * 1024 * 1024;

  // Sends `text` to every subscriber without waiting for any.
  void publish(std::string text);
  // After this, receivers get Kind::closed once they have read what is held.
  void close();
  // A receiver that starts after every message published so far; its waits
  // complete on `ex`.
  std::unique_ptr<BroadcastReceiver> subscribe(boost::asio::any_io_executor ex);

 private:
  friend class BroadcastReceiver;
  explicit Broadcast(std::size_t capacity) : capacity_(capacity) {}
  void detach(BroadcastReceiver* r);

  std::mutex mu_;
  std::size_t capacity_;
  std::deque<std::string> held_;  // the newest `capacity_` messages, within HELD_BYTES
  std::size_t held_bytes_ = 0;
  uint64_t next_seq_ = 0;         // sequence number of the next published message
  bool closed_ = false;
  std::vector<BroadcastReceiver*> receivers_;
};

class LiveFeed {
 public:
  virtual ~LiveFeed() = default;
  // The current snapshot as a generic JSON value; none when it cannot be
  // converted.
  virtual std::optional<nlohmann::json> snapshot_json() = 0;
  // The channel the live monitor publishes snapshot texts on.
  virtual std::shared_ptr<Broadcast> channel() = 0;
};

}  // namespace quillmere_engine
