// A fake `claude` first on PATH (with a temporary HOME) whose answer is
// whatever the test's responder script prints for the prompt: the responder
// gets the file holding the prompt as $1, and its exit status is the tool's.
// Each run keeps its prompt and process id under log/runN (N counts from 0
// in start order, safe for concurrent runs). Also a small store of judged
// sessions for the miner tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <core_miner/provider/paths.hpp>
#include <core_model/testing/records.hpp>
#include <core_store/db/store.hpp>

#include "support.hpp"

namespace qm_test {

class ScriptedClaude {
 public:
  ScriptedClaude() {
    clean_provider_env(env, root / "home");
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "log");
    write_script(root / "bin/claude",
                 "log=\"$FAKE_LOG\"\n"
                 "n=0\n"
                 "while ! mkdir \"$log/run$n\" 2>/dev/null; do n=$((n + 1)); done\n"
                 "cat > \"$log/run$n/stdin\"\n"
                 "echo $$ > \"$log/run$n/pid\"\n"
                 "exec /bin/sh \"$FAKE_RESPOND\" \"$log/run$n/stdin\"\n");
    respond("echo '{}'\n");
    env.set("PATH", (root / "bin") + ":/usr/bin:/bin");
    env.set("FAKE_LOG", root / "log");
    env.set("FAKE_RESPOND", root / "respond.sh");
    core_miner::provider::paths::set_shell_vars({});
  }
  // The responder's body (a shell script; $1 is the prompt file).
  void respond(const std::string& body) { write_file(root / "respond.sh", body); }
  int runs() const {
    int n = 0;
    while (std::filesystem::exists(root / ("log/run" + std::to_string(n)))) ++n;
    return n;
  }
  std::string prompt(int n) const { return read_file(root / ("log/run" + std::to_string(n) + "/stdin")); }
  long pid(int n) const { return std::stol(read_file(root / ("log/run" + std::to_string(n) + "/pid"))); }
  std::string db() const { return root / "engine.sqlite3"; }

  TempDir root;
  EnvGuard env;
};

// Sessions `prefix`1 … `prefix`n in the folder /home/alice/projects/app,
// each with an opening user line, an answer, a second user line and a
// closing answer, ended an hour ago (each a second before the next), stored
// at `db`.
inline std::vector<std::string> store_talked_sessions(const std::string& db, int n, const std::string& prefix = "codex:s") {
  const int64_t hour_ago = core_model::types::now_ms() - 3'600'000;
  namespace ct = core_model::types;
  auto store = core_store::Store::open(db);
  if (!store) return {};
  std::vector<ct::SessionRecord> sessions;
  std::vector<ct::EventCore> events;
  std::vector<std::string> ids;
  for (int i = 1; i <= n; ++i) {
    const std::string id = prefix + std::to_string(i);
    ids.push_back(id);
    auto s = core_model::testing::session(id, 4);
    s.turn_count = 2;
    s.directory = "/home/alice/projects/app";
    s.ended_at_ms = hour_ago + i * 1000;
    s.started_at_ms = s.ended_at_ms - 600'000;
    sessions.push_back(s);
    auto u1 = core_model::testing::event(id, 1, ct::EventKind::user);
    u1.short_summary = "请把导出按钮改成蓝色，第 " + std::to_string(i) + " 个";
    auto a1 = core_model::testing::event(id, 2, ct::EventKind::assistant);
    a1.short_summary = "好的，我来改";
    auto u2 = core_model::testing::event(id, 3, ct::EventKind::user);
    u2.short_summary = "不对，按钮颜色还是灰的，再检查一下样式文件";
    auto a2 = core_model::testing::event(id, 4, ct::EventKind::assistant);
    a2.short_summary = "已改好并通过了样式测试";
    events.insert(events.end(), {u1, a1, u2, a2});
  }
  if (!store->upsert_ingest_batch({}, sessions, events, {})) return {};
  return ids;
}

}  // namespace qm_test
