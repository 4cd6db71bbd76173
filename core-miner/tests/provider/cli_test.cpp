#include <core_miner/provider/cli.hpp>
#include <core_miner/provider/schema.hpp>

#include <gtest/gtest.h>

#include "fake_tools.hpp"

namespace {
using namespace core_miner::provider;
using namespace std::chrono_literals;
using V = std::vector<std::string>;

CallOptions quick() {
  CallOptions o;
  o.cli_deadline = 10s;
  return o;
}

TEST(ClaudeCli, ArgumentsInputAndAnswer) {
  qm_test::FakeTools fake;
  const auto answer = run_claude_cli(fake.bin("claude"), "the prompt", std::nullopt, true, quick());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, qm_test::read_file(std::string(QM_TESTDATA) + "/agents/claude-code/cli-output/cc04.stdout"));
  EXPECT_EQ(fake.argv(0),
            (V{"-p", "--output-format", "text", "--no-session-persistence", "--safe-mode", "--tools", ""}));
  EXPECT_EQ(fake.run_file(0, "stdin"), "the prompt");
  EXPECT_TRUE(std::filesystem::path(fake.cwd(0)).filename().string().starts_with("zarov-ivedav-"));
  EXPECT_FALSE(std::filesystem::exists(fake.cwd(0)));
}

TEST(ClaudeCli, RefusedProtectedOptionAsksForAnUpdate) {
  for (const std::string option : {"--safe-mode", "--no-session-persistence", "--tools"}) {
    qm_test::FakeTools fake;
    fake.env.set("FAKE_MODE", "refuse:" + option);
    const auto answer = run_claude_cli(fake.bin("claude"), "p", std::nullopt, false, quick());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Claude Code 版本过旧，不支持 " + option + "。请更新 claude 后再试。");
    EXPECT_EQ(fake.runs(), 1) << option;  // no run without the option
  }
}

// A refusal of an option the call did not pass names that option, also when
// the tool suggests one of the protected ones; nothing is dropped or retried.
TEST(ClaudeCli, RefusalOfAnotherOptionNamesIt) {
  const std::vector<std::string> errors = {
      "error: unknown option '--bogus'",
      "error: unknown option '--bogus'\n(Did you mean --tools?)",
      "Error: Unknown option: --bogus. Did you mean --safe-mode?",
  };
  for (const auto& error : errors) {
    qm_test::FakeTools fake;
    qm_test::write_script(fake.root / "bin/claude",
                          "echo \"$*\" >> " + (fake.root / "runs") + "\nprintf '" + error + "\\n' >&2; exit 1\n");
    const auto answer = run_claude_cli(fake.root / "bin/claude", "p", std::nullopt, false, quick());
    ASSERT_FALSE(answer);
    const std::string message = answer.error().message();
    EXPECT_NE(message.find("--bogus"), std::string::npos) << message;
    EXPECT_EQ(message.find("版本过旧"), std::string::npos) << message;
    EXPECT_EQ(qm_test::read_file(fake.root / "runs"), "-p --output-format text --no-session-persistence --safe-mode --tools \n");
  }
}

TEST(ClaudeCli, FailureAndDeadline) {
  qm_test::FakeTools fake;
  fake.env.set("FAKE_MODE", "exit:1");
  auto answer = run_claude_cli(fake.bin("claude"), "p", std::nullopt, false, quick());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "claude 运行失败（exit status: 1）fake failure line");
  fake.env.set("FAKE_MODE", "sleep");
  auto options = quick();
  options.cli_deadline = 400ms;
  answer = run_claude_cli(fake.bin("claude"), "p", std::nullopt, false, options);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "claude 调用超时，请检查登录与网络。");
  EXPECT_FALSE(qm_test::process_alive(std::stol(fake.run_file(1, "pid"))));
  EXPECT_FALSE(std::filesystem::exists(fake.cwd(1)));
}

