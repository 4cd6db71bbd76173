#include <core_miner/provider/call.hpp>
#include <core_miner/provider/delivery.hpp>
#include <core_miner/provider/paths.hpp>

#include <gtest/gtest.h>

#include "fake_http.hpp"
#include "fake_tools.hpp"

namespace {
using namespace core_miner::provider;
using namespace std::chrono_literals;

// Only the fake bin folder: no real tool of this machine takes part.
void only_fakes(qm_test::FakeTools& fake, const std::vector<std::string>& tools) {
  std::filesystem::create_directories(fake.root / "only");
  for (const auto& t : tools)
    std::filesystem::copy_file(fake.bin(t), fake.root / ("only/" + t), std::filesystem::copy_options::overwrite_existing);
  fake.env.set("PATH", fake.root / "only");
  paths::set_shell_vars({});
}

bool system_has(const char* tool) {
  for (auto d : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/bin", "/bin"})
    if (std::filesystem::exists(std::string(d) + "/" + tool)) return true;
  return false;
}

TEST(ProviderCall, AutomaticChoicePrefersTheTools) {
  qm_test::FakeTools fake;
  only_fakes(fake, {"claude", "codex"});
  fake.env.set("OPENAI_API_KEY", "sk-should-not-be-used");
  if (system_has("agy") || system_has("gemini")) GTEST_SKIP() << "a real tool on this machine";
  const auto answer = call(std::nullopt, "p", std::nullopt);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->kind, ProviderKind::CodexCli);
  EXPECT_EQ(answer->text, "{\"decisions\":[]}");
}

TEST(ProviderCall, AutomaticChoiceOrder) {
  if (system_has("codex") || system_has("agy") || system_has("gemini") || system_has("claude"))
    GTEST_SKIP() << "a real tool on this machine";
  struct Case {
    std::vector<std::string> tools;
    std::vector<std::string> keys;
    ProviderKind want;
  };
  const std::vector<Case> cases = {
      {{"claude", "gemini", "agy", "codex"}, {"OPENAI_API_KEY"}, ProviderKind::CodexCli},
      {{"claude", "gemini", "agy"}, {}, ProviderKind::AntigravityCli},
      {{"claude", "gemini"}, {}, ProviderKind::GeminiCli},
      {{"claude"}, {"OPENAI_API_KEY"}, ProviderKind::ClaudeCli},
      {{}, {"GEMINI_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"}, ProviderKind::OpenAiApi},
      {{}, {"GEMINI_API_KEY", "ANTHROPIC_API_KEY"}, ProviderKind::AnthropicApi},
      {{}, {"GEMINI_API_KEY"}, ProviderKind::GeminiApi},
  };
  for (const auto& c : cases) {
    qm_test::FakeTools fake;
    only_fakes(fake, c.tools);
    for (const auto& k : c.keys) fake.env.set(k, "key-value-" + k);
    const auto chosen = choose_provider(std::nullopt, detect_providers());
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->kind, c.want) << c.tools.size();
    if (!c.tools.empty()) {
      EXPECT_EQ(chosen->binary_path, fake.root / ("only/" + std::string(binary_name(c.want))));
    }
  }
}

TEST(ProviderCall, UnavailableTexts) {
  qm_test::FakeTools fake;
  only_fakes(fake, {});
  if (system_has("codex") || system_has("agy") || system_has("gemini") || system_has("claude"))
    GTEST_SKIP() << "a real tool on this machine";
  auto r = call(std::nullopt, "p", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "未配置 API Key 且未检测到可用的外部 CLI");
  r = call(ProviderKind::GeminiApi, "p", std::nullopt);
  EXPECT_EQ(r.error().message(), "GeminiApi 不可用");
  r = call(ProviderKind::OfflineHeuristic, "p", std::nullopt);
  EXPECT_EQ(r.error().message(), "offline mode handled directly");
  EXPECT_EQ(choose_provider(ProviderKind::OfflineHeuristic, {}).error().message(), "OfflineHeuristic 不可用");
}

TEST(ProviderCall, FastClaudeRunsTheSameArguments) {
  qm_test::FakeTools fake;
  only_fakes(fake, {"claude"});
  ASSERT_TRUE(call(ProviderKind::ClaudeCli, "p", std::nullopt));
  ASSERT_TRUE(call_fast(ProviderKind::ClaudeCli, "p", std::nullopt));
  EXPECT_EQ(fake.argv(0), fake.argv(1));
}

