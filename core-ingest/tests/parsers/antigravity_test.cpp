// Antigravity step transcripts, their small text rules and the workspace index.
#include <gtest/gtest.h>

#include <cstdlib>

#include <simdjson.h>

#include "core_ingest/parsers/antigravity.hpp"
#include "parsers/antigravity_steps.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest::parsers;
using namespace core_ingest::parsers::antigravity;
using core_model::types::EventKind;
using ingest_test::sql_exec;
using ingest_test::TempDir;
namespace fs = std::filesystem;

using ingest_test::rules;

// The directory under brain names the conversation: "abc" here becomes the session id
// "antigravity:abc".
fs::path transcript() {
  return fs::path(QM_TEST_DIR) / "fixtures/antigravity/brain/abc/.system_generated/logs/transcript.jsonl";
}

TEST(AntigravityTranscript, StepsGiveEventsInOrder) {
  AgConvMeta meta;
  meta.workspace_dir = "/srv/app";
  meta.parent_session_id = "antigravity:root";
  auto r = parse_antigravity_file_with_rules(transcript(), 0, &meta, rules());
  // There are two layers: the outer value is missing when parsing fails, the inner one when the
  // transcript gives nothing to ingest. Both must be present before the double dereference.
  ASSERT_TRUE(r.has_value() && r->has_value());
  const auto& b = **r;
  EXPECT_EQ(b.session.session_id, "antigravity:abc");
  EXPECT_EQ(b.session.directory, "/srv/app");
  EXPECT_EQ(b.session.parent_session_id, "antigravity:root");
  ASSERT_EQ(b.events.size(), 8u);
  // One row per expected event, in transcript order: row i is compared with event i, whose seq is
  // i + 1.
  struct Want {
    EventKind kind;
    const char* summary;
    bool error;
  };
  const Want want[] = {
      {EventKind::user, "Refactor the parser module", false},
      {EventKind::tool_call, "view_file c.txt", false},
      {EventKind::tool_call, "tool", false},
      {EventKind::assistant, "done", false},
      {EventKind::tool_result, "task-12 exited with code 1", true},
      {EventKind::system, "[Request interrupted by user]", false},
      {EventKind::tool_result, "Traceback (most recent call last): boom", true},
      {EventKind::user, "Also add tests", false},
  };
  // The bound of 8 relies on the size assertion above, which ends the test before an index could
  // run past the events.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(b.events[i].kind, want[i].kind) << i;
    EXPECT_EQ(b.events[i].short_summary, want[i].summary) << i;
    EXPECT_EQ(b.events[i].is_error, want[i].error) << i;
    EXPECT_EQ(b.events[i].seq, static_cast<int64_t>(i + 1)) << i;
  }
  EXPECT_EQ(b.events[1].tool_name, "view_file");
  EXPECT_EQ(b.events[4].tool_name, "task-12");
  // The second user prompt opens turn 2, but event numbers run on through the session, so this is
  // event 8 and not event 1 of the new turn.
  EXPECT_EQ(b.events[7].dotted_order, "t00002.e000008");
  EXPECT_EQ(b.events[6].dotted_order, "t00001.e000007");
  // A find result of 0 means the goal starts with the word, not merely contains it.
  EXPECT_EQ(b.session.clean_goal.find("Refactor"), 0u) << b.session.clean_goal;
}

TEST(AntigravityTranscript, TmpWorkspaceMarksCrossReviewAndOwnAnalysisGivesNothing) {
  AgConvMeta meta;
  // The transcript is the same as in the test above; the workspace under /tmp is what should make
  // the session automated.
  meta.workspace_dir = "/tmp/review-1";
  auto r = parse_antigravity_file_with_rules(transcript(), 0, &meta, rules());
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((**r).session.session_kind, "automated");
  EXPECT_EQ((**r).session.auto_kind, "cross_review");

  TempDir tmp;
  // The path repeats the brain/<id>/.system_generated/logs layout of the fixture.
  const fs::path p = tmp / "brain/z/.system_generated/logs/transcript.jsonl";
  ingest_test::write_file(p,
                          "{\"type\":\"USER_INPUT\",\"content\":\"hello there\"}\n"
                          "{\"type\":\"USER_INPUT\",\"content\":\"[automated] Quillmere\\nanalyse\"}\n");
  auto own = parse_antigravity_file_with_rules(p, 0, nullptr, rules());
  // A transcript holding the program's own analysis prompt is a success without a batch, not an
  // error, even though an ordinary prompt comes first.
  ASSERT_TRUE(own.has_value());
  EXPECT_FALSE(own->has_value());
}

TEST(AntigravityRules, ToolStepSummary) {
  struct Case {
    const char* name;
    const char* call;
    const char* want;
  };
  // Row 1 has an argument that is itself a quoted string: the inner quotes go and only the file
  // name stays. In row 2 Path is a number, so TargetFile is used. In row 3 the line break is a
  // literal backslash and n; the shared line "a" is dropped and the differing lines are shown. In
  // row 4 the old text has no line of its own that differs, so the tool name stands alone.
  const Case cases[] = {
      {"view_file", R"({"args":{"Path":"\"/a/b/c.txt\""}})", "view_file c.txt"},
      {"view_file", R"({"args":{"Path":5,"TargetFile":"readme"}})", "view_file readme"},
      {"edit_file", R"({"args":{"TargetFile":"/x/y.py","Target":"a\\nold line","Replacement":"a\\nnew line"}})",
       "edit_file y.py old line → new line"},
      {"edit_file", R"({"args":{"Target":"same","Replacement":"same\nmore"}})", "edit_file"},
      {"grep", R"({})", "grep"},
  };
  // Elements point into the parser's memory and the next parse invalidates them, so the parser
  // sits outside the loop and each element is used within its own pass.
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    simdjson::dom::element el;
    ASSERT_EQ(parser.parse(std::string_view(c.call)).get(el), simdjson::SUCCESS) << c.call;
    EXPECT_EQ(tool_step_summary(c.name, el), c.want) << c.call;
  }
}

