// The app on the fake desktop against the real engine: its HTTP requests go
// to a real quillmere-engine on a temporary HOME and its command pipe is the
// engine's standard input. The hook configuration installs the Claude live
// hook into that HOME (and is refused after an edit between preview and
// apply); a confirmed delivery and an acceptance each reach the engine as
// one line.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core_model/testing/run_program.hpp"
#include "dialog_helpers.hpp"
#include "engine_process.hpp"
#include "quillmere_desktop/core/desktop_app.hpp"

using namespace quillmere_desktop;
using namespace quillmere_desktop::core;
using platform::fake::FakePlatform;
using platform::fake::FakeWindow;
namespace dh = dialog_helpers;
namespace fs = std::filesystem;

namespace {

const fs::path kHookLogs = fs::path(QM_TESTDATA) / "agents/claude-code/home/hook-logs";
const std::string kSession = "14fa542e-60a7-42f2-afaa-a7ae76cc8086";

std::string hook_line(const std::string& event, const std::string& session) {
  std::ifstream in(kHookLogs / (event + ".jsonl"));
  for (std::string line; std::getline(in, line);)
    if (Json::parse(line).value("session_id", "") == session) return line;
  return {};
}

// The fake desktop whose network and command pipe are real.
class EnginePlatform : public FakePlatform {
 public:
  std::optional<engine_test::EngineProcess>* engine = nullptr;

  int64_t now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  void http(const platform::HttpRequest& r, std::function<void(std::expected<platform::HttpResponse, std::string>)> done) override {
    record("http " + r.method + " " + r.url);
    const std::string prefix = "http://127.0.0.1:" + std::to_string((*engine)->port);
    std::map<std::string, std::string> headers;
    for (const auto& [k, v] : r.headers) headers[k] = v;
    const auto reply = engine_test::request((*engine)->port, r.method, r.url.substr(prefix.size()), headers, r.body.value_or(""));
    std::expected<platform::HttpResponse, std::string> out =
        reply.any ? std::expected<platform::HttpResponse, std::string>(platform::HttpResponse{reply.status, reply.body})
                  : std::unexpected(std::string("Could not connect"));
    post([done, out] { done(out); });
  }
  std::expected<std::unique_ptr<platform::CommandPipe>, std::string> create_pipe() override {
    record("pipe.create");
    return std::make_unique<StdinPipe>(*this);
  }
  std::vector<std::string> lines_written;

 private:
  class StdinPipe : public platform::CommandPipe {
   public:
    explicit StdinPipe(EnginePlatform& p) : p_(p) {}
    bool write_line(std::string_view line) override {
      if (!*p_.engine) return false;
      p_.lines_written.emplace_back(line);
      (**p_.engine).write_stdin(std::string(line));
      return true;
    }
    int read_end() const override { return -1; }

   private:
    EnginePlatform& p_;
  };
};

struct WithEngine : ::testing::Test {
  engine_test::TempDir home;
  // The build's programs, where they sit beside each other as installed.
  fs::path bin = fs::path(QM_ENGINE_BIN).parent_path();
  fs::path db = home.path / "data/engine.sqlite3";
  EnginePlatform p;
  std::optional<engine_test::EngineProcess> engine;
  std::unique_ptr<DesktopApp> app;
  std::function<void(FakeWindow&)> in_dialog;
  std::vector<std::string> dialogs;

  void SetUp() override {
    p.engine = &engine;
    p.executables["/opt/qm/bin/quillmere-engine"] = 1;
    p.modal_script = [this](FakeWindow& w) {
      dialogs.push_back(w.opts.title);
      if (in_dialog) in_dialog(w);
      else dh::key(w, "Escape");
    };
    app = std::make_unique<DesktopApp>(p, AppOptions{});
    app->start();
    // The engine gets the secrets the app handed to its (fake) child.
    std::map<std::string, std::string> env{{"QM_TEST_LIVE_TICK_MS", "100"}, {"PATH", "/usr/bin:/bin"}};
    for (const auto& e : p.last_opts.environment)
      for (const char* name : {"QUILLMERE_ACCESS_TOKEN", "RIRIR_ARAVURUR_EZIZ_IDA"})
        if (e.starts_with(std::string(name) + "=")) env[name] = e.substr(std::string(name).size() + 1);
    engine.emplace(home.path, std::vector<std::string>{"--port", "0", "--db", db.string(), "--desktop-input"}, env,
                   bin / "quillmere-engine");
    const auto line = engine->first_line();
    ASSERT_TRUE(line);
    p.process->out(*line + "\n");
    ASSERT_TRUE(app->loaded_url());
  }
  void TearDown() override { app.reset(); }

