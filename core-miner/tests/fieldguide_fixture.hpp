// The field-guide miners' test bench: a temporary store, sessions and
// events to seed it with, and the fake claude of fakes/fieldguide alone on
// PATH (every prompt it answers is logged).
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

// A finished interactive session in /work/app that ended at `ended_at_ms`.
inline ct::SessionRecord fg_session(const std::string& id, int64_t ended_at_ms) {
  return core_model::testing::ended_session(id, ended_at_ms);
}

// An event of `s` with only a summary (its log file does not exist).
inline ct::EventCore fg_event(const ct::SessionRecord& s, int64_t seq, ct::EventKind kind, std::string summary) {
  return core_model::testing::summary_event(s, seq, kind, std::move(summary));
}

class FieldGuideBench : public ClaudeBench {
 public:
  FieldGuideBench()
      : ClaudeBench("fieldguide", {"FAKE_REVIEW_ANSWER", "FAKE_WHIP_ANSWER", "FAKE_FAIL", "DIDUV_ADAVOV_OREDUZEDOR_ADURA"}) {}

  void add(const std::vector<ct::SessionRecord>& sessions, const std::vector<ct::EventCore>& events) {
    auto st = store();
    auto w = st.upsert_ingest_batch({}, sessions, events, {});
    ASSERT_TRUE(w) << w.error().message();
  }
  // The prompts the fake has answered, in no particular order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(root / "log")) return out;
    for (const auto& f : std::filesystem::directory_iterator(root / "log"))
      if (f.path().filename().string().starts_with("call-")) out.push_back(read_file(f.path().string()));
    return out;
  }
};

}  // namespace qm_test
