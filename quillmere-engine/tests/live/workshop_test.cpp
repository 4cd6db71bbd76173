// The workshop reads over a scanned home: the completion key of a finished
// turn, the messages answer, the message cache.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core_model/testing/moved_log.hpp"
#include "core_model/testing/temp_dir.hpp"
#include "core_store/db/store.hpp"
#include "live/state.hpp"
#include "workshop.hpp"

namespace lv = quillmere_engine::live;
namespace ws = quillmere_engine::workshop;
namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using core_model::testing::rfc3339_ms;

namespace {

// Line stamps, file times and the injected clock are all offsets in milliseconds from this one
// instant, so the order of events does not depend on when the test runs.
constexpr int64_t NOW = 1'799'582'400'000;

// Returns one whole transcript line; the trailing newline lets bodies be built by joining calls.
std::string user_line(std::string_view text, int64_t ms) {
  return OJson{{"type", "user"}, {"sessionId", "s"}, {"timestamp", rfc3339_ms(ms)},
               {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}
// The default `stop` makes a finished answer. Passing another value gives a turn that is cut short
// or still running, with the rest of the line unchanged.
std::string answer_line(std::string_view text, int64_t ms, std::string_view stop = "end_turn") {
  return OJson{{"type", "assistant"},
               {"sessionId", "s"},
               {"timestamp", rfc3339_ms(ms)},
               {"message", {{"role", "assistant"}, {"stop_reason", stop}, {"content", {{{"type", "text"}, {"text", text}}}}}}}
             .dump() + "\n";
}

// Members initialise in declaration order: `db` and `transcript` need `home`, and `live` needs all
// that stands above it.
struct Scanned {
  core_model::testing::TempDir home;
  fs::path db = home.path() / "data/db.sqlite3";
  fs::path transcript = home.path() / ".claude/projects/p/s.jsonl";
  int64_t now = NOW;
  // The lambda reads `now` through `this` on each call, so changing the field moves the engine's
  // clock. A copied fixture would still be tied to the original's field.
  std::shared_ptr<lv::LiveState> live = lv::LiveState::create(home.path(), db, {}, [this] { return now; });

  Scanned() {
    // SQLite does not create missing parent folders, so this comes before the open.
    fs::create_directories(db.parent_path());
    EXPECT_TRUE(core_store::Store::open(db.string()));
  }
  void write(const std::string& body, int64_t mtime) {
    fs::create_directories(transcript.parent_path());
    std::ofstream(transcript, std::ios::binary | std::ios::trunc) << body;
    // Times are set last because writing stamps the real time; the folder follows the file, since
    // creating an entry changes the folder's own time.
    core_model::testing::set_mtime_ms(transcript, mtime);
    core_model::testing::set_mtime_ms(transcript.parent_path(), mtime);
  }
  // Each call moves the clock on, so successive calls on one fixture scan at NOW + 16000, NOW +
  // 32000 and NOW + 48000.
  std::optional<std::string> key() {
    now += 16000;  // past the fast path: the scan walks again
    live->refresh();
    return ws::current_completion(*live, "claude:s").key;
  }
};

TEST(WorkshopCompletion, OnlyAWholeFinalAnswerAfterTheTurnsQuestionHasAKey) {
  Scanned s;
  s.write(user_line("rename the module please", NOW - 3000) + answer_line("Renamed it.", NOW - 2000), NOW - 2000);
  const auto first = s.key();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(s.key(), first) << "the same turn keeps its key";

  struct Case {
    const char* name;
    std::string body;
  };
  // Each body breaks one condition for a key. The 5000-character answer still ends with
  // "end_turn", so its length alone withholds the key.
  const std::vector<Case> cases = {
      {"still working", user_line("rename the module please", NOW - 3000) +
                            answer_line("Working on it", NOW - 2000, "tool_use") +
                            user_line("and the tests too", NOW - 1000)},
      {"not a final answer", user_line("rename the module please", NOW - 3000) +
                                 answer_line("Renaming…", NOW - 2000, "max_tokens")},
      {"answer cut", user_line("rename the module please", NOW - 3000) + answer_line(std::string(5000, 'y'), NOW - 2000)},
      {"no question", answer_line("Renamed it.", NOW - 2000)},
  };
  for (const auto& c : cases) {
    // A fresh home per case keeps state from an earlier scan out of the result.
    Scanned t;
    t.write(c.body, NOW - 1000);
    EXPECT_FALSE(t.key()) << c.name;
  }

  // Another answer to the same question names another turn.
  s.write(user_line("rename the module please", NOW - 3000) + answer_line("Renamed it, and the docs.", NOW - 2000),
          NOW + 40000);
  // This third scan runs at NOW + 48000, so the rewrite's time of NOW + 40000 falls after the
  // second scan and is not in the future.
  const auto changed = s.key();
  ASSERT_TRUE(changed);
  EXPECT_NE(changed, first);
}

TEST(WorkshopCompletion, MessagesReplyCarriesKeyAndAcceptanceOnlyForTheNewestPage) {
  Scanned s;
  s.write(user_line("rename the module please", NOW - 3000) + answer_line("Renamed it.", NOW - 2000), NOW - 2000);
  // Called for its refresh; the key itself is checked through the reply.
  s.key();
  auto reply = ws::messages_reply(*s.live, "claude:s", std::nullopt, s.db.string());
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->completion_key);
  ASSERT_TRUE(reply->acceptance);
  // Acceptance is present but has no time: a turn not yet accepted differs from a reply without
  // acceptance.
  EXPECT_FALSE(reply->acceptance->accepted_at_ms);
  const OJson j = ws::to_json(*reply);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // `ordered_json` keeps insertion order, so this checks the order of the fields as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "coverage", "items", "before", "stream_id", "completion_key",
                                            "acceptance"}));
  EXPECT_EQ(j["items"].size(), 2u);

  auto older = ws::messages_reply(*s.live, "claude:s", std::string(""), s.db.string());
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->completion_key);
  EXPECT_FALSE(older->acceptance);
  EXPECT_EQ(older->page.coverage, "unavailable") << "an empty cursor names no page";

  // Accepting the shown turn records it; a stale key does not.
  ws::accept_completion({"claude:s", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", *reply->completion_key}, s.live,
                        s.db.string());
  // Read again because the earlier reply is a value taken before the acceptance.
  reply = ws::messages_reply(*s.live, "claude:s", std::nullopt, s.db.string());
  ASSERT_TRUE(reply && reply->acceptance);
  EXPECT_TRUE(reply->acceptance->accepted_at_ms);
  EXPECT_EQ(ws::today_acceptance(s.db.string())->today, 1u);
  testing::internal::CaptureStderr();
  // The id differs from the accepted one in its last character, so a repeated id cannot explain
  // the refusal. The key has the usual 64 characters but belongs to no shown turn.
  ws::accept_completion({"claude:s", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c", std::string(64, 'a')}, s.live,
                        s.db.string());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Workshop: stale or unverifiable completion\n");
}

TEST(WorkshopCompletion, UnknownSessionIsUnavailableWithoutKey) {
  // Nothing is written or scanned here, yet a reply must still come back, with its coverage
  // telling that there is no session.
  Scanned s;
  auto reply = ws::messages_reply(*s.live, "claude:nobody", std::nullopt, s.db.string());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->page.coverage, "unavailable");
  EXPECT_FALSE(reply->completion_key);
}

}  // namespace
