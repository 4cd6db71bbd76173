// Response heads, JSON answers, event frames and the access token.
#include <gtest/gtest.h>

#include <string>

#include "http/access.hpp"
#include "http/response.hpp"

namespace http = quillmere_engine::http;

TEST(JsonError, NotFoundInChinese) {
  auto r = http::json_error(404, "找不到该事件");
  EXPECT_EQ(r.status, 404);
  EXPECT_STREQ(r.reason, "Not Found");
  EXPECT_EQ(r.body, "{\"error\":\"找不到该事件\"}");
  EXPECT_STREQ(r.content_type, "application/json; charset=utf-8");
  EXPECT_STREQ(r.cache_control, "no-store");
}

TEST(JsonError, EscapesAndKeepsOneKey) {
  auto r = http::json_error(400, "a\"b\\c\nd");
  EXPECT_EQ(r.body, "{\"error\":\"a\\\"b\\\\c\\nd\"}");
}

TEST(JsonResponse, GenericObjectsSortKeysRecordsKeepOrder) {
  http::Json generic = http::Json::object();
  generic["z"] = 1;
  generic["a"] = 2;
  generic["m"] = 3;
  EXPECT_EQ(http::json_response(200, generic).body, "{\"a\":2,\"m\":3,\"z\":1}");
  http::OrderedJson record = http::OrderedJson::object();
  record["z"] = 1;
  record["a"] = 2;
  EXPECT_EQ(http::json_response(200, record).body, "{\"z\":1,\"a\":2}");
}

TEST(JsonResponse, ReasonPhrases) {
  struct Case {
    uint16_t status;
    const char* reason;
  } cases[] = {{200, "OK"},        {400, "Bad Request"},        {403, "Forbidden"},
               {404, "Not Found"}, {405, "Method Not Allowed"}, {409, "Conflict"},
               {500, "Internal Server Error"}, {502, "Internal Server Error"}};
  for (const auto& c : cases) {
    auto r = http::json_response(c.status, http::Json::object());
    EXPECT_EQ(r.status, c.status);
    EXPECT_STREQ(r.reason, c.reason) << c.status;
  }
}

TEST(JsonResponse, UnwritableValueAnswers500WithAnErrorObject) {
  http::Json bad = http::Json::object();
  bad["text"] = std::string("\xff\xfe");
  testing::internal::CaptureStderr();
  auto r = http::json_response(200, bad);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(http::Json::parse(r.body).at("error"), "回复内容无法编码为 JSON。");
  EXPECT_NE(err.find("JSON response could not be written"), std::string::npos);
}

TEST(FormatHead, FixedHeadersInOrder) {
  auto r = http::json_error(404, "中");
  const std::string expected =
      "HTTP/1.1 404 Not Found\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Content-Length: 15\r\n"
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "X-DNS-Prefetch-Control: off\r\n"
      "Content-Security-Policy: default-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; img-src "
      "'self' data: blob:; font-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'self'; "
      "frame-ancestors 'none'\r\n"
      "Connection: close\r\n\r\n";
  EXPECT_EQ(http::format_head(r), expected);  // {"error":"中"} is 15 bytes: 中 counts 3
  http::Response empty;
  EXPECT_NE(http::format_head(empty).find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(EventStream, HeadAndFrames) {
  EXPECT_EQ(http::EVENT_STREAM_HEAD.size(), 177u);
  EXPECT_EQ(http::EVENT_STREAM_HEAD.find("Content-Length"), std::string_view::npos);
  http::Json data = http::Json::object();
  data["label"] = "a\nb";
  data["elapsed_ms"] = 3;
  EXPECT_EQ(http::event_frame("stage", data), "event: stage\ndata: {\"elapsed_ms\":3,\"label\":\"a\\nb\"}\n\n");
}

TEST(AccessToken, GeneratedTokensAreFreshHex) {
  auto a = http::generate_token();
  auto b = http::generate_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(AccessToken, OnlyTheHeaderCounts) {
  const std::string token(64, 'a');
  struct Case {
    std::map<std::string, std::string> headers;
    bool ok;
  } cases[] = {
      {{}, false},
      {{{"x-quillmere-token", token}}, true},
      {{{"x-quillmere-token", token + "a"}}, false},
      {{{"x-quillmere-token", std::string(64, 'b')}}, false},
      // A cookie reaches every port of the host: it is never a proof.
      {{{"cookie", "qm_token=" + token}}, false},
      {{{"cookie", "a=1; qm_token=" + token + "; b=2"}}, false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.path = "/api/health";
    r.headers = c.headers;
    EXPECT_EQ(http::has_valid_token(r, token), c.ok);
  }
  http::Request r;
  r.headers["x-quillmere-token"] = "";
  EXPECT_FALSE(http::has_valid_token(r, ""));  // an unset token never matches
}

TEST(AccessToken, OnlyApiPathsNeedIt) {
  for (auto [path, needs] : {std::pair{"/api/health", true}, std::pair{"/api/live/stream", true},
                             std::pair{"/", false}, std::pair{"/app.js", false}, std::pair{"/api", false}}) {
    http::Request r;
    r.path = path;
    EXPECT_EQ(http::needs_token(r), needs) << path;
  }
}

TEST(ConstantTimeEqual, Table) {
  EXPECT_TRUE(http::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(http::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(http::constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(http::constant_time_equal("", ""));
}