  fs::path settings() const { return home.path / ".claude/settings.json"; }
  std::string read(const fs::path& f) const { return engine_test::read_file(f); }
  // Polls (the app's own live poll) until `ok` holds for the latest snapshot,
  // for half a minute or more (a busy machine answers late).
  template <class Pred>
  bool poll_until(Pred ok) {
    for (int i = 0; i < 300; ++i) {
      p.advance(std::chrono::milliseconds(1500));
      const auto& s = app->mascot()->latest_snapshot();
      if (s && ok(*s)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void install_hook() {
    in_dialog = [this](FakeWindow& w) { ASSERT_TRUE(dh::click(w, p, "确认写入")); };
    app->request_claude_hook(false, std::nullopt);
    p.run_posted();  // the preview's answer, the dialog, the apply
    p.run_posted();
    in_dialog = nullptr;
  }
};

TEST_F(WithEngine, HookConfigurationInstallsIntoHomeAndARacingEditIsRefused) {
  // Installing: "开启", then the file holds the live hook entries.
  install_hook();
  ASSERT_EQ(dialogs, std::vector<std::string>{"开启 Claude 审批提醒"});
  const std::string installed = read(settings());
  EXPECT_NE(installed.find("live-hook"), std::string::npos) << installed;
  EXPECT_NE(installed.find((bin / "quillmere-ctl").string()), std::string::npos) << "the tool beside the engine";
  EXPECT_TRUE(poll_until([](const LiveSnapshotDTO& s) { return s.claude_live_hook_installed; }));

  // Removing, with the user editing the file while the diff is shown.
  const std::string edited = "{\"model\": \"edited\"}\n";
  std::vector<std::string> notice;
  in_dialog = [&](FakeWindow& w) {
    if (w.opts.title == "关闭 Claude 审批提醒") {
      std::ofstream(settings(), std::ios::trunc) << edited;
      ASSERT_TRUE(dh::click(w, p, "确认移除"));
    } else {
      notice = dh::texts(w, p);
      dh::key(w, "Return");
    }
  };
  app->request_claude_hook(true, std::nullopt);
  p.run_posted();
  p.run_posted();
  ASSERT_EQ(dialogs.size(), 3u) << "the confirmation, then the notice";
  EXPECT_EQ(dialogs[2], "无法更新 Claude 审批提醒");
  std::string joined;
  for (const auto& t : notice) joined += t;
  EXPECT_NE(joined.find("预览之后文件或要写入的内容变了"), std::string::npos) << joined;
  EXPECT_EQ(read(settings()), edited) << "the file stays as the user edited it";
}

TEST_F(WithEngine, ConfirmedDeliveryAndAcceptanceReachTheEngine) {
  install_hook();
  const std::string key = "claude:" + kSession;
  const auto run = core_model::testing::run_program(QM_CTL_BIN,
                                                    {"live-hook", "--event", "UserPromptSubmit", "--db", db.string()},
                                                    hook_line("UserPromptSubmit", kSession), home.path);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(poll_until([&](const LiveSnapshotDTO& s) {
    for (const auto& r : s.sessions)
      if (r.session_id == key && r.delivery && *r.delivery == std::vector<std::string>{"hook"}) return true;
    return false;
  }));
  LiveSessionDTO row;
  for (const auto& r : app->mascot()->latest_snapshot()->sessions)
    if (r.session_id == key) row = r;

  // The letter, then one line on the engine's standard input.
  in_dialog = [this](FakeWindow& w) { ASSERT_TRUE(dh::click(w, p, "下次工具完成后提醒")); };
  const std::string base = *app->loaded_url();
  auto answer = p.view->post("workshop",
                             {{"cmd", "deliver"}, {"session_id", key}, {"turn_started_ms", *row.turn_started_ms},
                              {"mode", "hook"}, {"text", "先看错误日志"}},
                             base);
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer");
  ASSERT_EQ((**answer).get<std::string>().size(), 36u) << (**answer).dump();
  ASSERT_EQ(p.lines_written.size(), 1u);
  ASSERT_TRUE(poll_until([&](const LiveSnapshotDTO& s) {
    for (const auto& r : s.sessions)
      if (r.session_id == key && r.receipt && r.receipt->request_id == **answer) return true;
    return false;
  })) << engine->stderr_until("never", std::chrono::milliseconds(10));

  // An acceptance with a key the engine did not derive: read as an
  // acceptance and found stale, not refused as a malformed line.
  auto accepted = p.view->post("workshop", {{"cmd", "accept"}, {"session_id", key}, {"completion_key", std::string(64, 'a')}}, base);
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ(p.lines_written.size(), 2u);
  const std::string err = engine->stderr_until("Workshop: stale or unverifiable completion");
  EXPECT_NE(err.find("Workshop: stale or unverifiable completion"), std::string::npos) << err;
  EXPECT_EQ(err.find("Workshop: invalid desktop command"), std::string::npos) << err;
}

}  // namespace
