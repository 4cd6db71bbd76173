/*
 * Checks how the stored events of a session become a trace: tool calls are sorted into classes,
 * gaps between events add up to active time, user messages open turns, and the result is written
 * as JSON. The smaller functions run on literals. The Trace fixture writes events through SQL,
 * reads the session back and builds the trace from it, so the database reads are tested too. The
 * last test loads a whole session from a fixture file and compares its JSON byte for byte with a
 * golden file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core_store/analytics/strip.hpp"
#include "core_store/home/labels.hpp"
#include "core_store/zivid/classify.hpp"
#include "core_store/zivid/trace.hpp"
#include "raw_rows.hpp"

namespace store_test {
namespace {

namespace zv = core_store::zivid;
using Json = nlohmann::ordered_json;

// Sets HOME for one test and puts the old value back.
class ScopedHome {
 public:
  // The old value is copied before the change because setenv may invalidate the pointer that
  // getenv returned. The environment belongs to the whole process, so tests using this class must
  // not overlap in threads.
  explicit ScopedHome(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", value, 1);
  }
  ~ScopedHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  // Empty means that HOME was not set at all, which the destructor restores with unsetenv; a HOME
  // set to "" is kept as a value.
  std::optional<std::string> old_;
};

// For shell tools the command in the summary decides: "cargo test" is verify, "cargo build" is
// run, and Bash with no summary falls back to run. The other tools are classed by name, most rows
// leaving the summary empty to show that it is not needed.
TEST(ToolClasses, ClassifyToolByNameAndShellCommand) {
  struct Case {
    const char* tool;
    const char* summary;
    const char* want;
  };
  const Case cases[] = {
      {"Bash", "Bash python -m pytest tests/", "verify"},
      {"Bash", "Bash cargo build --release", "run"},
      {"Bash", "Bash cargo test -p core", "verify"},
      {"Bash", "Bash git status", "read"},
      {"Bash", "Bash sed -n 1,20p src/main.rs", "read"},
      {"Bash", "Bash npm run lint", "verify"},
      {"Bash", "Bash node --check app.js", "verify"},
      {"Bash", "", "run"},
      {"exec", "exec apply_patch <<EOF", "edit"},
      {"exec", "exec ls -la", "read"},
      {"Edit", "Edit a.rs", "edit"},
      {"MultiEdit", "", "edit"},
      {"Write", "", "edit"},
      {"WebFetch", "", "research"},
      {"WebSearch", "", "research"},
      {"Grep", "", "research"},
      {"TodoWrite", "", "plan"},
      {"Task", "", "plan"},
      {"mcp__playwright__click", "", "browser"},
      {"Read", "", "read"},
      {"LS", "", "read"},
      {"list_dir", "", "read"},
      {"", "", "other"},
      {"Mystery", "", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(zv::classify_tool(c.tool, c.summary), c.want) << c.tool << " / " << c.summary;
}

TEST(ToolClasses, CommandWordsAndKindCounts) {
  // Spaces, ";" and "/" separate words, while "-", "_" and "." stay inside them.
  EXPECT_EQ(zv::command_words("  cargo  test--x;git/log a_b.c "),
            (std::vector<std::string_view>{"cargo", "test--x", "git", "log", "a_b.c"}));
  zv::ClassCounters c{};
  // Edit and read get the same count, and edit is set first, so the order expected below cannot
  // come from the order of assignment.
  c[zv::class_index("edit")] = 2;
  c[zv::class_index("read")] = 2;
  c[zv::class_index("run")] = 5;
  auto k = zv::kind_counts(c);
  // Classes with a count of zero are left out, so only the three set above appear.
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[0].kind, "run");
  EXPECT_EQ(k[1].kind, "read");  // ties keep table order
  EXPECT_EQ(k[2].kind, "edit");
  EXPECT_TRUE(zv::kind_counts(zv::ClassCounters{}).empty());
}

// "claude" is a prefix of a known id and still gets the fallback label, as does the empty id.
TEST(AgentLabels, ExactIdsOnly) {
  EXPECT_EQ(core_store::home::agent_display_label("claude-code"), "Claude Code");
  EXPECT_EQ(core_store::home::agent_display_label("grok"), "Grok");
  EXPECT_EQ(core_store::home::agent_display_label("claude"), "其他 Agent");
  EXPECT_EQ(core_store::home::agent_display_label(""), "其他 Agent");
}

// Events with nothing but a time set, which is what the active time is computed from here.
std::vector<ct::EventCore> timed(std::initializer_list<int64_t> times) {
  std::vector<ct::EventCore> out;
  for (auto t : times) {
    ct::EventCore e;
    e.ts_ms = t;
    out.push_back(e);
  }
  return out;
}

// Each result is the running total at that event. The step from 0 to 1000 adds nothing, the gap of
// 1'800'000 ms is capped at 1'200'000 (20 minutes), and the repeated time, the step back to 0 and
// the 500 after it add one second each.
TEST(ActiveTime, CumulativeGapsCapsAndSeconds) {
  EXPECT_EQ(zv::cumulative_active_ms(timed({0, 1000, 1000 + 1'800'000, 1000 + 1'800'000, 0, 500})),
            (std::vector<int64_t>{0, 0, 1'200'000, 1'201'000, 1'202'000, 1'203'000}));
  EXPECT_TRUE(zv::cumulative_active_ms({}).empty());
}

// ASCII and full-width colons after the tool name go with it. The name must match in case, so
// "read" stays for the tool "Read", and a home of "/" is not shortened to "~", which would
// otherwise touch any absolute path.
TEST(ToolItemText, StripsNameSeparatorsHomeAndRedacts) {
  EXPECT_EQ(zv::tool_item_text("Read", "Read ：: /home/ada/x.rs", "/home/ada"), "~/x.rs");
  EXPECT_EQ(zv::tool_item_text("Read", "read /srv/x", "/"), "read /srv/x");
  EXPECT_EQ(zv::tool_item_text("Bash", "Bash mail bob@example.com", ""), "mail <EMAIL>");
  // 89 one-byte characters plus an ellipsis of three bytes in UTF-8, so the limit is 90
  // characters.
  EXPECT_EQ(zv::tool_item_text("X", std::string(200, 'a'), "").size(), 89u + 3u);
}

// Builds the trace of events stored through SQL.
class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    store.emplace(open_ok(dir / "db.sqlite3"));
    put_session(store->connection(), {.id = "s", .directory = "/w"});
  }
  // The counter gives each event its id, its dotted order and its sequence number, so the first
  // call stores "e0", the next "e1". Tests that insert labels rely on these ids.
  void add(std::string kind, std::string summary, int64_t ts = 0, std::optional<std::string> tool = std::nullopt,
           bool error = false, std::optional<std::string> origin = std::nullopt) {
    put_event(store->connection(), {.id = "e" + std::to_string(n), .session = "s", .dotted = dotted(n), .seq = n,
                                    .ts = ts, .kind = kind, .tool = tool, .error = error, .summary = summary,
                                    .user_origin = origin});
    ++n;
  }
  zv::SessionZivid build(std::optional<std::string_view> focus = std::nullopt) {
    // Dereferenced twice without a check because SetUp has stored "s": once for the result, once
    // for the session that was found.
    auto s = store->get_session("s");
    auto r = store->build_session_zivid(**s, focus);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return *r;
  }
  // Declared before the store so that the store is destroyed first, while its directory still
  // exists.
  TempDir dir;
  std::optional<Store> store;
  int64_t n = 0;
};

TEST_F(Trace, EmptySessionStillHasItsDir) {
  ScopedHome home("/home/nobody");
  // A focus on an unknown event is no error; it gives a null focus_row. Without events the
  // overview is empty instead of holding 120 blank slices.
  auto z = build("missing");
  EXPECT_EQ(zv::to_json(z).dump(),
            R"({"dir":"/w","ending":null,"rows":0,"active_ms":0,"idle_cap_min":20,"kinds":[],"turns":[],)"
            R"("focus_row":null,"overview":[]})");
}

// The first message is taken as injected by its wording, the second by its origin, although its
// text looks typed. Both still count as rows, and the overview has its full 120 slices.
TEST_F(Trace, InjectedAndSystemOnlyGiveNoTurns) {
  add("user", "This session is being continued from a previous conversation.", 1000);
  add("user", "real typed text", 2000, std::nullopt, false, "injected");
  add("system", "compacted context", 3000);
  auto z = build();
  EXPECT_TRUE(z.turns.empty());
  EXPECT_EQ(z.rows, 3);
  EXPECT_EQ(z.overview.size(), 120u);
}

TEST_F(Trace, LabelsDecideCorrectionsFromTheSecondTurnOn) {
  add("user", "please do the first thing", 1000);
  add("user", "second message, neutral", 2000);
  add("user", "wrong, revert it", 3000);
  // The fourth argument is the tool, not the origin: a user event whose tool is "queued" gets that
  // kind.
  add("user", "one more ask", 4000, "queued");
  exec(store->connection(),
       "INSERT INTO message_labels(event_id, session_id, label, source, created_at_ms) VALUES"
       "('e0','s','correction','llm',0),('e1','s','correction','llm',0),('e2','s','praise','llm',0)");
  auto z = build();
  ASSERT_EQ(z.turns.size(), 4u);
  // The first turn stays "first" even though a correction label is stored for it.
  EXPECT_EQ(z.turns[0].ask->kind, "first");
  EXPECT_EQ(z.turns[1].ask->kind, "correction");
  EXPECT_EQ(z.turns[2].ask->kind, "turn");  // the label wins over the text
  EXPECT_EQ(z.turns[3].ask->kind, "queued");
}

// A message that gives up on the work counts as a correction in the trace
// and in the session strip, as it does in the session's own count.
TEST_F(Trace, AnAbandonIsACorrectionInEveryView) {
  add("user", "Show me the last two commits", 1000);
  add("assistant", "Here are the last two commits", 2000);
  // No label is stored in this test, so the wording alone makes this a correction.
  add("user", "Never mind the benchmark. Create a CHANGELOG.md instead.", 3000);
  add("user", "Thanks", 4000);
  auto z = build();
  ASSERT_EQ(z.turns.size(), 3u);
  EXPECT_EQ(z.turns[1].ask->kind, "correction");
  EXPECT_EQ(z.turns[2].ask->kind, "turn");
  int64_t corrections = 0;
  // Summed over the slices, so the check does not depend on which slice the message falls into.
  for (const auto& b : z.overview) corrections += b.corrections;
  EXPECT_EQ(corrections, 1);
  auto session = store->get_session("s");
  auto strip = store->build_session_strip(**session, "bad", "坎坷");
  ASSERT_TRUE(strip) << strip.error().message();
  EXPECT_EQ(strip->corr_count, 1);
}

// The 161st step finds the list full and only raises "more". The late result then counts toward
// the errors of the turn but must not be added to item 160, which it does not belong to; hence one
// row and no error there.
TEST_F(Trace, ItemsStopAt160AndLaterResultsDoNotAttach) {
  add("user", "go", 1000);
  for (int i = 0; i < 161; ++i) add("assistant", "step number " + std::to_string(i), 1000 + i);
  add("tool_result", "late result", 5000, "Read", true);
  auto z = build();
  ASSERT_EQ(z.turns.size(), 1u);
  const auto& t = z.turns[0];
  EXPECT_EQ(t.items.size(), 160u);
  EXPECT_EQ(t.more, 1);
  EXPECT_EQ(t.items.back().rows, 1);
  EXPECT_EQ(t.items.back().errors, 0);
  EXPECT_EQ(t.errors, 1);
  EXPECT_EQ(t.reply->text, "step number 160");  // the reply is kept although its item was not
}

TEST_F(Trace, LastEventLandsInTheLastSlice) {
  add("user", "start", 1000);
  add("assistant", "middle part", 61'000);
  add("assistant", "end part here", 121'000);
  auto z = build();
  // Two gaps of one minute, both under the cap.
  EXPECT_EQ(z.active_ms, 120'000);
  EXPECT_EQ(z.overview[0].said, 1);
  int64_t said = 0;
  for (const auto& b : z.overview) said += b.said;
  // The total is 1 with two assistant events present, so "said" counts the user's message and not
  // theirs.
  EXPECT_EQ(said, 1);
  EXPECT_EQ(z.turns[0].active_secs, 120);
}

// Binary mode keeps the bytes as they are for the exact comparison. A file that cannot be opened
// reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TraceGolden, FixtureSessionMatchesTheGoldenTrace) {
  const fs::path fixtures = fs::path(QM_TEST_DIR) / "fixtures";
  const auto doc = Json::parse(read_file(fixtures / "trace_session.json"));
  // Home comes from the fixture, so the trace does not depend on the machine or user running the
  // test.
  ScopedHome home(doc["home"].get<std::string>().c_str());
  TempDir dir;
  Store store = open_ok(dir / "db.sqlite3");
  auto& c = store.connection();
  const auto& s = doc["session"];
  put_session(c, {.id = s["id"], .source_path = s["source_path"], .directory = s["directory"].get<std::string>()});
  for (const auto& l : doc["labels"]) {
    auto st = c.prepare("INSERT INTO message_labels(event_id, session_id, label, source, created_at_ms) VALUES(?1,?2,?3,?4,0)");
    ASSERT_TRUE(st->run(l["event_id"].get<std::string>(), s["id"].get<std::string>(), l["label"].get<std::string>(),
                        l["source"].get<std::string>())
                    .has_value());
  }
  for (const auto& e : doc["events"]) {
    EventRow row{.id = e["id"], .session = s["id"], .dotted = e["dotted"], .seq = e["seq"], .ts = e["ts"],
                 .kind = e["kind"], .error = e["error"], .summary = e["summary"]};
    // A JSON null must stay an unset optional, and asking nlohmann for a string from null throws,
    // hence the checks.
    if (!e["tool"].is_null()) row.tool = e["tool"].get<std::string>();
    if (!e["user_origin"].is_null()) row.user_origin = e["user_origin"].get<std::string>();
    put_event(c, row);
  }
  auto session = store.get_session(s["id"].get<std::string>());
  ASSERT_TRUE(session.has_value() && session->has_value());
  auto z = store.build_session_zivid(**session, doc["focus"].get<std::string>());
  ASSERT_TRUE(z.has_value()) << z.error().message();
  // One space of indent puts each value on its own line, which keeps differences from the golden
  // file readable.
  const std::string got = zv::to_json(*z).dump(1);
  const fs::path golden = fixtures / "trace_session.golden.json";
  // With QM_WRITE_GOLDEN set, the golden file is replaced before it is compared, so that run
  // accepts the current output and its changes have to be read by hand. The stream is a temporary,
  // closed at the end of the statement, so the data is on file when the next line reads it.
  if (std::getenv("QM_WRITE_GOLDEN")) std::ofstream(golden, std::ios::binary) << got << "\n";
  EXPECT_EQ(got + "\n", read_file(golden));
}

}  // namespace
}  // namespace store_test