TEST(ClaudeCli, KeyPrintedByTheToolNeverReachesTheMessage) {
  qm_test::FakeTools fake;
  fake.env.set("ANTHROPIC_API_KEY", "plainkeyvalue1234");
  qm_test::write_script(fake.root / "bin/leaky", "echo \"auth failed for key plainkeyvalue1234\" >&2; exit 1\n");
  const auto answer = run_claude_cli(fake.root / "bin/leaky", "p", std::nullopt, false, quick());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "leaky 运行失败（exit status: 1）auth failed for key <REDACTED_SECRET>");
}

TEST(CodexCli, ArgumentsSchemaAndResultFile) {
  qm_test::FakeTools fake;
  fake.env.set("DOZEV_URARE_ZEDOZ", "  gpt-x  ");
  qm_test::write_file(fake.root / "home/.codex/config.toml", "[mcp_servers.docs]\ncommand = \"d\"\n");
  const auto answer = run_codex_cli(fake.bin("codex"), "prompt", std::nullopt, false, quick());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "{\"decisions\":[]}");
  const auto args = fake.argv(0);
  const std::string dir = fake.cwd(0);
  const V head = {"exec", "--ephemeral", "--skip-git-repo-check", "--sandbox", "read-only", "-c",
                  "model_reasoning_effort=\"low\"", "--output-schema", dir + "/schema.json", "--output-last-message",
                  dir + "/result.json", "-C", dir};
  ASSERT_GE(args.size(), head.size() + 10 + 3);
  EXPECT_EQ(V(args.begin(), args.begin() + 13), head);
  EXPECT_EQ(args[13 + 9], "mcp_servers.docs.enabled=false");
  EXPECT_EQ(V(args.end() - 3, args.end()), (V{"--model", "gpt-x", "-"}));
  EXPECT_EQ(fake.run_file(0, "stdin"), "prompt");
  EXPECT_EQ(fake.run_file(0, "schema.json"), miner_output_schema().dump());  // compact, keys sorted
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(CodexCli, EmptyResultFileFallsBackToStandardOutput) {
  qm_test::FakeTools fake;
  fake.env.set("FAKE_EMPTY_RESULT", "1");
  const auto answer = run_codex_cli(fake.bin("codex"), "prompt", nlohmann::json{{"type", "object"}}, false, quick());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, qm_test::read_file(std::string(QM_TESTDATA) + "/agents/codex/cli-output/cx01.stdout"));
}

TEST(CodexCli, FastModelFallbackSetsTheProcessFlag) {
  qm_test::FakeTools fake;
  reset_codex_fast_refused_for_tests();
  fake.env.set("FAKE_REFUSE_MODEL", "1");
  auto answer = run_codex_cli(fake.bin("codex"), "p", std::nullopt, true, quick());
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(fake.runs(), 2);
  const auto first = fake.argv(0);
  EXPECT_EQ(V(first.end() - 5, first.end()), (V{"--model", "gpt-6.2-sol", "-c", "service_tier=\"ultrafast\"", "-"}));
  const auto second = fake.argv(1);
  EXPECT_EQ(second.size(), first.size() - 4);
  EXPECT_EQ(second.back(), "-");
  EXPECT_TRUE(codex_fast_refused());
  // Later fast calls start like plain ones.
  fake.env.unset("FAKE_REFUSE_MODEL");
  fake.env.set("DOZEV_URARE_ZEDOZ", "plain-model");
  answer = run_codex_cli(fake.bin("codex"), "p", std::nullopt, true, quick());
  ASSERT_TRUE(answer);
  const auto third = fake.argv(2);
  EXPECT_EQ(V(third.end() - 3, third.end()), (V{"--model", "plain-model", "-"}));
  reset_codex_fast_refused_for_tests();
}

TEST(CodexCli, LoginHint) {
  qm_test::FakeTools fake;
  fake.env.set("FAKE_LOGIN", "1");
  const auto answer = run_codex_cli(fake.bin("codex"), "p", std::nullopt, false, quick());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Codex 需要登录。请打开 ChatGPT 桌面版，或在终端运行 codex login。");
}

