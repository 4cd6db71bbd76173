// The catch-up brief: the thread rules, the offline brief, the prompt and
// schema, the hydration of an answer, and the flow against a store and a
// scripted provider.
#include <core_miner/catchup/brief.hpp>
#include <core_miner/catchup/rules.hpp>
#include <core_miner/catchup/run.hpp>

#include <gtest/gtest.h>

#include <chrono>

#include "scripted_claude.hpp"

namespace {

namespace cu = core_miner::catchup;
using core_miner::provider::ProviderKind;
using cu::ThreadState;
using namespace std::chrono_literals;

// The baseline the tests start from: a Codex thread of project app whose session id follows the
// label, S1 giving codex:S1. Live status, verdict, deliverable and to-dos stay at their defaults,
// so a test sets only what its rule looks at.
cu::ThreadPacket thread(std::string s = "S1") {
  cu::ThreadPacket t;
  t.s = std::move(s);
  t.session_id = "codex:" + t.s;
  t.agent_id = "codex";
  t.agent_label = "Codex";
  t.project_name = "app";
  return t;
}

// Pins how the signals of a thread combine into one state. Each row starts from the bare thread
// and sets just the fields named in its title, so a failing row points at a single rule.
TEST(CatchupRules, InferredState) {
  struct Case {
    std::string name;
    cu::ThreadPacket t;
    ThreadState want;
  };
  // Changes a fresh copy for each row, so no row sees another's fields.
  auto with = [](auto f) {
    auto t = thread();
    f(t);
    return t;
  };
  const Case cases[] = {
      {"idle and nothing delivered", with([](auto& t) { t.live_status = "idle"; }), ThreadState::dropped},
      {"a blank deliverable", with([](auto& t) { t.deliverable = "  "; }), ThreadState::dropped},
      {"a deliverable", with([](auto& t) { t.deliverable = "改好了"; }), ThreadState::finished},
      {"an API error as the last answer", with([](auto& t) {
         // An error text in the deliverable is not a delivery: the thread counts as dropped, where
         // ordinary text would make it finished.
         t.deliverable = R"(API Error: 400 {"type":"error","error":{"type":"invalid_request_error"}})";
       }),
       ThreadState::dropped},
      {"an API error after an unknown verdict", with([](auto& t) {
         t.verdict = "unknown";
         // The leading blanks check that the error is still recognised when it does not start at
         // the first character.
         t.deliverable = "  API Error: 529 Overloaded";
       }),
       ThreadState::dropped},
      {"3 of 3 to-dos done", with([](auto& t) {
         // A complete list with a deliverable is finished. The next row keeps the same deliverable
         // but leaves one of three steps open, and that alone turns it into dropped.
         t.todo_done = 3;
         t.todo_total = 3;
         t.deliverable = "好";
       }),
       ThreadState::finished},
      {"2 of 3 to-dos", with([](auto& t) {
         t.todo_done = 2;
         t.todo_total = 3;
         t.deliverable = "好";
       }),
       ThreadState::dropped},
      {"working beats the rest", with([](auto& t) {
         // The live status is looked at ahead of the rest: one of three to-dos and a failed
         // verdict do not stop a working thread from being ongoing.
         t.live_status = "working";
         t.todo_done = 1;
         t.todo_total = 3;
         t.verdict = "failed";
       }),
       ThreadState::ongoing},
      {"needs input", with([](auto& t) { t.live_status = "needs_input"; }), ThreadState::waiting},
      {"done", with([](auto& t) { t.live_status = "done"; }), ThreadState::finished},
      {"a recovered verdict", with([](auto& t) { t.verdict = "recovered"; }), ThreadState::finished},
      {"an unknown verdict and interrupts", with([](auto& t) {
         // With an unknown verdict, one interrupt outweighs the deliverable, which alone would
         // mean finished.
         t.verdict = "unknown";
         t.interrupts = 1;
         t.deliverable = "好";
       }),
       ThreadState::dropped},
  };
  for (const auto& c : cases) EXPECT_EQ(cu::infer_thread_state(c.t), c.want) << c.name;
}

// Covers the cleanup of text meant for display and the fallback chain of a title. The cleanup
// works word by word, so most expectations show which words vanish and which are shortened.
TEST(CatchupRules, TidyAndTitle) {
  // The words cd and && go, and the path shrinks to its last part, app.
  EXPECT_EQ(cu::tidy_brief_text("cd ~/work/app && npm run build"), "app npm run build");
  // Paths outside a home keep their last part, as notes.txt and tmp do. The path under /home
  // disappears whole, which is why two 和 end up side by side. A lone ~ stays, while the heredoc
  // marker, * and - are removed.
  EXPECT_EQ(cu::tidy_brief_text("看 /srv/repo/notes.txt 和 /home/alice/secret.txt 和 `make` 与 /tmp/ 还有 ~ 以及 <<EOF * -"),
            "看 notes.txt 和 和 make 与 tmp 还有 ~ 以及");
  EXPECT_EQ(cu::tidy_brief_text("<LOCAL_PATH>"), "");
  // Quotes of a phrase stay; only a word quoted on both ends loses them.
  EXPECT_EQ(cu::tidy_brief_text(R"(Committed as "Add --currency option to the CLI".)"),
            R"(Committed as "Add --currency option to the CLI".)");
  // Quotes come off before a word is judged, so the quoted path still becomes python3 and the
  // quoted cd is still dropped.
  EXPECT_EQ(cu::tidy_brief_text(R"(ran "/usr/bin/python3" and 'cd' then "ok")"), "ran python3 and then ok");
  const std::vector<std::string> files = {"src/a.ts"};
  // "x" is too short to serve as a title, so the project name is used. The next two lines go
  // further down the chain: a project that tidies to nothing gives way to the first file, and
  // without files the agent label is used.
  EXPECT_EQ(cu::thread_title("x", "app", files, "Codex"), "app");
  EXPECT_EQ(cu::thread_title("x", "<LOCAL_PATH>", files, "Codex"), "src/a.ts");
  EXPECT_EQ(cu::thread_title("", " ", {}, "Codex"), "Codex 会话");
  // A usable title beats the project, and is cut to 42 characters including the ellipsis: 41
  // letters and the mark.
  EXPECT_EQ(cu::thread_title(std::string(50, 't'), "app", {}, "Codex"), std::string(41, 't') + "…");
}

// The prompts name at most two of the edited files, here a.ts and b.ts out of three. Kinds depend
// on the state: the waiting pair is decide and verify, and the second one for a finished thread is
// followup.
TEST(CatchupRules, DefaultSuggestionsAimAtTwoFilesOrTheProject) {
  auto t = thread();
  t.edited_files = {"a.ts", "b.ts", "c.ts"};
  auto s = cu::default_suggestions(t, ThreadState::waiting);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].prompt, "先用 3 句话总结当前在 a.ts、b.ts 卡住的选项和你的推荐方案，确认后直接继续推进。");
  EXPECT_EQ(s[0].kind, "decide");
  EXPECT_EQ(s[1].kind, "verify");
  t.edited_files.clear();
  t.project_name = "";
  s = cu::default_suggestions(t, ThreadState::finished);
  EXPECT_EQ(s[1].prompt, "刚才  这一步已经完成，基于当前代码状态，你建议紧接着优先做哪 2 件最有价值的下一步？");
  EXPECT_EQ(s[1].kind, "followup");
}

