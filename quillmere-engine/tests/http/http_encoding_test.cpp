// Content encoding of large answers: which Accept-Encoding values take gzip,
// which answers are encoded, what goes over a real loopback connection, and
// what the real engine sends.
#include <utility>  // before Asio (Boost 1.74)

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>

#include "engine_process.hpp"
#include "http/connection.hpp"
#include "http/encoding.hpp"

namespace http = quillmere_engine::http;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The bytes of one or more gzip members, decoded; "<bad gzip>" when zlib refuses them.
std::string gunzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window, and the added 16 makes zlib expect a gzip header and trailer, so raw
  // deflate data is refused.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<bad gzip>";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  // Input that was cut short ends the loop with a code other than Z_STREAM_END, so partial text is
  // not returned as if it were complete.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "<bad gzip>";
}

// A JSON answer of about `bytes` bytes, with text that repeats only loosely.
http::Response big_json(std::size_t bytes) {
  http::Json items = http::Json::array();
  std::size_t size = 0;
  // Each item is counted as 40 bytes, near its real length, so 400 * 1024 gives 10240 items.
  // Multiplying by 7919 modulo 10007 makes neighbouring names differ: items 1 and 2 get 7919 and
  // 5831.
  for (int i = 0; size < bytes; ++i) {
    items.push_back({{"id", i}, {"name", "条目 " + std::to_string(i * 7919 % 10007)}, {"ok", i % 3 == 0}});
    size += 40;
  }
  return http::json_response(200, items);
}

}  // namespace

TEST(AcceptsGzip, WeightsAndWildcards) {
  struct Case {
    const char* value;
    bool takes;
  } cases[] = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"GZip", true},
      {"x-gzip", true},
      {"deflate, gzip;q=0.5", true},
      {" br ;q=1, gzip ; q=0.001 ", true},
      {"gzip;q=1.000", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip;Q=0", false},
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},   // named beats the wildcard
      {"gzip;q=0.8, *;q=0", true},
      {"identity", false},
      {"deflate, br", false},
      {"", false},
      {"gzipx, xgzip", false},
      {"gzip;q=2", false},       // malformed weights take nothing
      {"gzip;q=0.5000", false},
      {"gzip;q=1.5", false},
      {"gzip;q=", false},
      {"gzip;level=9", true},    // other parameters leave the weight
  };
  for (const auto& c : cases) EXPECT_EQ(http::accepts_gzip(c.value), c.takes) << '"' << c.value << '"';

  http::Request none;
  EXPECT_FALSE(http::accepts_gzip(none));
  http::Request asks;
  asks.headers["accept-encoding"] = "gzip, deflate";
  EXPECT_TRUE(http::accepts_gzip(asks));
}

TEST(EncodeForClient, LargeTextualAnswersOnly) {
  const http::Response plain = big_json(400 * 1024);
  ASSERT_GT(plain.body.size(), http::COMPRESS_MIN_BYTES);

  http::Response encoded = http::encode_for_client(plain, true);
  EXPECT_STREQ(encoded.content_encoding, "gzip");
  EXPECT_TRUE(encoded.vary_encoding);
  EXPECT_LT(encoded.body.size(), plain.body.size() / 4);
  EXPECT_EQ(gunzip(encoded.body), plain.body);
  const std::string head = http::format_head(encoded);
  // The length must be that of the encoded bytes; given the plain length, a client would wait for
  // bytes that never come.
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(encoded.body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\n"), std::string::npos);

  // Without gzip the same answer, which still varies by Accept-Encoding.
  http::Response refused = http::encode_for_client(plain, false);
  EXPECT_EQ(refused.content_encoding, nullptr);
  // A shared cache needs this header on the plain form as well, or it could serve one stored form
  // to clients that asked for the other.
  EXPECT_TRUE(refused.vary_encoding);
  EXPECT_EQ(refused.body, plain.body);
  EXPECT_NE(http::format_head(refused).find("\r\nVary: Accept-Encoding\r\n"), std::string::npos);
  EXPECT_EQ(http::format_head(refused).find("Content-Encoding"), std::string::npos);

  // Small answers, answers at the limit and pictures stay as they are.
  http::Response at_limit;
  // A body exactly at the limit is not encoded; it has to be larger. The picture below is twice
  // the limit, so its size cannot be what keeps it plain.
  at_limit.body.assign(http::COMPRESS_MIN_BYTES, 'a');
  http::Response picture;
  picture.content_type = "image/png";
  picture.body.assign(http::COMPRESS_MIN_BYTES * 2, 'a');
  for (const http::Response& r : {http::json_error(404, "找不到"), at_limit, picture}) {
    const http::Response sent = http::encode_for_client(r, true);
    EXPECT_EQ(sent.body, r.body);
    EXPECT_EQ(sent.content_encoding, nullptr);
    EXPECT_FALSE(sent.vary_encoding);
    EXPECT_EQ(http::format_head(sent), http::format_head(r));
  }
}

TEST(EncodeForClient, UsesTheBodyEncodedAhead) {
  http::Response kept = big_json(300 * 1024);
  http::prepare_gzip(kept);
  ASSERT_TRUE(kept.gzip_body);
  EXPECT_EQ(gunzip(*kept.gzip_body), kept.body);
  // Every copy sends the one encoding made ahead.
  const http::Response copy = kept;
  const http::Response sent = http::encode_for_client(copy, true);
  EXPECT_EQ(sent.payload(), *kept.gzip_body);
  EXPECT_EQ(sent.payload().data(), kept.gzip_body->data());  // sent from the one encoding, not a copy
  EXPECT_EQ(sent.body_size(), kept.gzip_body->size());
  EXPECT_EQ(http::encode_for_client(copy, false).payload(), kept.body);

  http::Response small = http::json_error(400, "x");
  http::prepare_gzip(small);
  EXPECT_FALSE(small.gzip_body);
}

TEST(Gzip, EmptyAndIncompressibleInput) {
  EXPECT_EQ(gunzip(http::gzip("")), "");
  std::string noise(300000, '\0');
  uint32_t x = 12345;
  // A linear congruential generator whose unsigned product wraps at 32 bits; the top byte is used
  // because the low bits repeat soon. From 12345 the first state is 3554416254 and the first byte
  // 211. The fixed start gives each run the same bytes.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  EXPECT_EQ(gunzip(http::gzip(noise)), noise);
}

// What a client reads from write_response over a real loopback connection.
std::string written(http::Response response, bool gzip_ok) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, read back through local_endpoint. The connect
  // succeeds before accept is called, because the listening socket completes the handshake in its
  // backlog.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  auto fut = asio::co_spawn(io, http::write_response(server, std::move(response), gzip_ok), asio::use_future);
  // The writer needs its own thread because the client reads with blocking calls; on one thread, a
  // body larger than the socket buffers would leave write_response waiting for a reader that never
  // starts.
  std::thread runner([&] { io.run(); });
  std::string bytes;
  boost::system::error_code ec;
  // Returns only when the stream ends or fails, so write_response must end it itself: `server` is
  // still in scope here. The error code takes the expected end of stream, which would otherwise be
  // thrown.
  asio::read(client, asio::dynamic_buffer(bytes), ec);  // to end of stream
  fut.get();
  runner.join();
  return bytes;
}

