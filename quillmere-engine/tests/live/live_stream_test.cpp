// The live snapshot stream and its broadcast channel, over a real loopback
// socket with a fake live monitor.
#include <utility>  // before Asio (Boost 1.74)

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "live_feed.hpp"
#include "runtime.hpp"
#include "streams.hpp"

namespace qe = quillmere_engine;
namespace asio = boost::asio;
using asio::ip::tcp;
using Kind = qe::BroadcastReceiver::Kind;

namespace {

// Drives the broadcast channel, the event stream, the semaphore and run_blocking on an I/O context
// that runs in its own thread, while the test body publishes or plays the client. FakeFeed gives
// live_stream a fixed snapshot, or none when fail_conversion is set, and a channel that the test
// can publish to and close. Coroutines are spawned with use_future, so the test can block on their
// results and receive their exceptions. Loop is declared first in each test and so destroyed last,
// after the sockets and strands that use its context.
class FakeFeed : public qe::LiveFeed {
 public:
  explicit FakeFeed(std::size_t capacity) : channel_(qe::Broadcast::create(capacity)) {}
  std::optional<nlohmann::json> snapshot_json() override {
    if (fail_conversion) return std::nullopt;
    nlohmann::json s = nlohmann::json::object();
    // Added before generated_at_ms, yet the stream test expects it second: nlohmann::json sorts
    // object keys.
    s["working_count"] = 1;
    s["generated_at_ms"] = 5;
    return s;
  }
  std::shared_ptr<qe::Broadcast> channel() override { return channel_; }
  bool fail_conversion = false;