// A leading 跑 marks a shell command, which is described by the program it runs. The cases walk
// through what must be skipped before that program is found.
TEST(CatchupRules, CommandsAndRecentActions) {
  // Both the cd step and the FOO=1 assignment are passed over to reach npm.
  EXPECT_EQ(cu::describe_recent_action("跑 cd app && FOO=1 npm test"), "运行前端命令");
  // A program without a wording of its own is shown by its file name, without the folder.
  EXPECT_EQ(cu::describe_recent_action("跑 ./scripts/deploy.sh"), "执行 deploy.sh");
  EXPECT_EQ(cu::describe_recent_action("跑 \"/usr/bin/python3\" -u x.py"), "运行 Python 验证脚本");
  // With nothing but flags there is no program to name, so the generic word is used.
  EXPECT_EQ(cu::describe_recent_action("跑 -v --x"), "执行 命令");
  // A doubled marker is stripped twice, otherwise 跑 itself would be taken for the program.
  EXPECT_EQ(cu::describe_recent_action("跑 跑 cargo build"), "运行 Rust 构建与测试");
  // A marker with no command after it is treated as plain text and comes back trimmed.
  EXPECT_EQ(cu::describe_recent_action(" 跑 "), "跑");
  // A generic status line and a bare placeholder tell the reader nothing, so they yield no
  // description.
  EXPECT_EQ(cu::describe_recent_action("正在使用工具"), std::nullopt);
  EXPECT_EQ(cu::describe_recent_action("<LOCAL_PATH>"), std::nullopt);
}