TEST(CodexCli, RefusedEphemeralAsksForAnUpdate) {
  qm_test::FakeTools fake;
  fake.env.set("FAKE_MODE", "refuse:--ephemeral");
  const auto answer = run_codex_cli(fake.bin("codex"), "p", std::nullopt, false, quick());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Codex CLI 版本过旧，不支持 --ephemeral。请更新 codex 后再试。");
}

// Model names from the environment that a tool would read as options are
// refused before any run, naming the variable.
TEST(ModelNames, OptionShapedNamesAreRefused) {
  struct Case {
    std::string variable, value, tool;
    bool fast;
  };
  const std::vector<Case> cases = {
      {"DOZEV_URARE_ZEDOZ", "--yolo", "codex", false},
      {"DEZIR_EDIDA_ZODI_RAZIV", " --dangerously-bypass-approvals-and-sandbox", "codex", true},
      {"DODAZ_URAZUR_EDU_VORAZ", "-y", "gemini", false},
      {"ROVUR_UVUDOZ_AVU_VARA_VOVOR", "--yolo", "gemini", true},
  };
  for (const auto& c : cases) {
    qm_test::FakeTools fake;
    reset_codex_fast_refused_for_tests();
    fake.env.set(c.variable, c.value);
    const auto answer = c.tool == "codex" ? run_codex_cli(fake.bin("codex"), "p", std::nullopt, c.fast, quick())
                                          : google::run_gemini_cli(fake.bin("gemini"), "p", std::nullopt, c.fast, quick());
    ASSERT_FALSE(answer) << c.variable;
    EXPECT_EQ(answer.error().message(), "环境变量 " + c.variable + " 的模型名不能以“-”开头，请改正后再试。");
    EXPECT_EQ(fake.runs(), 0) << c.variable;
  }
}

std::string result_line(const std::string& result) { return "{\"event\":\"result\",\"result\":" + result + "}\n"; }

TEST(AntigravityCli, ArgumentsEnvironmentInputAndResultEvent) {
  qm_test::FakeTools fake;
  fake.env.set("GEMINI_API_KEY", "gm-secret-value");
  fake.env.set("FAKE_AGY_STDOUT", "garbage\n{\"event\":\"progress\"}\n" +
                                      result_line("{\"status\":\"SUCCESS\",\"structured_output\":{\"b\":1,\"a\":[]}}") +
                                      result_line("{\"status\":\"SUCCESS\",\"response\":\"{}\"}"));
  const auto answer = google::run_antigravity_cli(fake.bin("agy"), "the prompt", std::nullopt, false, quick());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "{\"a\":[],\"b\":1}");
  EXPECT_EQ(fake.argv(0),
            (V{"--input-format", "stream-json", "--output-format", "stream-json", "--disable-slash-commands",
               "--settings",
               "{\"allowNonWorkspaceAccess\":true,\"modelProvider\":\"\",\"permissions\":{\"deny\":[\"command(*)\","
               "\"read_file(*)\",\"write_file(*)\",\"read_url(*)\",\"execute_url(*)\",\"download_url(*)\",\"mcp(*)\"]},"
               "\"toolPermission\":\"strict\"}",
               "--print-timeout", "140s", "--json-schema", "schema.json"}));
  EXPECT_EQ(fake.run_file(0, "stdin"),
            "{\"event\":\"user\",\"message\":{\"content\":\"[automated] Quillmere\\n只分析提供的文本，不调用工具或读取文件。\\nthe prompt\"}}\n");
  EXPECT_TRUE(fake.env_has(0, "GEMINI_API_KEY="));
  EXPECT_TRUE(fake.env_has(0, "AGY_CLI_DISABLE_AUTO_UPDATE=true"));
  EXPECT_TRUE(fake.env_has(0, "BROWSER=/usr/bin/false"));
  EXPECT_EQ(fake.run_file(0, "env").find("gm-secret-value"), std::string::npos);
  EXPECT_EQ(fake.run_file(0, "schema.json"), miner_output_schema().dump());
}

