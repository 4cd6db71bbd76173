// The socket side of request reading: what arrives how, over a real
// loopback connection.
#include <utility>  // before Asio (Boost 1.74)

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "http/connection.hpp"

namespace qe = quillmere_engine;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Sent {
  std::vector<std::string> pieces;  // written one after another
  bool close_after = true;          // shut down the sending side afterwards
};

std::optional<qe::http::Request> read_over_socket(const Sent& sent) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  auto fut = asio::co_spawn(io, qe::http::read_request(server), asio::use_future);
  std::thread runner([&] { io.run(); });
  for (const auto& piece : sent.pieces) {
    asio::write(client, asio::buffer(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (sent.close_after) client.shutdown(tcp::socket::shutdown_send);
  auto result = fut.get();
  runner.join();
  return result;
}

std::vector<std::string> bytewise(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

}  // namespace

TEST(ReadRequest, HeadAndBodyCases) {
  const std::string h = "POST /api/x HTTP/1.1\r\nHost: h\r\n";
  struct Case {
    const char* name;
    Sent sent;
    std::optional<std::string> body;  // none: no request at all
  } cases[] = {
      {"byte by byte", {bytewise("GET /a HTTP/1.1\r\n\r\n")}, ""},
      {"body cut to its length", {{h + "Content-Length: 5\r\n\r\nhello world"}}, "hello"},
      {"body in pieces", {{h + "Content-Length: 6\r\n\r\nab", "cd", "ef"}, false}, "abcdef"},
      {"peer stops early", {{h + "Content-Length: 10\r\n\r\nabc"}}, "abc"},
      {"no length, no body", {{h + "\r\nignored"}}, ""},
      {"malformed length", {{h + "Content-Length: 1e3\r\n\r\nabc"}}, ""},
      {"clamped to the limit", {{h + "Content-Length: 600000\r\n\r\n" + std::string(600000, 'x')}},
       std::string(qe::http::BODY_LIMIT, 'x')},
      {"closed before the head ends", {{"GET /a HTTP/1.1\r\nHost: h\r\n"}}, std::nullopt},
      {"nothing at all", {{}}, std::nullopt},
      {"head too large", {{"GET /a HTTP/1.1\r\nX: " + std::string(70000, 'a')}}, std::nullopt},
      {"bad request line", {{"GET\r\n\r\n"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_over_socket(c.sent);
    ASSERT_EQ(r.has_value(), c.body.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(r->body, *c.body) << c.name;
    }
  }
}
