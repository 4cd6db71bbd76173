// Delivery of nudges into running sessions: admission and receipts, the
// delivery task against fake `codex` and `opencode` programs on PATH and a
// fake Codex control socket, the Claude hand-off, and the desktop lines.
#include <utility>  // before Asio (Boost 1.74)

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core_model/testing/fake_control_socket.hpp"
#include "core_model/testing/moved_log.hpp"
#include "core_model/testing/temp_dir.hpp"
#include "core_store/db/store.hpp"
#include "core_store/workshop/offers.hpp"
#include "desktop_input.hpp"
#include "live/delivery/admission.hpp"
#include "live/delivery/task.hpp"
#include "live/state.hpp"

namespace lv = quillmere_engine::live;
namespace dl = quillmere_engine::live::delivery;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using OJson = nlohmann::ordered_json;
using core_model::testing::FakeControlSocket;
using core_model::testing::rfc3339_ms;

namespace {

// Noon UTC of the day in the rollout's folder, in Unix milliseconds. The rollout's file name says
// 11-59-00, one minute earlier.
constexpr int64_t NOW = 1'799'582'400'000;
const std::string THREAD = "01a29aad-027b-7240-a9e6-dc0df669d072";
// A table key is the provider, a colon and that provider's own session id; the Claude and OpenCode
// tests build theirs the same way.
const std::string CODEX_KEY = "codex:" + THREAD;
const std::string REQ = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A home with a Codex session working on turn "turn-1", fake programs first
// on PATH, and a live state on a clock the test moves.
struct Desk {
  // Declaration order matters here: the later paths are built from the earlier ones, and the
  // directory, declared first, is destroyed last.
  core_model::testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path bin = dir.path() / "bin";
  fs::path log = dir.path() / "runs";
  fs::path db = dir.path() / "data/db.sqlite3";
  fs::path codex_home = home / ".codex";
  fs::path rollout = codex_home / "sessions/2027/01/10" / ("rollout-2027-01-10T11-59-00-" + THREAD + ".jsonl");
  int64_t now = NOW;
  // The clock reads `now` through `this`, so a test moves time by changing `now`, and a Desk must
  // not be copied or moved. `now` is declared above because the state may ask for the time as soon
  // as it exists.
  std::shared_ptr<lv::LiveState> live = lv::LiveState::create(home, db, {}, [this] { return now; });
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  // Everything the scan reads is on disk before the refresh at the end, so the table holds the
  // Codex session as soon as the constructor returns.
  Desk() {
    std::string body;
    // The three records give the scanner the session's identity, the open turn and the user's
    // message. No record ends the turn, so the session counts as working.
    for (OJson l : {OJson{{"type", "session_meta"}, {"payload", {{"id", THREAD}, {"source", "cli"}, {"cwd", "/w"}}}},
                    OJson{{"type", "event_msg"}, {"payload", {{"type", "task_started"}, {"turn_id", "turn-1"}}}},
                    OJson{{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", "fix the flaky test"}}}}}) {
      l["timestamp"] = rfc3339_ms(NOW - 2000);
      body += l.dump() + "\n";
    }
    write(rollout, body);
    // The file's age has to agree with its records on the test's clock; the real write time would
    // have nothing to do with NOW.
    core_model::testing::set_mtime_ms(rollout, NOW - 2000);
    fs::create_directories(db.parent_path());
    EXPECT_TRUE(core_store::Store::open(db.string()));
    // Must exist before a fake program runs, since the script counts its files to pick a name, and
    // runs() would throw on a missing directory.
    fs::create_directories(log);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    // Without this first scan the table would be empty and session() would throw on the Codex key.
    live->refresh();
  }
  // PATH belongs to the whole process. When two Desks live at once they are destroyed in reverse
  // order, so the first one built puts back the original value.
  ~Desk() { ::setenv("PATH", saved_path.c_str(), 1); }

  // A fake program that logs its arguments, one per line, to runs/<n>.
  void program(const std::string& name, const std::string& body) {
    // The run number is the count of files already logged: the first run writes runs/0, the second
    // runs/1. This holds only while programs run one after another, and an argument with a line
    // feed in it would read back as two. `ls`, `wc` and `env` are why the Desk keeps /usr/bin and
    // /bin on PATH.
    write(bin / name, "#!/bin/sh\nn=$(ls " + log.string() + " | wc -l)\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                          log.string() + "/$n\n" + body);
    ::chmod((bin / name).c_str(), 0755);
  }
  // A run that never happened has no file and gives an empty list, so comparing with the expected
  // arguments fails instead of throwing.
  std::vector<std::string> args(int n) {
    std::ifstream in(log / std::to_string(n));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  int runs() { return static_cast<int>(std::distance(fs::directory_iterator(log), fs::directory_iterator())); }

  // Returns a copy, so the caller can look at it after with_table has ended; an unknown key throws
  // from at().
  lv::LiveSession session(const std::string& key = CODEX_KEY) {
    return live->with_table([&](lv::LiveTable& t) { return t.sessions.at(key); });
  }
  std::string receipt(const std::string& key = CODEX_KEY) {
    auto s = session(key);
    return s.receipt ? s.receipt->status : "none";
  }
  // The turn start comes from the table at the time of the call, so a nudge built here always
  // names the current turn. Build it after the refresh or hook that starts that turn.
  dl::Nudge nudge(std::string mode, std::string text = "also run the linter", std::string request = REQ,
                  const std::string& key = CODEX_KEY) {
    return {key, std::move(request), session(key).turn_started_ms, std::move(mode), std::move(text)};
  }
  // Runs one delivery from start to end on the calling thread, with the pool at hand for work the
  // task passes on. When it returns, the receipt has the outcome the task left.
  void deliver(dl::Nudge n) {
    asio::io_context io;
    asio::thread_pool pool(2);
    auto f = asio::co_spawn(io, dl::deliver_nudge(std::move(n), db.string(), live, pool), asio::use_future);
    // Must come before get(): the coroutine advances only inside run(), so waiting on the future
    // first would block forever. get() then rethrows what the task threw.
    io.run();
    f.get();
    pool.join();
  }
};

TEST(LiveDelivery, AdmissionRecordsRejectionsAndDropsRepeats) {
  Desk d;
  ASSERT_EQ(d.session().status, lv::LiveStatus::working);
  const auto offered = d.live->snapshot().sessions.at(0).delivery;
  ASSERT_EQ(offered, std::vector<std::string>{"queue"}) << "no control socket: no steer";

  struct Case {
    const char* name;
    dl::Nudge nudge;
    std::string receipt;
  };
  // The valid base nudge. Each case changes one field of a copy, so a rejection can only come from
  // that field.
  const dl::Nudge ok = d.nudge("queue");
  auto with = [&](auto change) {
    dl::Nudge n = ok;
    change(n);
    return n;
  };
  // The accepted case has to be last: once a receipt is "sending", later nudges are dropped
  // without a receipt and the remaining cases could not be told apart. In the 3,001-byte case the
  // trailing space counts toward the limit, so the text is not trimmed before it is measured. The
  // NUL case passes a length because a plain literal would end at "a".
  const std::vector<Case> cases = {
      {"turn one millisecond off", with([](dl::Nudge& n) { n.turn_started_ms += 1; }), "rejected"},
      {"channel not offered", with([](dl::Nudge& n) { n.mode = "steer"; }), "rejected"},
      {"unknown mode", with([](dl::Nudge& n) { n.mode = "fax"; }), "rejected"},
      {"blank text", with([](dl::Nudge& n) { n.text = " \n\t "; }), "rejected"},
      {"3,001 bytes", with([](dl::Nudge& n) { n.text = std::string(3000, 'a') + " "; }), "rejected"},
      {"NUL byte", with([](dl::Nudge& n) { n.text = std::string("a\0b", 3); }), "rejected"},
      {"3,000 bytes", with([](dl::Nudge& n) { n.text = std::string(3000, 'a'); }), "sending"},
  };
  int i = 0;
  for (const auto& c : cases) {
    dl::Nudge n = c.nudge;
    // A fresh id per case shows that the receipt was written by this nudge and not left by the one
    // before. Seven cases use the endings 10 to 16, so the one in flight afterwards ends in 16.
    n.request_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a" + std::to_string(10 + i++);
    auto route = dl::admit_nudge(*d.live, n);
    // A route comes back only for an admitted nudge, yet a rejected one still leaves a receipt
    // that the session can show.
    EXPECT_EQ(route.has_value(), c.receipt == "sending") << c.name;
    EXPECT_EQ(d.receipt(), c.receipt) << c.name;
    EXPECT_EQ(d.session().receipt->request_id, n.request_id) << c.name;
  }
  // A delivery in flight: every further nudge leaves no trace.
  EXPECT_FALSE(dl::admit_nudge(*d.live, with([](dl::Nudge& n) { n.request_id = "x"; })));
  // The receipt still names the seventh case, so the dropped nudge neither replaced it nor turned
  // it into a rejection.
  EXPECT_EQ(d.session().receipt->request_id, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a16");
  // Settling another request changes nothing; this one's does.
  dl::settle_receipt(*d.live, ok, "queued");
  // `ok` still carries REQ, while the receipt in flight ends in 16, so the ids do not match.
  EXPECT_EQ(d.receipt(), "sending");
  dl::Nudge last = cases.back().nudge;
  // The case list kept its nudges with REQ as id; the loop changed only its own copy, so the
  // admitted id is set again here.
  last.request_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a16";
  dl::settle_receipt(*d.live, last, "queued");
  EXPECT_EQ(d.receipt(), "queued");
  dl::settle_receipt(*d.live, last, "unknown");
  EXPECT_EQ(d.receipt(), "queued") << "only a sending receipt settles";

  // The same text again: dropped within 4,999 ms, taken at 5,000 ms.
  dl::Nudge again = last;
  again.request_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a20";
  // The clock has not moved since the text was admitted at NOW, so this is exactly 4,999 ms later.
  // The repeat is dropped even though the first delivery is already settled.
  d.now += 4999;
  EXPECT_FALSE(dl::admit_nudge(*d.live, again));
  EXPECT_EQ(d.receipt(), "queued");
  // Now 5,000 ms have passed and the same text is admitted under its new id.
  d.now += 1;
  EXPECT_TRUE(dl::admit_nudge(*d.live, again));
  EXPECT_FALSE(dl::admit_nudge(*d.live, again)) << "the same request again";

  // After a rejection the same text passes at once; a stale table rejects.
  dl::settle_receipt(*d.live, again, "rejected");
  again.request_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a21";
  // The last refresh was at NOW, so the table is now 4,999 + 1 + 20,001 = 25,001 ms old. At the
  // admitted repeat above it was 5,000 ms old.
  d.now += 20001;
  EXPECT_FALSE(dl::admit_nudge(*d.live, again));
  EXPECT_EQ(d.receipt(), "rejected");
  // Unlike a dropped repeat, this refusal is recorded under the new request id.
  EXPECT_EQ(d.session().receipt->request_id, again.request_id);
  // With no such session there is nowhere to keep a receipt, so the call just returns no route.
  EXPECT_FALSE(dl::admit_nudge(*d.live, dl::Nudge{"codex:nobody", REQ, 0, "queue", "x"}));
}

TEST(LiveDelivery, StuckSendingReceiptExpires) {
  Desk d;
  ASSERT_TRUE(dl::admit_nudge(*d.live, d.nudge("queue")));  // the task then never settles
  // The limit is inclusive: at 90,000 ms the receipt is still "sending", at 90,001 ms it expires.
  // The change shows after a refresh, which is why one follows each move of the clock.
  d.now += 90000;
  d.live->refresh();
  EXPECT_EQ(d.receipt(), "sending");
  d.now += 1;
  d.live->refresh();
  EXPECT_EQ(d.receipt(), "expired");
  // Text and id are both new, so the rules against repeats cannot decide this; only the expired
  // receipt could still stand in the way.
  EXPECT_TRUE(dl::admit_nudge(*d.live, d.nudge("queue", "a new try", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a99")))
      << "the session takes nudges again";
}

TEST(LiveDelivery, CodexQueueThroughTheCommandLine) {
  struct Case {
    const char* name;
    std::string script;
    std::string text;
    std::string receipt;
  };
  // The scripts see `queue --thread <id> ...`, so `$3` is the thread id and the first case
  // confirms the right thread. A reply for another thread, silence and a failing exit all end as
  // "unknown" rather than "rejected": the program did run, and its answer does not tell whether
  // the message was queued.
  const std::vector<Case> cases = {
      {"confirmed", "echo \"Queued message m-1 for thread $3.\"\n", "also run the linter", "queued"},
      {"other thread", "echo 'Queued message m-1 for thread someone-else.'\n", "also run the linter", "unknown"},
      {"no output", "", "also run the linter", "unknown"},
      {"failing exit", "exit 3\n", "also run the linter", "unknown"},
      {"leading dash", "echo \"Queued message m-1 for thread $3.\"\n", "-rf / is not an option", "queued"},
  };
  for (const auto& c : cases) {
    Desk d;
    // The environment dump goes beside the runs directory, not into it, because another file there
    // would shift the run numbers.
    d.program("codex", "env > " + d.log.string() + "/../env\n" + c.script);
    testing::internal::CaptureStderr();
    d.deliver(d.nudge("queue", c.text));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.receipt(), c.receipt) << c.name;
    const auto a = d.args(0);
    // A text that begins with a dash is joined to its option as `--message=-rf ...`; as an
    // argument of its own it could be read as an option.
    if (c.text.starts_with("-")) {
      EXPECT_EQ(a, (std::vector<std::string>{"queue", "--thread", THREAD, "--message=" + c.text})) << c.name;
    } else {
      EXPECT_EQ(a, (std::vector<std::string>{"queue", "--thread", THREAD, "--message", c.text})) << c.name;
    }
    std::ifstream env(d.dir.path() / "env");
    const std::string vars{std::istreambuf_iterator<char>(env), {}};
    // The child must work on the same Codex home the session was found in, so the path is handed
    // over in its environment.
    EXPECT_NE(vars.find("CODEX_HOME=" + d.codex_home.string() + "\n"), std::string::npos) << c.name;
    if (c.script.starts_with("exit")) {
      EXPECT_NE(err.find("Workshop: codex exited with"), std::string::npos);
    }
  }
  // This Desk has no `codex` in its bin directory. Nothing could be started, so the receipt is
  // "unavailable" and not "unknown".
  Desk missing;
  missing.deliver(missing.nudge("queue"));
  EXPECT_EQ(missing.receipt(), "unavailable");
}

TEST(LiveDelivery, CodexSteerOverTheControlSocket) {
  Desk d;
  const fs::path sock = d.codex_home / "app-server-control/app-server-control.sock";
  // Plays one exchange: a first message answered as id 1, then two more messages, the second of
  // which is the steer answered as id 2. A connection that closes without sending anything ends
  // the handler at once.
  FakeControlSocket server(sock, [](FakeControlSocket::Session& s) {
    if (!s.read()) return;
    s.send(R"({"id":1,"result":{}})");
    s.read();
    s.read();
    s.send(R"({"id":2,"result":{"turnId":"turn-1"}})");
  });
  d.now += 1000;
  // The Desk's own refresh ran before the socket existed, so "steer" is offered only after this
  // second one.
  d.live->refresh();
  ASSERT_EQ(d.live->snapshot().sessions.at(0).delivery, (std::vector<std::string>{"queue", "steer"}));
  d.deliver(d.nudge("steer"));
  EXPECT_EQ(d.receipt(), "accepted");
  const auto got = server.received();
  ASSERT_EQ(got.size(), 3u);
  // The expected turn id is the one in the rollout's task_started record. The comparison is on the
  // exact text, so the keys must come in byte order: expectedTurnId, input, threadId.
  EXPECT_EQ(got[2],
            R"({"id":2,"method":"turn/steer","params":{"expectedTurnId":"turn-1","input":[{"text":"also run the linter","type":"text"}],"threadId":")" +
                THREAD + R"("}})");
}

// An OpenCode session in the table, as the scanner reads it.
void opencode_session(Desk& d) {
  const fs::path oc = d.home / ".local/share/opencode/opencode.db";
  fs::create_directories(oc.parent_path());
  // The row has no parent, is not archived, and has a busy time 500 ms before NOW with no idle
  // time, so it reads as a session at work.
  const std::string sql =
      "CREATE TABLE session_v2(id TEXT PRIMARY KEY, title TEXT, directory TEXT, parent_id TEXT, time_archived INTEGER,"
      " time_busy INTEGER, time_idle INTEGER, idle_outcome TEXT, time_updated INTEGER);"
      "INSERT INTO session_v2 VALUES('ses_abc','t','/w',NULL,NULL," + std::to_string(NOW - 500) + ",NULL,NULL," +
      std::to_string(NOW - 500) + ");";
  auto conn = core_store::db::sqlite::Connection::open(oc.string(), 0x00000002 | 0x00000004);  // read-write, create
  // A failed ASSERT leaves only this helper, not the test that called it; the session would then
  // be missing and session() would throw.
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(sql.c_str()));
  d.now += 1000;
  d.live->refresh();
}

TEST(LiveDelivery, OpenCodePromptThroughTheCommandLine) {
  struct Case {
    const char* name;
    std::string active;
    std::string prompt;
    std::string receipt;
    int runs;
  };
  // Delivery first asks which sessions are active and posts the prompt only if this one is listed,
  // so `runs` tells how far it got. After one run nothing was posted and the receipt can say so
  // plainly; after two runs without a usable message id the outcome is "unknown".
  const std::vector<Case> cases = {
      {"posted", R"({"data":{"ses_abc":{}}})", R"({"data":{"sessionID":"ses_abc","id":"msg_1"}})", "inbox", 2},
      {"not active", R"({"data":{"ses_other":{}}})", "", "rejected", 1},
      {"empty message id", R"({"data":{"ses_abc":{}}})", R"({"data":{"sessionID":"ses_abc","id":""}})", "unknown", 2},
      {"active not JSON", "busy", "", "unavailable", 1},
  };
  for (const auto& c : cases) {
    Desk d;
    opencode_session(d);
    // The second argument picks the reply. The replies sit in single quotes in the script, so a
    // case must not contain one.
    d.program("opencode", "if [ \"$2\" = session.active ]; then echo '" + c.active + "'; else echo '" + c.prompt +
                              "'; fi\n");
    d.deliver(d.nudge("inbox", "say \"hi\"", REQ, "opencode:ses_abc"));
    EXPECT_EQ(d.receipt("opencode:ses_abc"), c.receipt) << c.name;
    // ASSERT, because the argument checks below make sense only if the number of runs is right.
    ASSERT_EQ(d.runs(), c.runs) << c.name;
    EXPECT_EQ(d.args(0), (std::vector<std::string>{"api", "session.active"}));
    if (c.runs == 2) {
      // The quotes in the text arrive escaped inside the JSON, and the whole document is a single
      // argument.
      EXPECT_EQ(d.args(1), (std::vector<std::string>{"api", "session.prompt", "--param", "sessionID=ses_abc", "--data",
                                                     R"({"resume":false,"text":"say \"hi\""})"}));
    }
  }
}

TEST(LiveDelivery, ClaudeHandOffWaitsForTheHookAndIsProvided) {
  Desk d;
  const std::string sid = "14fa542e-60a7-42f2-afaa-a7ae76cc8086";
  const std::string prompt = "d1a3f77e-1abb-42b7-84f6-d377ac63d3cf";
  const std::string key = "claude:" + sid;
  d.live->with_table([](lv::LiveTable& t) {
    // The hooks are installed (a verdict the next refreshes keep: no settings file, no tool).
    t.hook_verdict = lv::HookVerdict::installed;
    t.settings_checked = true;
    t.settings_stamp.reset();
    t.settings_ctl.reset();
  });
  d.live->ingest_hook({lv::HookProvider::claude, "UserPromptSubmit", {{"session_id", sid}, {"prompt_id", prompt}}});
  // The Desk's Codex session is in the table too; the Claude session has just had an event and
  // comes first.
  ASSERT_EQ(d.live->snapshot().sessions.front().delivery, std::vector<std::string>{"hook"});
  d.deliver(d.nudge("hook", "check the error log first", REQ, key));
  EXPECT_EQ(d.receipt(key), "waiting_hook");
  // The offer is taken by session and prompt together, 1,000 ms after it was stored. The result
  // has two layers: the outer one says the store call worked, the inner one that an offer was
  // there.
  auto taken = core_store::workshop::take(d.db, sid, prompt, NOW + 1000);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->text, "check the error log first");
  EXPECT_EQ((*taken)->request_id, REQ);
  // The lifetime counts from the moment of delivery, which is still NOW because this test never
  // moves the clock.
  EXPECT_EQ((*taken)->expires, NOW + dl::HANDOFF_MS);
  // "waiting_hook" only means the offer is stored. A later hook event that carries the request id
  // as its claim turns the receipt into "provided".
  d.live->ingest_hook({lv::HookProvider::claude, "PostToolUse",
                       {{"session_id", sid}, {"prompt_id", prompt}, {"workshop_claim", REQ}}});
  EXPECT_EQ(d.receipt(key), "provided");
  // An offer that could not be stored is a rejection.
  Desk e;
  // Changed after the live state was built, so only deliver() uses the new path. Its directory
  // does not exist and the offer cannot be written.
  e.db = e.dir.path() / "gone/db.sqlite3";
  e.live->with_table([](lv::LiveTable& t) {
    t.hook_verdict = lv::HookVerdict::installed;
    t.settings_checked = true;
  });
  e.live->ingest_hook({lv::HookProvider::claude, "UserPromptSubmit", {{"session_id", sid}, {"prompt_id", prompt}}});
  testing::internal::CaptureStderr();
  e.deliver(e.nudge("hook", "check the error log first", REQ, key));
  // Staying at "waiting_hook" would promise a hand-off that no hook could ever find.
  EXPECT_EQ(e.receipt(key), "rejected");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Workshop: Claude handoff not saved: "), std::string::npos);
}

TEST(LiveDelivery, DesktopLines) {
  auto parsed = [](const std::string& line) { return dl::parse_nudge(line).has_value(); };
  const std::string nudge =
      R"({"session_id":"codex:x","request_id":")" + REQ + R"(","turn_started_ms":5,"mode":"queue","text":"hi"})";
  EXPECT_TRUE(parsed(nudge));
  // The turn start must be a JSON integer that fits: a string, a fraction and a value beyond 64
  // bits are refused, not converted.
  EXPECT_FALSE(parsed(R"({"session_id":"codex:x","request_id":"r","turn_started_ms":"5","mode":"queue","text":"hi"})"));
  EXPECT_FALSE(parsed(R"({"session_id":"codex:x","request_id":"r","turn_started_ms":5.5,"mode":"queue","text":"hi"})"));
  EXPECT_FALSE(parsed(R"({"session_id":"codex:x","request_id":"r","turn_started_ms":99999999999999999999,"mode":"q","text":"h"})"));
  // An extra key is refused even when the rest is complete, and so is a repeated key, where a
  // plain parse would quietly keep one of the two values.
  EXPECT_FALSE(parsed(R"({"kind":"x","session_id":"codex:x","request_id":"r","turn_started_ms":5,"mode":"queue","text":"hi"})"));
  EXPECT_FALSE(parsed(R"({"session_id":"a","session_id":"b","request_id":"r","turn_started_ms":5,"mode":"q","text":"h"})"));

  auto state = std::make_shared<quillmere_engine::AppState>();
  struct Case {
    std::string line;
    std::string err;
  };
  std::string upper = nudge;
  upper.replace(upper.find(REQ), REQ.size(), "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B");
  // A well-formed nudge with an uppercase id gets its own message, with or without a trailing
  // carriage return. The others fail as commands: an empty line, an "accept" with an extra key and
  // an unknown kind.
  const std::vector<Case> cases = {
      {upper, "Workshop: invalid request ID\n"},
      {upper + "\r", "Workshop: invalid request ID\n"},
      {"", "Workshop: invalid desktop command\n"},
      {R"({"kind":"accept","session_id":"s","request_id":"r","completion_key":"k","extra":1})",
       "Workshop: invalid desktop command\n"},
      {R"({"kind":"other","session_id":"s","request_id":"r","completion_key":"k"})",
       "Workshop: invalid desktop command\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    quillmere_engine::desktop_input::handle_line(c.line, state);
    // Compares the whole captured text, so each refused line writes exactly one message and
    // nothing else.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.line;
  }
}

// Lines come whole however the reads cut them; one past the cap is dropped
// up to its line feed, counted once.
TEST(LiveDelivery, DesktopLineSplitter) {
  namespace di = quillmere_engine::desktop_input;
  using Lines = std::vector<std::string>;
  // The cap is 8 bytes without the line feed, so "12345678" below just fits.
  di::LineSplitter s(8);
  EXPECT_EQ(s.feed("ab"), Lines{});
  EXPECT_EQ(s.feed("c\nde"), Lines{"abc"});
  // The first line feed ends the held "de", and the second gives an empty line, which is kept.
  EXPECT_EQ(s.feed("\n\n12345678\n"), (Lines{"de", "", "12345678"}));
  EXPECT_EQ(s.feed("1234"), Lines{});
  // Together with the held "1234" this makes 9 bytes. The line counts as dropped at once, before
  // its line feed arrives.
  EXPECT_EQ(s.feed("56789"), Lines{});
  EXPECT_EQ(s.dropped(), 1u);
  EXPECT_EQ(s.feed(std::string(100, 'y')), Lines{});
  // "z" still belongs to the dropped line, whose line feed ends the skipping. "ok" comes out whole
  // and "last" waits for more input.
  EXPECT_EQ(s.feed("z\nok\nlast"), Lines{"ok"});
  EXPECT_EQ(s.dropped(), 1u);
  // At the end of input an unfinished line that fits is handed out; the overlong one below is not.
  EXPECT_EQ(s.finish(), "last");
  di::LineSplitter cut(4);
  EXPECT_EQ(cut.feed("12345"), Lines{});
  EXPECT_EQ(cut.finish(), std::nullopt);
}

}  // namespace