// Builds four threads that each take a different source for the sentence on where the work
// stopped, then checks the headline, the labels of an offline brief and the limits on files.
TEST(OfflineBrief, ItemsAndHeadline) {
  EXPECT_EQ(cu::build_offline_brief({}, 30, std::nullopt, 5).headline, cu::kNoThreadsHeadline);

  std::vector<cu::ThreadPacket> ts;
  ts.push_back(thread("S1"));
  ts.back().live_status = "needs_input";
  ts.back().todo_done = 3;
  ts.back().todo_total = 5;
  ts.back().todo_step = "写测试";
  ts.push_back(thread("S2"));
  ts.back().live_status = "needs_input";
  ts.push_back(thread("S3"));
  ts.back().deliverable = "已改好 /srv/app/x.ts";
  ts.back().recent_actions = {"跑 npm test"};
  ts.push_back(thread("S4"));
  ts.back().recent_actions = {"跑 cd app && FOO=1 npm test", "跑 npm run lint", "跑 cargo build", "正在使用工具"};
  ts.back().edited_files = {"x"};
  ts.back().interrupts = 1;
  auto b = cu::build_offline_brief(ts, 12, std::string("理由"), 99);
  // S1 and S2 wait for input, S4 is dropped and S3 is finished, which gives 2, 1 and 1. No thread
  // is ongoing, and the headline has no clause for that state.
  EXPECT_EQ(b.headline, "当前有 2 件等你拍板，1 件停在半路可接着收尾，1 件刚交付完毕，点选即可接上。");
  EXPECT_EQ(b.provider, "offline_heuristic");
  EXPECT_EQ(b.model, "本机规则整理");
  EXPECT_FALSE(b.ai_powered);
  EXPECT_EQ(b.fallback_reason, std::optional<std::string>("理由"));
  EXPECT_EQ(b.generated_at_ms, 99);
  ASSERT_EQ(b.items.size(), 4u);
  // Progress of the to-do list and its current step make the sentence. S2 has no facts at all and
  // gets the general line naming agent and project.
  EXPECT_EQ(b.items[0].where_you_left_off, "任务清单已推进到 3/5，当前在「写测试」。");
  EXPECT_EQ(b.items[1].where_you_left_off, "Codex 在 app 的最近一次工作会话。");
  EXPECT_EQ(b.items[2].state, "finished");
  // The deliverable is preferred to the recent action, and its path is tidied to the file name.
  EXPECT_EQ(b.items[2].where_you_left_off, "已改好 x.ts");
  // Four actions shrink to two phrases: both npm commands read the same and are named once, and
  // the status line has no description.
  EXPECT_EQ(b.items[3].where_you_left_off, "已更新 x，最近一步在运行前端命令，随后运行 Rust 构建与测试。");
  for (const auto& i : b.items) {
    EXPECT_FALSE(i.memory_hint);
    EXPECT_EQ(i.suggestions.size(), 2u);
  }
  // Five files: four listed, two named with the count.
  auto five = thread();
  five.edited_files = {"a", "b", "c", "d", "e"};
  five.recent_actions = {"跑 cargo build"};
  // The span views the single thread in place, so no vector is needed.
  auto f = cu::build_offline_brief(std::span(&five, 1), 0, std::nullopt, 1);
  // Only the item's file list is cut to four; the sentence still counts all five.
  EXPECT_EQ(f.items[0].edited_files.size(), 4u);
  EXPECT_EQ(f.items[0].where_you_left_off, "已更新 a、b 等 5 个文件，最近一步在运行 Rust 构建与测试。");
  // An unset hint is left out of the JSON altogether and not written as null.
  EXPECT_EQ(core_miner::catchup::to_json(f).dump().find("memory_hint"), std::string::npos);
}