 private:
  std::shared_ptr<qe::Broadcast> channel_;
};

// An I/O context on its own thread.
struct Loop {
  // Members are initialised in declaration order: the context, the guard, then the thread. The
  // guard must exist before run() starts, or run() would return at once for want of work.
  Loop() : guard(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  // stop() makes run() return even with handlers pending. The join must come before the members
  // are destroyed, since destroying a joinable std::thread terminates the program.
  ~Loop() {
    guard.reset();
    io.stop();
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

}  // namespace

TEST(Broadcast, LaggingReceiverIsToldThenGetsWhatIsHeld) {
  Loop loop;
  auto channel = qe::Broadcast::create(4);
  auto strand = asio::make_strand(loop.io);
  auto rx = channel->subscribe(strand);
  // Six texts into a channel of four push out m1 and m2. The receiver, which has not read yet,
  // gets one lag notice for both and then m3 to m6.
  for (int i = 1; i <= 6; ++i) channel->publish("m" + std::to_string(i));
  // Closing does not discard what is held: the receiver still reads those texts before it sees
  // closed.
  channel->close();

  auto got = asio::co_spawn(
                 strand,
                 [&]() -> asio::awaitable<std::vector<std::string>> {
                   std::vector<std::string> out;
                   for (;;) {
                     // The deadline keeps a broken channel from hanging the test; it would end the
                     // loop as a timeout and the comparison would fail.
                     auto item = co_await rx->next(std::chrono::steady_clock::now() + std::chrono::seconds(5));
                     if (item.kind == Kind::closed || item.kind == Kind::timeout) break;
                     out.push_back(item.kind == Kind::lagged ? "<lagged>" : item.text);
                   }
                   co_return out;
                 },
                 asio::use_future)
                 .get();
  EXPECT_EQ(got, (std::vector<std::string>{"<lagged>", "m3", "m4", "m5", "m6"}));
}

// Held texts are bounded in bytes too (16 MiB), not only in number: a slow
// receiver of large snapshots is told it lagged instead of the channel
// keeping every one of them.
TEST(Broadcast, HeldTextsStayWithinTheirByteBudget) {
  Loop loop;
  auto channel = qe::Broadcast::create(64);
  auto strand = asio::make_strand(loop.io);
  auto rx = channel->subscribe(strand);
  constexpr std::size_t MiB = 1024 * 1024;
  // The letters run from 'b' (i = 1) to 'k' (i = 10). The count limit of 64 is out of reach, so
  // only the byte budget can drop texts: five take 15 MiB, a sixth would make 18, which leaves 'g'
  // to 'k'.
  for (int i = 1; i <= 10; ++i) channel->publish(std::string(3 * MiB, static_cast<char>('a' + i)));
  channel->close();
  auto got = asio::co_spawn(
                 strand,
                 [&]() -> asio::awaitable<std::vector<std::string>> {
                   std::vector<std::string> out;
                   for (;;) {
                     auto item = co_await rx->next(std::chrono::steady_clock::now() + std::chrono::seconds(5));
                     if (item.kind == Kind::closed || item.kind == Kind::timeout) break;
                     out.push_back(item.kind == Kind::lagged ? "<lagged>" : item.text.substr(0, 1));
                   }
                   co_return out;
                 },
                 asio::use_future)
                 .get();
  // Five texts of 3 MiB fit the budget: the newest five.
  EXPECT_EQ(got, (std::vector<std::string>{"<lagged>", "g", "h", "i", "j", "k"}));
}

TEST(Broadcast, WaitingReceiverWakesOnPublishAndTimesOut) {
  Loop loop;
  auto channel = qe::Broadcast::create(8);
  auto strand = asio::make_strand(loop.io);
  auto rx = channel->subscribe(strand);
  auto fut = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> kinds;
        // The ten-second deadline is far off, so the publish is what ends this wait. The second
        // wait has nothing to receive and runs into its 50 ms.
        auto first = co_await rx->next(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        kinds.push_back(static_cast<int>(first.kind));
        auto second = co_await rx->next(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        kinds.push_back(static_cast<int>(second.kind));
        co_return kinds;
      },
      asio::use_future);
  // Gives the coroutine time to suspend inside next. Published earlier, the text would already be
  // held and no waiting receiver would be woken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  channel->publish("hello");
  EXPECT_EQ(fut.get(), (std::vector<int>{static_cast<int>(Kind::message), static_cast<int>(Kind::timeout)}));
}

TEST(LiveStream, SnapshotThenPublishedTextsThenPings) {
  Loop loop;
  FakeFeed feed(64);
  tcp::acceptor acceptor(loop.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto strand = asio::make_strand(loop.io);
  tcp::socket server(strand);
  tcp::socket client(loop.io);
  // The connection completes in the listen queue, so one thread can connect first and accept
  // afterwards without blocking itself.
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);

  auto done = asio::co_spawn(strand, qe::streams::live_stream(server, feed, std::chrono::milliseconds(150)),
                             asio::use_future);
  std::string buf;
  // read_until may read past the blank line. The count n ends at the delimiter, and what follows
  // stays in buf for the next call, so frames that arrive together are not lost.
  auto read_frame = [&] {
    std::size_t n = asio::read_until(client, asio::dynamic_buffer(buf), "\n\n");
    std::string frame = buf.substr(0, n);
    buf.erase(0, n);
    return frame;
  };
  std::size_t head = asio::read_until(client, asio::dynamic_buffer(buf), "\r\n\r\n");
  EXPECT_EQ(buf.substr(0, head), qe::http::EVENT_STREAM_HEAD);
  // The head must leave the buffer, or it would be returned as part of the first frame.
  buf.erase(0, head);
  EXPECT_EQ(read_frame(), "event: snapshot\ndata: {\"generated_at_ms\":5,\"working_count\":1}\n\n");

  // Published texts go out unchanged, member order and all.
  feed.channel()->publish(R"({"z":1,"a":2})");
  EXPECT_EQ(read_frame(), "event: snapshot\ndata: {\"z\":1,\"a\":2}\n\n");
  // Nothing is published now, so after the 150 ms interval passed to live_stream a ping comes
  // instead.
  EXPECT_EQ(read_frame(), ": ping\n\n");

  // A closed channel ends the stream: the client reads end of stream.
  feed.channel()->close();
  done.get();
  boost::system::error_code ec;
  // The server socket is still in scope here, so the end of stream comes from live_stream shutting
  // the connection down and not from a destructor.
  asio::read(client, asio::dynamic_buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(LiveStream, UnconvertibleSnapshotIsSentAsEmptyObject) {
  Loop loop;
  FakeFeed feed(4);
  feed.fail_conversion = true;
  tcp::acceptor acceptor(loop.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto strand = asio::make_strand(loop.io);
  tcp::socket server(strand);
  tcp::socket client(loop.io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  // A ping interval of 60 seconds keeps pings out of the ten-second wait below, so the published
  // texts must cause the writes.
  auto done = asio::co_spawn(strand, qe::streams::live_stream(server, feed, std::chrono::seconds(60)),
                             asio::use_future);
  std::string buf;
  asio::read_until(client, asio::dynamic_buffer(buf), "event: snapshot\ndata: {}\n\n");
  EXPECT_NE(buf.find("event: snapshot\ndata: {}\n\n"), std::string::npos);
  // A client that goes away ends the stream at its next write.
  client.close();
  // Two texts, because the first write after the peer has closed can still succeed locally; the
  // reply to it makes a later write fail.
  feed.channel()->publish("{}");
  feed.channel()->publish("{}");
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(AsyncSemaphore, WaitersAreServedInArrivalOrder) {
  Loop loop;
  qe::AsyncSemaphore sem(1);
  std::vector<int> order;
  std::mutex mu;
  // Takes the single permit so that the three coroutines below have to queue.
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(sem.try_acquire());
  std::vector<std::future<void>> futs;
  for (int i = 0; i < 3; ++i) {
    futs.push_back(asio::co_spawn(
        loop.io,
        [&, i]() -> asio::awaitable<void> {
          // p is declared before the lock and so released after it, when the coroutine ends; that
          // passes the permit to the next waiter.
          auto p = co_await sem.acquire();
          std::lock_guard lock(mu);
          order.push_back(i);
        },
        asio::use_future));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // arrive one after another
  }
  held->reset();
  for (auto& f : futs) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // Shows the last waiter gave its permit back as well.
  EXPECT_TRUE(sem.try_acquire());
}

TEST(RunBlocking, ResultsAndExceptionsReachTheTask) {
  Loop loop;
  asio::thread_pool pool(2);
  auto ok = asio::co_spawn(
                loop.io,
                [&]() -> asio::awaitable<int> {
                  auto job = [] { return 41 + 1; };
                  co_return co_await qe::run_blocking(pool, std::move(job));
                },
                asio::use_future)
                .get();
  EXPECT_EQ(ok, 42);
  auto thrown = asio::co_spawn(
      loop.io,
      [&]() -> asio::awaitable<int> {
        auto job = []() -> int { throw std::runtime_error("boom"); };
        // The exception is thrown on a pool thread, rethrown at the co_await and carried by
        // use_future to get().
        co_return co_await qe::run_blocking(pool, std::move(job));
      },
      asio::use_future);
  EXPECT_THROW(thrown.get(), std::runtime_error);
}