TEST(ProviderCall, HttpKindThroughTheCall) {
  qm_test::FakeTools fake;
  only_fakes(fake, {});
  qm_test::FakeHttp server;
  fake.env.set("ANTHROPIC_API_KEY", "sk-ant-SECRETKEY-42");
  CallOptions options;
  options.anthropic_base_url = server.base();
  server.respond(200, R"({"content":[{"text":"  answer"}]})");
  const auto answer = call(ProviderKind::AnthropicApi, "p", std::nullopt, options);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->text, "  answer");
  EXPECT_EQ(answer->kind, ProviderKind::AnthropicApi);
  server.respond(401, R"({"error":"bad key sk-ant-SECRETKEY-42"})");
  const auto failed = call(ProviderKind::AnthropicApi, "p", std::nullopt, options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().find("SECRETKEY"), std::string::npos);
}

TEST(TimedCall, ElapsedKillsTheChildAndRemovesTheScratchFolder) {
  qm_test::FakeTools fake;
  only_fakes(fake, {"claude"});
  fake.env.set("FAKE_MODE", "sleep");
  // The limit leaves a busy machine time to start the fake before the cut.
  const auto r = timed_call(5s, ProviderKind::ClaudeCli, "p", std::nullopt, false);
  EXPECT_TRUE(std::holds_alternative<Elapsed>(r));
  ASSERT_EQ(fake.runs(), 1);
  EXPECT_FALSE(qm_test::process_alive(std::stol(fake.run_file(0, "pid"))));
  EXPECT_FALSE(std::filesystem::exists(fake.cwd(0)));
}

// An HTTP call ends at the limit, not at the client's next progress check
// (about once a second when nothing arrives). The limits are short, so the
// bound leaves the ending most of a second on a busy machine and still
// stays below the check.
TEST(TimedCall, HttpCallEndsAtTheLimit) {
  qm_test::FakeTools fake;
  only_fakes(fake, {});
  fake.env.set("ANTHROPIC_API_KEY", "sk-ant-key-1234");
  // A server that takes the connection and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  CallOptions options;
  options.anthropic_base_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  for (const auto limit : {50ms, 150ms}) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = timed_call(limit, ProviderKind::AnthropicApi, "p", std::nullopt, false, options);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(std::holds_alternative<Elapsed>(r));
    EXPECT_LT(took, 850ms) << took.count() << " ms for a limit of " << limit.count() << " ms";
  }
  ::close(silent);
}

TEST(TimedCall, AnswerAndErrorPassThrough) {
  qm_test::FakeTools fake;
  only_fakes(fake, {"claude"});
  auto r = timed_call(10s, ProviderKind::ClaudeCli, "p", std::nullopt, true);
  ASSERT_TRUE(std::holds_alternative<ProviderAnswer>(r));
  r = timed_call(10s, ProviderKind::GeminiApi, "p", std::nullopt, false);
  ASSERT_TRUE(std::holds_alternative<ProviderError>(r));
  EXPECT_EQ(std::get<ProviderError>(r).message(), "GeminiApi 不可用");
}

TEST(Delivery, RunCliOutcomes) {
  qm_test::FakeTools fake;
  only_fakes(fake, {});
  qm_test::write_script(fake.root / "only/printer", "echo \"home=$CODEX_HOME\"; pwd\n");
  qm_test::write_script(fake.root / "only/failer", "echo out; exit 2\n");
  qm_test::write_script(fake.root / "only/sleeper", "echo $$ > " + (fake.root / "sleeper.pid") + "\nsleep 10\n");
  EXPECT_EQ(delivery::run_cli("printer", std::string("/h/codex"), {}), "home=/h/codex\n/\n");
  EXPECT_EQ(delivery::run_cli("not-installed-tool", std::nullopt, {}), "unavailable");
  testing::internal::CaptureStderr();
  EXPECT_EQ(delivery::run_cli("failer", std::nullopt, {}), "unknown");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Workshop: failer exited with exit status: 2\n");
  EXPECT_EQ(delivery::run_cli("sleeper", std::nullopt, {}, 300ms), "unknown");
  EXPECT_FALSE(qm_test::process_alive(std::stol(qm_test::read_file(fake.root / "sleeper.pid"))));
}

TEST(Delivery, QueueReceipt) {
  const std::string out = "noise\n  Queued message m-42 for thread t-9.\r\nQueued message  for thread t-1\n";
  EXPECT_TRUE(delivery::queue_receipt(out, "t-9"));
  EXPECT_FALSE(delivery::queue_receipt(out, "t-90"));
  EXPECT_FALSE(delivery::queue_receipt("Queued message for thread t-1", "t-1"));
  EXPECT_EQ(delivery::control_socket("/Users/x/.codex"),
            "/Users/x/.codex/app-server-control/app-server-control.sock");
}

}  // namespace