// Compares the whole data document of the prompt, so a new, renamed or reordered field fails here.
// One thread is nearly bare to show which keys are left out, the other exceeds the limits and
// carries private paths.
TEST(CatchupPrompt, ThreadObjectsRedactedClampedAndSorted) {
  auto bare = thread();
  bare.live_status = "working";
  auto full = thread("S2");
  full.project_name = "/home/alice/app";
  // The optional task is set but empty, so it is still sent as an empty string, while the bare
  // thread has no task key. The blank goal below is different: the detail takes its place.
  full.task = "";
  full.task_summary = "   ";
  full.goal = " ";
  full.detail = "写测试中";
  // Only the first three actions are sent, and of the six files below only the first five.
  full.recent_actions = {"a", "<LOCAL_PATH>", "c", "d"};
  full.edited_files = {"/home/alice/app/x.ts", "2", "3", "4", "5", "6"};
  full.todo_done = 3;
  full.todo_total = 5;
  full.todo_step = "改 /home/alice/app/y.ts";
  full.deliverable = "交付物";
  core_store::tasks::JudgeDigest d;
  // Seven user lines go in and the first five come out, each with its step kind in brackets.
  for (int i = 1; i <= 7; ++i) d.steps.push_back({"S2." + std::to_string(i), "opening", "话" + std::to_string(i), std::nullopt});
  full.digest = d;
  const std::vector<cu::ThreadPacket> ts = {bare, full};
  const std::vector<cu::CatchupMemoryHint> hints = {{"标题", "何时", "做", "别 alice@example.com"}};
  const std::string prompt = cu::catchup_prompt(ts, hints, 45);
  EXPECT_TRUE(prompt.starts_with("重要执行约束：这是一次纯文本 JSON 摘要任务。"));
  EXPECT_NE(prompt.find("\n\n你是用户的本地工作接续助手。用户刚刚离开电脑 45 分钟回到桌前，"), std::string::npos);
  EXPECT_NE(prompt.find("否则必须填空字符串 `\"\"`。\n"), std::string::npos);
  // Takes everything after the marker, so the comparison also proves that nothing follows the
  // data.
  const std::string doc = prompt.substr(prompt.find("输入数据：\n") + std::string("输入数据：\n").size());
  // Keys are in alphabetical order, and paths and the mail address appear as placeholders. The
  // thread is identified by its short label s alone; the session id is not sent, so an answer has
  // to be matched by that label.
  EXPECT_EQ(doc,
            R"({"away_minutes":45,"saved_memory_hints":[{"avoid":"别 <EMAIL>","do_this":"做","title":"标题","when":"何时"}],)"
            R"("threads":[{"agent":"Codex","corrections":0,"interrupts":0,"live_status":"working","minutes_ago":0,)"
            R"("project":"app","s":"S1"},{"agent":"Codex","agent_last":"交付物","corrections":0,"edited_files":)"
            R"(["<LOCAL_PATH>","2","3","4","5"],"goal":"写测试中","interrupts":0,"minutes_ago":0,"plan":"3/5 · 改 )"
            R"(<LOCAL_PATH>","project":"<LOCAL_PATH>","recent_actions":["a","<LOCAL_PATH>","c"],"s":"S2","task":"",)"
            R"("user_lines":["[opening] 话1","[opening] 话2","[opening] 话3","[opening] 话4","[opening] 话5"]}]})");
  // Only the id claude-code is reworded. Other names pass unchanged, and an empty one becomes
  // Agent.
  EXPECT_EQ(cu::agent_display_name("claude-code"), "Claude Code");
  EXPECT_EQ(cu::agent_display_name("Codex"), "Codex");
  EXPECT_EQ(cu::agent_display_name("claude"), "claude");
  EXPECT_EQ(cu::agent_display_name(""), "Agent");
}

