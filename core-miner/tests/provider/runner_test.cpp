/*
 * Runs small shell scripts as if they were provider tools and checks what comes back: both output
 * streams, the wait status, or an error with its kind and exact message. The tests of running go
 * from request() through run_piped_cli, which starts real processes, so files the scripts write
 * are how pids get back to the test. The classification tests start nothing; they hand made-up
 * outcomes and texts to classify_provider_error and the google functions. A last test pins the
 * form of the output schema.
 */
#include <core_miner/provider/runner.hpp>
#include <core_miner/provider/schema.hpp>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {
using namespace core_miner::provider;
using namespace std::chrono_literals;

// The 5 s limit bounds a script that hangs; a test about the deadline shortens it.
RunRequest request(const std::string& binary, std::string_view input = "hello") {
  RunRequest r;
  r.binary = binary;
  r.input = input;
  r.cwd = "/";
  r.limit = 5s;
  return r;
}

TEST(RunPipedCli, FeedsInputAndCollectsBothStreams) {
  qm_test::TempDir dir;
  // `cat` returns only at end of input, so the run has to close the tool's input after writing it,
  // or this would sit there until the limit. It also puts the prompt ahead of the args line in the
  // output.
  qm_test::write_script(dir / "tool", "cat; echo \"args:$*\"; echo \"env:$EXTRA\" >&2; pwd >&2; exit 3\n");
  auto r = request(dir / "tool", "the prompt\n");
  r.args = {"-p", "x y"};
  r.env = {{"EXTRA", "1"}};
  r.cwd = dir.path();
  const auto out = run_piped_cli(r);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "the prompt\nargs:-p x y\n");
  EXPECT_EQ(out->err, "env:1\n" + dir.path() + "\n");
  // A non-zero exit is still a value here, not an error; classify_provider_error is what turns
  // such an outcome into one.
  EXPECT_EQ(WEXITSTATUS(out->wait_status), 3);
}

TEST(RunPipedCli, MissingBinary) {
  const auto out = run_piped_cli(request("/nonexistent/claude"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ProviderError::Kind::Cli);
  // A failed start names the binary by its full path, unlike the timeout message, which has only
  // the file name.
  EXPECT_EQ(out.error().message(), "启动 /nonexistent/claude 失败: No such file or directory");
}

TEST(RunPipedCli, DeadlineKillsTheProcessGroup) {
  qm_test::TempDir dir;
  // `$$` is the shell and `$!` the sleep it puts in the background. The `wait` keeps the shell
  // alive, so both processes exist when the limit passes.
  qm_test::write_script(dir / "codex", "echo $$ > " + (dir / "pid") + "\nsleep 30 &\necho $! > " + (dir / "child") +
                                           "\nwait\n");
  auto r = request(dir / "codex");
  r.limit = 500ms;
  const auto out = run_piped_cli(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ProviderError::Kind::Timeout);
  EXPECT_EQ(out.error().message(), "codex 调用超时，请检查登录与网络。");
  // stol throws on an empty file, so this relies on the script having written both pids within the
  // 500 ms.
  const long pid = std::stol(qm_test::read_file(dir / "pid"));
  EXPECT_FALSE(qm_test::process_alive(pid));
  const long child = std::stol(qm_test::read_file(dir / "child"));
  EXPECT_TRUE(qm_test::process_ends(child));
}

TEST(RunPipedCli, AbandonedThroughTheStopToken) {
  qm_test::TempDir dir;
  qm_test::write_script(dir / "tool", "sleep 30\n");
  std::stop_source stop;
  auto r = request(dir / "tool");
  r.stop = stop.get_token();
  // Declared after `stop`, so it is joined before the source it refers to is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto out = run_piped_cli(r);
  ASSERT_FALSE(out);
  // An abandoned run has the same kind as one that met its deadline.
  EXPECT_EQ(out.error().kind(), ProviderError::Kind::Timeout);
}

TEST(RunPipedCli, UnreadInputIsAnErrorOnlyOnSuccess) {
  qm_test::TempDir dir;
  // 1 MiB is far more than a Linux pipe holds by default (64 KiB), so the write cannot complete
  // before a tool that never reads has exited, and it fails with a broken pipe.
  const std::string big(1 << 20, 'x');
  qm_test::write_script(dir / "ok", "exit 0\n");
  qm_test::write_script(dir / "fail", "echo failed >&2; exit 1\n");
  const auto ok = run_piped_cli(request(dir / "ok", big));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "发送请求失败：Broken pipe");
  // Here the tool failed by itself, so its outcome comes back with its stderr, and the broken pipe
  // does not hide the reason it gave.
  const auto fail = run_piped_cli(request(dir / "fail", big));
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->err, "failed\n");
  // The broken pipe never reached this process as a signal: we are still here.
  sigset_t pending;
  // A SIGPIPE that was blocked but never taken would still show as pending here.
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(RunPipedCli, OutputCapped) {
  qm_test::TempDir dir;
  // Three times the cap is written, then the sleep keeps the tool running: the kind must be
  // BadOutput for too much output, not Timeout.
  qm_test::write_script(dir / "chatty", "head -c 300000 /dev/zero\nsleep 5\n");
  auto r = request(dir / "chatty");
  r.max_output_bytes = 100000;
  const auto out = run_piped_cli(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ProviderError::Kind::BadOutput);
}

