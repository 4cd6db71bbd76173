// The miners' test bench: a temporary store seeded with sessions and
// events, and the fake claude of fakes/miner alone on PATH answering each
// prompt kind with a canned text (every prompt logged).
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_miner/miner/context.hpp"
#include "core_miner/provider/paths.hpp"
#include "core_model/testing/records.hpp"
#include "core_model/types.hpp"
#include "core_store/db/store.hpp"
#include "claude_bench.hpp"

namespace qm_test {

namespace ct = core_model::types;

// A session of the scopes the miners read: interactive, top level, with a
// turn and events, ended `ended_at_ms`.
inline ct::SessionRecord mine_session(const std::string& id, int64_t ended_at_ms, std::string goal = "修复登录页面") {
  ct::SessionRecord s = core_model::testing::ended_session(id, ended_at_ms);
  s.source_path = "/logs/" + id + ".jsonl";
  s.event_count = 2;
  s.verdict_label = "smooth";
  s.verdict_source = "";
  s.triage_bucket = ct::TriageBucket::candidate;
  s.clean_goal = std::move(goal);
  return s;
}

// Two events: the user's request and the assistant's answer (summaries
// only; their log file does not exist).
inline std::vector<ct::EventCore> mine_events(const ct::SessionRecord& s, bool with_user = true) {
  std::vector<ct::EventCore> out;
  auto event = [&](int seq, ct::EventKind kind, std::string summary) {
    ct::EventCore e;
    e.event_id = s.session_id + "-e" + std::to_string(seq);
    e.session_id = s.session_id;
    e.agent_id = s.agent_id;
    e.dotted_order = "000" + std::to_string(seq);
    e.seq = seq;
    e.ts_ms = s.started_at_ms + seq;
    e.kind = kind;
    e.short_summary = std::move(summary);
    e.pointer.source_path = s.source_path;
    out.push_back(std::move(e));
  };
  if (with_user) event(1, ct::EventKind::user, "请修复 " + s.clean_goal);
  event(2, ct::EventKind::assistant, "已修复并跑通测试");
  return out;
}

class MineBench : public ClaudeBench {
 public:
  MineBench() : ClaudeBench("miner", {"FAKE_MINER_MODE", "FAKE_ORGANIZE_ANSWER", "FAKE_TOUCH_SESSION"}) {
    env.set("FAKE_DB", db());
  }

  void add(const std::vector<ct::SessionRecord>& sessions, bool with_user = true) {
    std::vector<ct::EventCore> events;
    for (const auto& s : sessions) {
      auto e = mine_events(s, with_user);
      events.insert(events.end(), e.begin(), e.end());
    }
    auto st = store();
    auto w = st.upsert_ingest_batch({}, sessions, events, {});
    ASSERT_TRUE(w) << w.error().message();
  }
  // Number of prompts the fake has answered.
  int calls() const {
    int n = 0;
    while (std::filesystem::exists(root / ("log/call" + fmt3(n) + ".txt"))) ++n;
    return n;
  }
  std::string call(int n) const { return read_file(root / ("log/call" + fmt3(n) + ".txt")); }

 private:
  static std::string fmt3(int n) {
    std::string s = std::to_string(n);
    return std::string(3 - std::min<std::size_t>(3, s.size()), '0') + s;
  }
};

}  // namespace qm_test