TEST(AntigravityCli, AnswerCases) {
  qm_test::FakeTools fake;
  struct Case {
    std::string stdout_text;
    std::string rc;
    std::string want;  // answer, or "!" + error text
  };
  const std::vector<Case> cases = {
      {result_line("{\"status\":\"SUCCESS\",\"response\":\"  {\\\"k\\\":2}  \"}"), "0", "{\"k\":2}"},
      {result_line("{\"status\":\"SUCCESS\",\"response\":\"not json\"}"), "0", "!Antigravity CLI 没有返回要求的 JSON。"},
      {result_line("{\"status\":\"SUCCESS\",\"response\":\"  \"}"), "0", "!Antigravity CLI 返回空回复。"},
      {"{\"event\":\"progress\"}\n", "0", "!Antigravity CLI 缺少最终结果，请更新 agy 后再试。"},
      {result_line("{\"status\":\"FAILED\",\"error\":\"request timed out\"}"), "0",
       "!Antigravity CLI 连接 Google 失败，请检查网络或代理后点「重新检测」。"},
      {"", "41", "!Antigravity CLI（41） 请在终端运行 agy login，登录 Google 账号后再试。"},
  };
  for (const auto& c : cases) {
    fake.env.set("FAKE_AGY_STDOUT", c.stdout_text);
    fake.env.set("FAKE_AGY_RC", c.rc);
    const auto answer = google::run_antigravity_cli(fake.bin("agy"), "p", std::nullopt, false, quick());
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(answer) << c.want;
      EXPECT_EQ(answer.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(*answer, c.want);
    }
  }
}

TEST(GeminiCli, RealAnswerArgumentsAndModels) {
  qm_test::FakeTools fake;
  fake.env.set("DODAZ_URAZUR_EDU_VORAZ", " gemini-pro ");
  auto answer = google::run_gemini_cli(fake.bin("gemini"), "prompt", std::nullopt, false, quick());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->starts_with("A generator is a function"));
  EXPECT_EQ(fake.argv(0), (V{"-o", "json", "-p", std::string(kTextOnlyInstruction), "-m", "gemini-pro"}));
  EXPECT_TRUE(fake.env_has(0, "NODE_USE_ENV_PROXY=1"));
  EXPECT_EQ(fake.run_file(0, "stdin"), "prompt");
  // Fast without a fast model: no -m even with the plain model set.
  answer = google::run_gemini_cli(fake.bin("gemini"), "prompt", std::nullopt, true, quick());
  EXPECT_EQ(fake.argv(1), (V{"-o", "json", "-p", std::string(kTextOnlyInstruction)}));
}

TEST(GeminiCli, ErrorObjectsAndHints) {
  qm_test::FakeTools fake;
  struct Case {
    std::string out, err, rc, want;
  };
  const std::vector<Case> cases = {
      {"{\"error\":{\"code\":401,\"message\":\"x\"}}", "", "1",
       "!Gemini CLI（401） 未完成登录。个人订阅请选「Gemini 个人版」，单位账号请在终端运行 gemini 登录。"},
      {"{\"error\":null,\"response\":\"  {\\\"a\\\":1}  \"}", "{\"error\":{\"code\":403}}", "0", "{\"a\":1}"},
      {"{\"error\":{\"code\":\"x\"}}", "", "3", "!Gemini CLI（3） 请在终端运行 gemini 检查登录、模型和网络。"},
      {"plain text", "", "0", "!Gemini CLI 没有返回 JSON，请检查版本和登录方式。"},
      {"{\"response\":\"\"}", "", "0", "!Gemini CLI 返回空回复。"},
  };
  for (const auto& c : cases) {
    fake.env.set("FAKE_GEMINI_STDOUT", c.out);
    fake.env.set("FAKE_GEMINI_STDERR", c.err);
    fake.env.set("FAKE_GEMINI_RC", c.rc);
    const auto answer = google::run_gemini_cli(fake.bin("gemini"), "p", std::nullopt, false, quick());
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(answer) << c.want;
      EXPECT_EQ(answer.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(*answer, c.want);
    }
  }
}

}  // namespace