// Every object refuses extra keys and requires all of its own, memory_hint included. A thread
// without a hint therefore needs an empty string, as the prompt asks.
TEST(CatchupSchema, ClosedObjects) {
  EXPECT_EQ(cu::catchup_schema().dump(),
            R"({"additionalProperties":false,"properties":{"headline":{"type":"string"},"items":{"items":)"
            R"({"additionalProperties":false,"properties":{"memory_hint":{"type":"string"},"s":{"type":"string"},)"
            R"("state":{"enum":["waiting","dropped","ongoing","finished"],"type":"string"},"suggestions":{"items":)"
            R"({"additionalProperties":false,"properties":{"kind":{"enum":["resume","verify","followup","decide"],)"
            R"("type":"string"},"label":{"type":"string"},"prompt":{"type":"string"},"why":{"type":"string"}},)"
            R"("required":["label","why","prompt","kind"],"type":"object"},"type":"array"},"title":{"type":"string"},)"
            R"("where_you_left_off":{"type":"string"}},"required":["s","title","state","where_you_left_off",)"
            R"("memory_hint","suggestions"],"type":"object"},"type":"array"}},"required":["headline","items"],)"
            R"("type":"object"})");
}

// One answer combines many irregularities, and each check below belongs to one of them. The rule
// throughout is that usable parts are kept and gaps are filled from the offline rules.
TEST(CatchupHydrate, AnswerRules) {
  std::vector<cu::ThreadPacket> ts = {thread("S1"), thread("S2"), thread("S3")};
  ts[0].deliverable = "做完";
  ts[0].edited_files = {"a", "b", "c", "d", "e"};
  ts[0].directory = "/work/app";
  // Prose surrounds the JSON, the first label has blanks around it, S1 occurs twice, s2 differs in
  // case, and S3 has a state that does not exist.
  const std::string answer = R"(前言 {"headline":")" + std::string(70, 'h') + R"(","items":[
    {"s":" S1 ","title":"改按钮","state":"NEEDS_Input","where_you_left_off":"<LOCAL_PATH>","memory_hint":"  ",
     "suggestions":[{"label":"","prompt":"p"},{"label":"l1","why":"w","prompt":"p1","kind":" Decide "},
                    {"label":"l2","prompt":"p2","kind":"review"},{"label":"l3","prompt":"p3"},{"label":"l4","prompt":"p4"}]},
    {"s":"S1","title":"第二个不要"},
    {"s":"s2","title":"小写不配"},
    {"s":"S3","state":"paused","memory_hint":"记得先跑测试","suggestions":[{"label":" ","prompt":"x"}]}]} 后记)";
  auto b = cu::hydrate_brief(ts, answer, 20, ProviderKind::ClaudeCli, 7);
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_TRUE(b->ai_powered);
  EXPECT_EQ(b->provider, "claude_cli");
  EXPECT_FALSE(b->fallback_reason);
  // The 70 letters are cut to 64 characters, the ellipsis included.
  EXPECT_EQ(b->headline, std::string(63, 'h') + "…");
  // Four answered items give three: the repeated S1 is ignored, and s2 matches no thread, so S2 is
  // filled in offline.
  ASSERT_EQ(b->items.size(), 3u);
  const auto& one = b->items[0];
  EXPECT_EQ(one.title, "改按钮");
  // The live status name needs_input is accepted for waiting, whatever its case.
  EXPECT_EQ(one.state, "waiting");
  EXPECT_EQ(one.state_label, "等你拍板");
  // A text that tidies to nothing stays empty and is not replaced by the offline sentence.
  EXPECT_EQ(one.where_you_left_off, "");
  EXPECT_FALSE(one.memory_hint);
  EXPECT_EQ(one.edited_files.size(), 4u);
  EXPECT_EQ(one.directory, std::optional<std::string>("/work/app"));
  // Of five suggestions the one without a label is dropped, l1 to l3 are kept, and l4 is over the
  // limit of three.
  ASSERT_EQ(one.suggestions.size(), 3u);
  EXPECT_EQ(one.suggestions[0].kind, "decide");
  EXPECT_EQ(one.suggestions[1].kind, "decide");  // "review" while waiting
  EXPECT_EQ(one.suggestions[2].label, "l3");
  EXPECT_EQ(b->items[1].session_id, "codex:S3");
  // The unknown state gives way to the inferred one, and a bare thread infers as dropped.
  EXPECT_EQ(b->items[1].state, "dropped");
  EXPECT_EQ(b->items[1].memory_hint, std::optional<std::string>("记得先跑测试"));
  EXPECT_EQ(b->items[1].suggestions.size(), 2u);  // the defaults
  EXPECT_EQ(b->items[1].suggestions[0].label, "从断点继续收尾");
  EXPECT_EQ(b->items[2].session_id, "codex:S2");  // unanswered: offline, last
  EXPECT_EQ(b->items[2].title, "app");

  // An empty object is a valid answer. The brief still counts as made by the provider, although
  // headline and items all come from the offline rules.
  auto empty = cu::hydrate_brief(ts, "{}", 0, ProviderKind::CodexCli, 7);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ai_powered);
  EXPECT_EQ(empty->items.size(), 3u);
  EXPECT_EQ(empty->headline, cu::build_offline_brief(ts, 0, std::nullopt, 7).headline);
  // One item without its label fails the whole answer, even though the first item is fine. A null
  // headline fails too, whereas a missing one is accepted above.
  EXPECT_FALSE(cu::hydrate_brief(ts, R"({"items":[{"s":"S1"},{"title":"x"}]})", 0, ProviderKind::CodexCli));
  EXPECT_FALSE(cu::hydrate_brief(ts, R"({"headline":null})", 0, ProviderKind::CodexCli));
  EXPECT_EQ(cu::hydrate_brief({}, R"({"headline":""})", 0, ProviderKind::CodexCli)->headline, cu::kNoThreadsHeadline);
}