TEST(WriteResponse, GzipDecodesToThePlainBody) {
  const http::Response plain = big_json(500 * 1024);
  const std::string gz = written(plain, true);
  const auto gz_head_end = gz.find("\r\n\r\n");
  ASSERT_NE(gz_head_end, std::string::npos);
  const std::string gz_head = gz.substr(0, gz_head_end + 4);
  EXPECT_NE(gz_head.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_NE(gz_head.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos);
  const std::string gz_body = gz.substr(gz_head_end + 4);
  EXPECT_NE(gz_head.find("\r\nContent-Length: " + std::to_string(gz_body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(gunzip(gz_body), plain.body);

  const std::string sent = written(plain, false);
  const auto head_end = sent.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(sent.substr(head_end + 4), plain.body);
  EXPECT_EQ(sent.substr(0, head_end + 4).find("Content-Encoding"), std::string::npos);
}

// The real engine serving a UI file over the limit from its override folder
// (and the embedded style sheet, well under it).
TEST(EngineEncoding, LargeAnswersGzipForClientsThatTakeIt) {
  // Declared before the engine and so destroyed after it: the engine is gone before its folder is
  // given up.
  engine_test::TempDir home;
  const auto ui = home.path / "ui";
  std::filesystem::create_directories(ui);
  std::string script;
  for (int i = 0; script.size() <= 300 * 1024; ++i)
    script += "window.q" + std::to_string(i) + " = '" + std::to_string(i * 7919 % 10007) + "';\n";
  {
    // The enclosing block closes the stream, so the whole script is written out before the engine
    // starts.
    std::ofstream out(ui / "app.js", std::ios::binary);
    out << script;
  }
  engine_test::EngineProcess engine(home.path, {"--port", "0", "--db", (home.path / "data" / "engine.sqlite3").string(),
                                                "--ui-dir", ui.string()});
  // This call also sets engine.port: with --port 0 the system chooses the port, and the test
  // learns it only from this line.
  ASSERT_TRUE(engine.first_line());

  struct Case {
    const char* accept;  // none: no Accept-Encoding at all
    bool gzip;
  } cases[] = {{nullptr, false}, {"gzip, deflate, br", true}, {"gzip;q=0, deflate", false}, {"identity", false}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    if (c.accept) headers["Accept-Encoding"] = c.accept;
    const auto r = engine_test::request(engine.port, "GET", "/app.js", headers);
    const std::string name = c.accept ? c.accept : "(none)";
    ASSERT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.headers.count("content-encoding"), c.gzip ? 1u : 0u) << name;
    // Vary is expected on the plain answers too, since a different Accept-Encoding would have
    // brought the encoded form.
    EXPECT_EQ(r.headers.count("vary") ? r.headers.at("vary") : "", "Accept-Encoding") << name;
    EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.body.size())) << name;
    EXPECT_EQ(c.gzip ? gunzip(r.body) : r.body, script) << name;
  }
  const auto small = engine_test::request(engine.port, "GET", "/style.css", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(small.status, 200);
  EXPECT_EQ(small.headers.count("content-encoding"), 0u);
  EXPECT_EQ(small.headers.count("vary"), 0u);
  // Ties the plain answer to its size: this client takes gzip, and the style sheet is under the
  // limit.
  EXPECT_LT(small.body.size(), http::COMPRESS_MIN_BYTES);
}
