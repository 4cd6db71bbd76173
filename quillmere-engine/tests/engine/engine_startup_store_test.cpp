// Start-up work on the database: pending reviews of older review policies
// are retired before the engine serves.
#include <gtest/gtest.h>

#include "core_store/db/store.hpp"
#include "core_store/fieldguide/records.hpp"
#include "engine_process.hpp"

namespace fs = std::filesystem;
using namespace engine_test;
namespace fg = core_store::fieldguide;

namespace {

// Session, input hash and species are the same for both reviews, so besides the fragment key only
// the policy tells them apart.
fg::ReviewCaseUpsert pending_review(const std::string& fragment, const std::string& policy) {
  fg::ReviewCaseUpsert in;
  in.fragment_key = fragment;
  in.input_hash = "h";
  in.policy_ver = policy;
  in.session_id = "s";
  in.species_key = "otter";
  return in;
}

TEST(EngineStartup, RetiresPendingReviewsOfOlderPolicies) {
  TempDir home;
  const fs::path db = home.path / "data" / "engine.sqlite3";
  std::string legacy_job, current_job;
  {
    // This scope closes the store before the engine process opens the same file; the job ids are
    // copied out because they are needed afterwards.
    auto store = core_store::Store::open(db);
    ASSERT_TRUE(store) << store.error().message();
    auto legacy = store->upsert_review_job_and_case_with_encounter(pending_review("old", "fg-v4"));
    auto current = store->upsert_review_job_and_case_with_encounter(pending_review("new", "fg-v5-decision"));
    ASSERT_TRUE(legacy && current);
    legacy_job = legacy->job.job_id;
    current_job = current->job.job_id;
  }
  EngineProcess engine(home.path, {"--port", "0", "--db", db.string()});
  // The test reads the database straight after this line without polling, so the retiring must be
  // finished by the time the engine prints it.
  ASSERT_TRUE(engine.first_line());

  auto store = core_store::Store::open(db);
  ASSERT_TRUE(store);
  // SQLite counts bound parameters from 1 and columns from 0. The text is copied into a string
  // because the column's memory goes away with the statement.
  auto status_of = [&](const std::string& job_id) {
    auto st = store->connection().prepare("SELECT status FROM review_jobs WHERE job_id = ?1");
    EXPECT_TRUE(st && st->bind(1, job_id) && st->step().value_or(false));
    return std::string(st->column_text(0));
  };
  EXPECT_EQ(status_of(legacy_job), "superseded");
  EXPECT_EQ(status_of(current_job), "done");
}

}  // namespace