// The cancel flag starts false and no test here raises it, so a run ends by finishing or by its
// deadline. The provider is passed to each call and not set here.
core_miner::miner::MineContext context(const std::string& db) {
  core_miner::miner::MineContext ctx;
  ctx.db_path = db;
  ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  return ctx;
}

// A live row as the monitor would report it; callers vary the status, the age and the unread mark,
// which decide the order.
cu::CatchupCandidate candidate(std::string id, std::string status, int64_t updated, bool unread = false) {
  cu::CatchupCandidate c;
  c.session_id = std::move(id);
  c.agent_id = "codex";
  c.status = std::move(status);
  c.updated_at_ms = updated;
  c.unread = unread;
  return c;
}

// Checks which sessions become threads and in what order: live rows first, then sessions from the
// board. The last part shows that a brief without threads never starts a provider.
TEST(CatchupFlow, ThreadsByUrgencyThenTheBoardAndNoProviderForNoThreads) {
  qm_test::ScriptedClaude fake;
  ASSERT_EQ(qm_test::store_talked_sessions(fake.db(), 3).size(), 3u);
  auto store = core_store::Store::open(fake.db()).value();
  const int64_t now = core_model::types::now_ms();
  const std::vector<cu::CatchupCandidate> live = {
      candidate("live:idle", "idle", now), candidate("live:working", "working", now - 5),
      candidate("live:read", "done", now), candidate("live:unread", "done", now - 9, true),
      candidate("live:ask", "needs_input", now - 100), candidate("live:ask", "working", now),
  };
  auto in = cu::gather_catchup_input(store, live, now).value();
  std::vector<std::string> order;
  for (const auto& t : in.threads) order.push_back(t.s + "=" + t.session_id);
  // live:ask is listed twice but gives one thread. The unread result comes before the read one
  // although it is older. The idle row is not among the four, and neither is a session from the
  // board, although the store holds three.
  EXPECT_EQ(order, (std::vector<std::string>{"S1=live:ask", "S2=live:working", "S3=live:unread", "S4=live:read"}));

  // A live row of a board session carries the board's facts; the board
  // fills the rest, newest first, with its stored folder.
  auto joined = candidate("codex:s2", "done", now - 7'200'000);
  // A blank label must not reach the reader; the thread shows Codex instead.
  joined.agent_label = "  ";
  auto in2 = cu::gather_catchup_input(store, std::vector<cu::CatchupCandidate>{joined}, now).value();
  ASSERT_EQ(in2.threads.size(), 3u);
  EXPECT_EQ(in2.threads[0].session_id, "codex:s2");
  EXPECT_EQ(in2.threads[0].agent_label, "Codex");
  EXPECT_EQ(in2.threads[0].project_name, "app");
  EXPECT_EQ(in2.threads[0].verdict, std::optional<std::string>("smooth"));
  // The live row alone would say 120 minutes, since it was updated 7,200,000 ms ago.
  EXPECT_EQ(in2.threads[0].minutes_ago, 59u);  // the later of the update and the end
  EXPECT_TRUE(in2.threads[0].digest);
  EXPECT_EQ(in2.threads[1].session_id, "codex:s3");
  EXPECT_EQ(in2.threads[1].directory, std::optional<std::string>("/home/alice/projects/app"));
  // A thread known only from the board has no live status, which keeps it apart from one that is
  // idle.
  EXPECT_FALSE(in2.threads[1].live_status);

  // Nothing live and nothing on the board of the last 48 hours: no call.
  qm_test::ScriptedClaude empty;
  auto none = cu::generate_catchup_brief(context(empty.db()), {}, 5, ProviderKind::ClaudeCli);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->items.empty());
  // No reason is given, because nothing was replaced: there was simply nothing to ask about.
  EXPECT_FALSE(none->fallback_reason);
  EXPECT_EQ(empty.runs(), 0);
}