TEST(AntigravityRules, TaskNotification) {
  // The head ends with an opening quote, so every case built on it continues with the task id.
  const std::string head = "content=Task id \"";
  // The result is the last path piece of the id with the exit code: "a/b/task-12" gives "task-12"
  // and 1. The full stop after the number is tolerated.
  EXPECT_EQ(parse_task_notification(head + "a/b/task-12\" finished with result:\nCommand exited with code 1."),
            (std::pair<std::string, int32_t>("task-12", 1)));
  // Exit code 0 is returned too, so a successful task is still a notification. The blank line and
  // the spaces around the exit line do not matter.
  EXPECT_EQ(parse_task_notification(head + "task-+7\" finished with result:\n\n  Command exited with code 0  "),
            (std::pair<std::string, int32_t>("task-+7", 0)));
  EXPECT_FALSE(parse_task_notification(head + "job-12\" finished with result:\nCommand exited with code 1"));
  // Four other lines come before the exit line here, and it is no longer picked up.
  EXPECT_FALSE(parse_task_notification(head + "task-1\" finished with result:\na\nb\nc\nd\nCommand exited with code 1"));
  EXPECT_FALSE(parse_task_notification(head + "task-1\" finished with result:\nCommand exited with code x"));
  EXPECT_FALSE(parse_task_notification("Task id task-1 finished"));
}

TEST(AntigravityRules, WorkspaceUrisFirstDir) {
  struct Case {
    const char* raw;
    std::optional<std::string> want;
  };
  // The first usable local directory wins: a file URI loses its scheme, its trailing slash and its
  // percent escapes, and a remote URI is passed over. A bare "/" gives nothing, and one non-string
  // entry rejects the whole list even when a good path precedes it. An invalid escape such as %zz
  // is kept as written.
  const Case cases[] = {
      {R"(["file:///Users/a/My%20Project/"])", "/Users/a/My Project"},
      {R"(["vscode-remote://ssh/box/app", "/srv/app"])", "/srv/app"},
      {"[]", std::nullopt},
      {"", std::nullopt},
      {R"(["/"])", std::nullopt},
      {R"(["/a", 3])", std::nullopt},
      {R"(["file:///x/100%zz"])", "/x/100%zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_workspace_uris_first_dir(c.raw), c.want) << c.raw;
}

// The rows are SQL appended after the CREATE statements, so both tables exist when they run. Use
// it once per database file, as a second CREATE of the same table fails.
void make_summaries(const fs::path& db, const std::string& rows) {
  sql_exec(db,
           "CREATE TABLE conversation_summaries(conversation_id TEXT, workspace_uris TEXT, parent_conversation_id TEXT,"
           " nesting_depth INTEGER, agent_name TEXT);"
           "CREATE TABLE conversation_parents(conversation_id TEXT, parent_id TEXT);" +
               rows);
}

TEST(AntigravityIndex, FirstDatabaseWinsAndParentsFillIn) {
  TempDir home;
  TempDir scratch_root;
  make_summaries(home / ".gemini/antigravity/conversation_summaries.db",
                 "INSERT INTO conversation_summaries VALUES('c1','[\"/first\"]','',0,'  ');"
                 "INSERT INTO conversation_summaries VALUES('c2',NULL,NULL,NULL,'agent-x');"
                 "INSERT INTO conversation_parents VALUES('c2',' p9 ');");
  // c1 is in both databases. Its directory stays "/first", while the parent and agent name left
  // blank in the first database are taken from this one.
  make_summaries(home / ".gemini/antigravity-cli/conversation_summaries.db",
                 "INSERT INTO conversation_summaries VALUES('c1','[\"/second\"]','p1',1,'cli');");
  const char* old = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string old_value = old ? old : "";
  ::setenv("TMPDIR", scratch_root.path().c_str(), 1);
  // Loading has to happen while TMPDIR points at scratch_root, or the check for leftover copies
  // would look in the wrong place.
  const AgWorkspaceIndex index = load_antigravity_workspace_index(home.path());
  // The variable is unset again if it was not set before, so other tests in the process see the
  // environment they started with.
  old ? ::setenv("TMPDIR", old_value.c_str(), 1) : ::unsetenv("TMPDIR");

  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("c1").workspace_dir, "/first");
  EXPECT_EQ(index.at("c1").parent_session_id, "antigravity:p1");
  EXPECT_EQ(index.at("c1").agent_name, "cli");
  // The parent comes from conversation_parents, with the spaces around "p9" trimmed and the agent
  // prefix added.
  EXPECT_EQ(index.at("c2").parent_session_id, "antigravity:p9");
  EXPECT_EQ(index.at("c2").agent_name, "agent-x");
  // Scratch copies are gone afterwards.
  EXPECT_TRUE(fs::is_empty(scratch_root.path()));
  // A database that does not exist keeps its slot as an empty value, so positions in the stamp
  // stay fixed.
  EXPECT_EQ(antigravity_index_stamp(home.path()).size(), 4u);
  EXPECT_TRUE(antigravity_index_stamp(home.path())[0].has_value());
  EXPECT_FALSE(antigravity_index_stamp(home.path())[1].has_value());
}

}  // namespace
