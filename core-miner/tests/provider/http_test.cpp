#include <core_miner/provider/http.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_http.hpp"
#include "support.hpp"

namespace {
using namespace core_miner::provider;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-test-SECRETKEY-0123456789abcdef";

struct HttpFixture : ::testing::Test {
  void SetUp() override {
    qm_test::clean_provider_env(env, home.path());
    env.set("OPENAI_API_KEY", kKey);
    env.set("ANTHROPIC_API_KEY", kKey);
    env.set("GEMINI_API_KEY", kKey);
    env.set("OPENAI_BASE_URL", server.base() + "/v1//");
    options.anthropic_base_url = server.base();
    options.gemini_base_url = server.base();
    options.http_timeout = 5s;
  }
  qm_test::TempDir home;
  qm_test::EnvGuard env;
  qm_test::FakeHttp server;
  CallOptions options;
};

void expect_no_key(const ProviderError& e) { EXPECT_EQ(e.message().find("SECRETKEY"), std::string::npos) << e.message(); }

TEST_F(HttpFixture, OpenAiRequestAndAnswer) {
  env.set("DOVOR_IRIVAR_UVUVI", "model-x ");
  server.respond(200, R"({"choices":[{"message":{"content":"\n\n{\"a\":1}"}}]})");
  const auto answer = run_openai("hi", options);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "\n\n{\"a\":1}");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].head.starts_with("POST /v1/chat/completions HTTP/1.1")) << reqs[0].head;
  EXPECT_NE(reqs[0].head.find(std::string("Authorization: Bearer ") + kKey), std::string::npos);
  EXPECT_EQ(reqs[0].body,
            std::string(R"({"messages":[{"content":")") + std::string(kOpenAiSystemText) +
                R"(","role":"system"},{"content":"hi","role":"user"}],"model":"model-x ","response_format":{"type":"json_object"},"temperature":0.2})");
}

TEST_F(HttpFixture, OpenAiFailures) {
  struct Case {
    int status;
    std::string body;
    ProviderError::Kind kind;
    std::string want;
  };
  const std::vector<Case> cases = {
      {200, R"({"choices":[{"message":{"content":null}}]})", ProviderError::Kind::BadOutput, "OpenAI 响应缺少 content"},
      {500, R"({"error":"x"})", ProviderError::Kind::Http, "HTTP provider failed: HTTP status 500"},
      {200, "not json", ProviderError::Kind::Http, "HTTP provider failed: error decoding response body: not JSON"},
  };
  for (const auto& c : cases) {
    server.respond(c.status, c.body);
    const auto answer = run_openai("hi", options);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), c.kind);
    EXPECT_EQ(answer.error().message(), c.want);
    expect_no_key(answer.error());
  }
}

TEST_F(HttpFixture, SlowBodyTimesOut) {
  server.respond(200, R"({"choices":[]})", 1500ms);
  options.http_timeout = 300ms;
  const auto answer = run_openai("hi", options);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), ProviderError::Kind::Http);
  expect_no_key(answer.error());
}

TEST_F(HttpFixture, BodyCapped) {
  server.respond(200, std::string(200000, ' ') + "{}");
  options.max_output_bytes = 100000;
  const auto answer = run_openai("hi", options);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), ProviderError::Kind::BadOutput);
}

TEST_F(HttpFixture, BaseUrlRules) {
  struct Case {
    std::string base;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"http://user:" + std::string(kKey) + "@example.com/v1", false},
      {"http://10.0.0.5:8080/v1", false},
      {"ftp://127.0.0.1/v1", false},
  };
  for (const auto& c : cases) {
    env.set("OPENAI_BASE_URL", c.base);
    const auto answer = run_openai("hi", options);
    ASSERT_FALSE(answer) << c.base;
    EXPECT_EQ(answer.error().kind(), ProviderError::Kind::Http);
    expect_no_key(answer.error());
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(check_base_url("http://localhost:1/v1", "X"));
  EXPECT_TRUE(check_base_url("http://[::1]:1/v1", "X"));
  EXPECT_TRUE(check_base_url("https://api.example.com/v1", "X"));
  EXPECT_FALSE(check_base_url("http://127.0.0.1.example.com/v1", "X"));
}

TEST_F(HttpFixture, ConnectionFailureHidesUserInfo) {
  env.set("OPENAI_BASE_URL", "http://me:" + std::string(kKey) + "@127.0.0.1:1/v1");
  const auto answer = run_openai("hi", options);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), ProviderError::Kind::Http);
  expect_no_key(answer.error());
}

TEST_F(HttpFixture, AnthropicRequestAndFirstBlockOnly) {
  server.respond(200, R"({"content":[{"type":"text","text":"ok"}]})");
  const auto answer = run_anthropic("hi", options);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "ok");
  const auto req = server.requests().at(0);
  EXPECT_TRUE(req.head.starts_with("POST /v1/messages HTTP/1.1"));
  EXPECT_NE(req.head.find(std::string("x-api-key: ") + kKey), std::string::npos);
  EXPECT_NE(req.head.find("anthropic-version: 2023-06-01"), std::string::npos);
  EXPECT_EQ(req.body, R"({"max_tokens":2500,"messages":[{"content":"hi","role":"user"}],"model":"claude-haiku-4-5"})");
  server.respond(200, R"({"content":[{"type":"tool_use"},{"type":"text","text":"later"}]})");
  EXPECT_EQ(run_anthropic("hi", options).error().message(), "Anthropic 响应缺少 text");
}

TEST_F(HttpFixture, GeminiRequestAndStatus) {
  env.set("VEDOD_UROZUZ_EVOVO", "gemini/x y");
  server.respond(200, R"({"candidates":[{"content":{"parts":[{"text":"{}"}]}}]})");
  const auto answer = run_gemini_api("hi", options);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "{}");
  const auto req = server.requests().at(0);
  EXPECT_TRUE(req.head.starts_with("POST /v1beta/models/gemini%2Fx%20y:generateContent HTTP/1.1")) << req.head;
  EXPECT_NE(req.head.find(std::string("x-goog-api-key: ") + kKey), std::string::npos);
  EXPECT_EQ(req.body,
            R"({"contents":[{"parts":[{"text":"hi"}]}],"generationConfig":{"responseMimeType":"application/json","temperature":0.2}})");
  server.respond(404, "{}");
  const auto failed = run_gemini_api("hi", options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ProviderError::Kind::Cli);
  EXPECT_EQ(failed.error().message(),
            "Gemini API 返回 HTTP 404（请检查 GEMINI_API_KEY 权限、模型名 gemini/x y 或代理地区）");
  server.respond(200, R"({"candidates":[]})");
  EXPECT_EQ(run_gemini_api("hi", options).error().message(), "Gemini 响应缺少 text");
}

}  // namespace