// Goes through the ways a brief is made without a provider's answer, and one successful run
// between them. Only a store that cannot be opened makes the call itself fail.
TEST(CatchupFlow, OfflineReasonsTheAiBriefAndTheBound) {
  qm_test::ScriptedClaude fake;
  qm_test::store_talked_sessions(fake.db(), 2);
  const auto ctx = context(fake.db());
  auto offline = cu::generate_catchup_brief(ctx, {}, 5, ProviderKind::OfflineHeuristic).value();
  // Choosing offline and having no provider yield different reasons, so a reader can tell the two
  // apart. Neither starts the fake, as the run count shows.
  EXPECT_EQ(offline.fallback_reason, std::optional<std::string>(std::string(cu::kOfflineChosenReason)));
  auto none = cu::generate_catchup_brief(ctx, {}, 5, std::nullopt).value();
  EXPECT_EQ(none.fallback_reason, std::optional<std::string>(std::string(cu::kNoProviderReason)));
  EXPECT_EQ(fake.runs(), 0);

  // Answers for S1 only, so the second item expected below has to come from the offline rules.
  fake.respond("printf '%s' '{\"headline\":\"先看 S1\",\"items\":[{\"s\":\"S1\",\"title\":\"改按钮颜色\"}]}'\n");
  auto ai = cu::generate_catchup_brief(ctx, {}, 5, ProviderKind::ClaudeCli);
  ASSERT_TRUE(ai) << ai.error().message();
  EXPECT_TRUE(ai->ai_powered);
  EXPECT_EQ(ai->headline, "先看 S1");
  EXPECT_EQ(ai->items.size(), 2u);
  // S2 was sent to the provider although its answer skips it, and the prompt holds no home path.
  EXPECT_NE(fake.prompt(0).find("\"s\":\"S2\""), std::string::npos);
  EXPECT_EQ(fake.prompt(0).find("/home/alice"), std::string::npos);

  // A provider slower than the bound: the offline brief, and its child gone.
  fake.respond("sleep 30\n");
  // The copy shares the cancel flag with ctx but gets a deadline of its own.
  auto bounded = ctx;
  bounded.deadline = std::chrono::steady_clock::now() + 1500ms;
  const auto start = std::chrono::steady_clock::now();
  auto late = cu::generate_catchup_brief(bounded, {}, 5, ProviderKind::ClaudeCli);
  ASSERT_TRUE(late) << late.error().message();
  // The script would sleep for 30 seconds, so staying under 20 proves that the call did not wait
  // for it. The wide margin over 1.5 seconds leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_FALSE(late->ai_powered);
  // Unlike the two cases above, running out of time leaves no reason in the brief.
  EXPECT_FALSE(late->fallback_reason);
  EXPECT_EQ(late->items.size(), 2u);
  // Runs are counted from zero, so this is the sleeping script and not the one that answered.
  EXPECT_FALSE(qm_test::process_alive(fake.pid(1)));

  // A database that cannot be opened is the one failure.
  std::filesystem::create_directories(fake.root / "folder.sqlite3");
  auto failed = cu::generate_catchup_brief(context(fake.root / "folder.sqlite3"), {}, 0, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Store error: ")) << failed.error().message();
}

}  // namespace