// Builds a wait status as Linux encodes it, the exit code in the second byte: exited(2, ...) holds
// 512 and WEXITSTATUS gives 2 again. A bare low number, like the 9 in the cases below, means ended
// by that signal.
RunOutcome exited(int code, std::string out, std::string err) { return {code << 8, std::move(out), std::move(err)}; }

TEST(ClassifyProviderError, Cases) {
  struct Case {
    std::string binary;
    RunOutcome run;
    std::string want;
  };
  // The binary is cut to its file name, and only exactly `codex` gets the login advice:
  // `codex-beta` with the same text gets the general form. A detail that is just a line with a
  // link gives way to advice, two empty streams give "unknown", and a token in the text is
  // redacted.
  const std::vector<Case> cases = {
      {"claude", exited(1, "  \nSomething broke badly\n", ""), "claude 运行失败（exit status: 1）Something broke badly"},
      {"/usr/bin/claude", exited(2, "", "\r\nsee https://status.example.com\n"),
       "claude 运行失败（exit status: 2）请在终端检查登录和网络。"},
      {"/x/codex", exited(1, "", "Error: Not logged in\n"),
       "Codex 需要登录。请打开 ChatGPT 桌面版，或在终端运行 codex login。"},
      {"/x/codex-beta", exited(1, "", "not logged in\n"), "codex-beta 运行失败（exit status: 1）not logged in"},
      {"claude", exited(1, "", ""), "claude 运行失败（exit status: 1）unknown"},
      {"claude", {9, "", "x"}, "claude 运行失败（signal: 9 (SIGKILL)）x"},
      {"claude", exited(1, "", "token sk-abcdefghijklmnopqrstuvwxyz0123456789 rejected"),
       "claude 运行失败（exit status: 1）token <REDACTED_SECRET> rejected"},
  };
  for (const auto& c : cases) {
    const auto r = classify_provider_error(c.binary, c.run);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // On status 0 the output is returned as it is, final newline included, and stderr is ignored.
  const auto ok = classify_provider_error("claude", exited(0, "answer\n", "noise"));
  EXPECT_EQ(ok.value(), "answer\n");
}

TEST(GoogleError, HintTable) {
  using google::Tool;
  struct Case {
    Tool tool;
    bool known;
    int64_t code;
    std::string text;
    std::string want;
  };
  // The code counts only when `known` is true: 429 with false is neither shown nor read as a quota
  // problem. Texts match in any letter case. Gemini's 403 with a sign-in text gets the login hint,
  // while Antigravity's bare 403 is a refusal of access. The notice about individual subscriptions
  // applies to Gemini CLI; under Antigravity a like text falls to the general hint.
  const std::vector<Case> cases = {
      {Tool::GeminiCli, true, 41, "", "Gemini CLI（41） 未完成登录。个人订阅请选「Gemini 个人版」，单位账号请在终端运行 gemini 登录。"},
      {Tool::GeminiCli, true, 403, "Please Sign In",
       "Gemini CLI（403） 未完成登录。个人订阅请选「Gemini 个人版」，单位账号请在终端运行 gemini 登录。"},
      {Tool::Antigravity, true, 0, "request TIMED OUT", "Antigravity CLI 连接 Google 失败，请检查网络或代理后点「重新检测」。"},
      {Tool::GeminiCli, true, 1, "Code Assist for individuals ended",
       "Gemini CLI（1） Google 已停止个人订阅使用 Gemini CLI。请用 Antigravity CLI 登录，再选「Gemini 个人版」。"},
      {Tool::Antigravity, true, 1, "code assist for individuals", "Antigravity CLI（1） 请在终端运行 agy 检查登录、模型和网络。"},
      {Tool::Antigravity, true, 403, "", "Antigravity CLI（403） Google 拒绝访问，请在 agy 中检查账号权限和可用地区。"},
      {Tool::GeminiCli, false, 429, "", "Gemini CLI 请在终端运行 gemini 检查登录、模型和网络。"},
      {Tool::GeminiCli, true, 2, "rate limit", "Gemini CLI（2） 额度不足或请求过多，请稍后再试。"},
      {Tool::GeminiCli, true, 1, "Error: Cannot find module 'x'", "Gemini CLI（1） 请检查 Node.js 和 Gemini CLI 是否安装完整。"},
      {Tool::Antigravity, true, 2, "unknown flag: --settings", "Antigravity CLI（2） 这个版本不支持所需的命令参数，请更新命令行工具。"},
  };
  for (const auto& c : cases) {
    const auto e = google::google_error(c.tool, c.known, c.code, c.text);
    EXPECT_EQ(e.kind(), ProviderError::Kind::Cli);
    EXPECT_EQ(e.message(), c.want);
  }
}

TEST(GoogleResponse, TrimmedOrEmpty) {
  EXPECT_EQ(google::response({{"response", "  {\"a\":1} \n"}}, "Gemini CLI").value(), "{\"a\":1}");
  EXPECT_EQ(google::response({{"response", "   "}}, "Gemini CLI").error().message(), "Gemini CLI 返回空回复。");
  // A reply that is not a string is reported just like a blank one; the second argument only names
  // the tool in the message.
  EXPECT_EQ(google::response({{"response", 3}}, "Antigravity CLI").error().message(), "Antigravity CLI 返回空回复。");
}

TEST(MinerOutputSchema, SortedKeysAndShape) {
  const auto schema = miner_output_schema();
  const auto text = schema.dump();
  // Object keys come out of dump() sorted, so the text is the same each time and its beginning can
  // be compared.
  EXPECT_TRUE(text.starts_with("{\"additionalProperties\":false,\"properties\":{\"decisions\":{\"items\":"));
  const auto& decision = schema["properties"]["decisions"]["items"];
  EXPECT_EQ(decision["required"].size(), 7u);
  // `required` is an array and keeps its written order, so `card` stays seventh.
  EXPECT_EQ(decision["required"][6], "card");
  // The null at the end of the enum lets a decision carry no workstream.
  EXPECT_EQ(decision["properties"]["workstream"]["enum"].back(), nullptr);
  EXPECT_EQ(decision["properties"]["card"]["type"], nlohmann::json::array({"object", "null"}));
  EXPECT_EQ(nlohmann::json::parse(text), schema);
}

}  // namespace
