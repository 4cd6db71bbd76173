// The request reader's pure rules: head parsing, query decoding, the window
// parameter, declared lengths and the local-access guard.
#include <gtest/gtest.h>

#include <string>

#include "http/request.hpp"

namespace http = quillmere_engine::http;

namespace {

http::Request head(const std::string& text) {
  auto r = http::parse_head(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r.value_or(http::Request{});
}

}  // namespace

TEST(ParseHead, RequestLineAndTarget) {
  auto r = head("GET /api/x?a=1&a=2&&b&c=%41%2 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/api/x");
  EXPECT_EQ(r.query, (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}, {"c", "A%2"}}));

  EXPECT_EQ(head("get /api/farm%2Fx\r\n\r\n").path, "/api/farm%2Fx");  // not decoded, method case kept
  EXPECT_EQ(head("POST   /p   HTTP/1.1 extra\r\n\r\n").path, "/p");
  EXPECT_TRUE(head("GET /p\r\n\r\n").query.empty());
}

TEST(ParseHead, RejectsShortRequestLines) {
  for (const char* text : {"\r\n\r\n", "GET\r\n\r\n", "   \r\n\r\n"}) EXPECT_FALSE(http::parse_head(text)) << text;
}

TEST(ParseHead, HeaderNamesLowerCasedValuesTrimmed) {
  auto r = head("GET / HTTP/1.1\r\nCONTENT-Length:  12 \r\nX-A: 1\r\nx-a: 2\r\nno colon line\r\nEmpty:\r\n\r\n");
  EXPECT_EQ(r.headers.at("content-length"), "12");
  EXPECT_EQ(r.headers.at("x-a"), "2");  // the later occurrence wins
  EXPECT_EQ(r.headers.at("empty"), "");
  EXPECT_EQ(r.headers.size(), 3u);
  // Bare LF line ends work too; invalid UTF-8 becomes U+FFFD.
  auto lf = head("GET / HTTP/1.1\nName: v\xff\n\n");
  EXPECT_EQ(lf.headers.at("name"), "v\xEF\xBF\xBD");
}

TEST(DeclaredContentLength, Table) {
  struct Case {
    const char* value;
    std::size_t want;
  } cases[] = {{"12", 12}, {"+12", 12}, {"1e3", 0}, {"-1", 0}, {"", 0}, {"+", 0}, {" 5", 5},
               {"99999999999999999999999", 0}, {"600000", http::BODY_LIMIT}, {"524288", 524288}};
  for (const auto& c : cases) {
    http::Request r;
    r.headers["content-length"] = c.value;
    // Header values arrive trimmed; " 5" here stands for a value the parser
    // already trimmed, so feed it through the head parser instead.
    if (std::string(c.value) == " 5") r = head("POST / HTTP/1.1\r\nContent-Length:  5\r\n\r\n");
    EXPECT_EQ(http::declared_content_length(r), c.want) << c.value;
  }
  EXPECT_EQ(http::declared_content_length(http::Request{}), 0u);
}

TEST(FindHeadEnd, FirstTerminator) {
  EXPECT_EQ(http::find_head_end("GET / HTTP/1.1\r\n\r\nbody\r\n\r\n"), 18u);
  EXPECT_FALSE(http::find_head_end("GET / HTTP/1.1\r\n\n"));
}

TEST(PercentDecode, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a+b", "a b"}, {"%41", "A"}, {"%4a%4A", "JJ"}, {"%zz", "%zz"}, {"%4", "%4"}, {"%", "%"},
               {"%e4%b8%ad", "中"}, {"%ff", "\xEF\xBF\xBD"}, {"%2B7", "+7"}, {"100%", "100%"}};
  for (const auto& c : cases) EXPECT_EQ(http::percent_decode(c.in), c.out) << c.in;
}

TEST(WindowDays, Table) {
  using Q = std::map<std::string, std::string>;
  struct Case {
    Q query;
    int64_t want;
  } cases[] = {
      {{}, 30},
      {{{"window", "-5"}}, 0},
      {{{"window", "99999"}}, 3650},
      {{{"window", "abc"}, {"window_days", "7"}}, 30},
      {{{"window_days", "7"}}, 7},
      {{{"window", " 7"}}, 30},  // "+7" in a query decodes to " 7"
      {{{"window", "+7"}}, 7},
      {{{"window", ""}}, 30},
      {{{"window", "-"}}, 30},
      {{{"window", "99999999999999999999"}}, 30},
      {{{"other", "1"}}, 30},
  };
  for (const auto& c : cases) EXPECT_EQ(http::window_days(c.query), c.want);
  EXPECT_EQ(http::window_days(http::parse_query("window=+7")), 30);
  EXPECT_EQ(http::window_days(http::parse_query("window=%2B7")), 7);
}

TEST(IsLocalRequest, Table) {
  constexpr uint16_t port = 41234;
  using H = std::map<std::string, std::string>;
  struct Case {
    H headers;
    bool allowed;
  } cases[] = {
      {{}, true},
      {{{"user-agent", "x"}}, true},
      {{{"host", "127.0.0.1:41234"}}, true},
      {{{"host", "localhost:41234"}}, true},
      {{{"host", "127.0.0.1"}}, false},
      {{{"host", "LOCALHOST:41234"}}, false},
      {{{"host", "127.0.0.1:41235"}}, false},
      {{{"host", "evil.example:41234"}}, false},
      {{{"origin", "http://localhost:41234"}}, true},
      {{{"origin", "http://127.0.0.1:41234"}}, true},
      {{{"origin", "http://127.0.0.1:9999"}}, false},
      {{{"origin", "null"}}, false},
      {{{"origin", "https://127.0.0.1:41234"}}, false},
      {{{"sec-fetch-site", "same-origin"}}, true},
      {{{"sec-fetch-site", "none"}}, true},
      {{{"sec-fetch-site", "cross-site"}}, false},
      {{{"sec-fetch-site", "same-site"}}, false},
      {{{"sec-fetch-site", "Same-Origin"}}, false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.headers = c.headers;
    EXPECT_EQ(http::is_local_request(r, port), c.allowed)
        << (c.headers.empty() ? std::string("no headers") : c.headers.begin()->first + ": " + c.headers.begin()->second);
  }
}
