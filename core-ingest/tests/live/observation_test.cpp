// Observations: hook events, the transcript rules and the tool-activity rule.
#include <gtest/gtest.h>

#include "core_ingest/live/observation.hpp"

namespace lv = core_ingest::live;
using lv::HookProvider;
using lv::Json;
using lv::Observation;
using St = lv::ObservationStatus;

namespace {

// A fixed time in milliseconds, so tests can compare timestamps exactly. It does not fit in 32
// bits.
constexpr int64_t NOW = 1'800'000'000'000;

// An empty result means that the event was not accepted, so check it before dereferencing.
std::optional<Observation> hook(HookProvider p, std::string_view event, Json payload) {
  return Observation::from_hook(p, event, payload, NOW);
}

// Applies one call to a fresh observation. The source kind stays claude_code even when agent names
// another one, so agent_id is the only part of the identity that varies between tests.
Observation tool(std::string_view name, Json args, std::string_view agent = "claude_code") {
  Observation o = Observation::make(lv::SourceKind::claude_code, "s");
  o.agent_id = std::string(agent);
  Json rec = {{"name", name}, {"arguments", std::move(args)}};
  o.apply_tool_call(rec, NOW);
  return o;
}

}  // namespace

TEST(LiveObservation, HookSessionKeys) {
  struct Case {
    HookProvider provider;
    Json payload;
    // Empty when the payload must not produce an observation.
    std::optional<std::string> key;
  };
  // The id is trimmed and gets the provider's prefix unless it already has it. "claude:" alone
  // leaves no id and is refused, as are blank, missing and non-string ids. Another provider's
  // prefix is just part of the id, hence claude:workbuddy:abc. For workbuddy a null agent_id
  // counts as absent, while a real one marks a sub-agent and is refused.
  const Case cases[] = {
      {HookProvider::claude, {{"session_id", "  claude:abc \n"}}, "claude:abc"},
      {HookProvider::claude, {{"session_id", "claude:"}}, std::nullopt},
      {HookProvider::claude, {{"session_id", "   "}}, std::nullopt},
      {HookProvider::claude, {{"session_id", 7}}, std::nullopt},
      {HookProvider::claude, Json::object(), std::nullopt},
      {HookProvider::claude, {{"session_id", "workbuddy:abc"}}, "claude:workbuddy:abc"},
      {HookProvider::claude, {{"session_id", "cla"}}, "claude:cla"},
      {HookProvider::workbuddy, {{"session_id", "workbuddy:w1"}}, "workbuddy:w1"},
      {HookProvider::workbuddy, {{"session_id", "w1"}, {"agent_id", nullptr}}, "workbuddy:w1"},
      {HookProvider::workbuddy, {{"session_id", "w1"}, {"agent_id", "sub"}}, std::nullopt},
      // Claude sub-agent events are accepted.
      {HookProvider::claude, {{"session_id", "c1"}, {"agent_id", "sub"}}, "claude:c1"},
  };
  for (const auto& c : cases) {
    // Stop is accepted for both providers, so the payload alone decides the outcome here.
    auto o = hook(c.provider, "Stop", c.payload);
    ASSERT_EQ(o.has_value(), c.key.has_value()) << c.payload.dump();
    if (o) {
      EXPECT_EQ(o->key, *c.key);
      EXPECT_EQ(o->agent_id, c.provider == HookProvider::claude ? "claude_code" : "workbuddy");
    }
  }
}

TEST(LiveObservation, HookEventTable) {
  struct Case {
    std::string event;
    Json extra;
    // Empty when the event must give no observation; the text is then not compared.
    std::optional<St> status;
    std::string text;
  };
  // Event names are matched with their case, so "stop" gives nothing. A Notification counts only
  // with a known type that calls for input; agent_needs_input and the number 3 are ignored.
  // PreToolUse takes its text from the tool-activity rule, which shortens the path to a.py.
  const Case cases[] = {
      {"Stop", {}, St::done, "已结束"},
      {"SessionEnd", {}, St::idle, "会话已结束"},
      {"StopFailure", {}, St::attention, "本轮未完成"},
      {"PostToolUseFailure", {}, St::working, "工具执行出错"},
      {"PermissionDenied", {}, St::working, "操作未获授权"},
      {"UserPromptSubmit", {}, St::working, "已收到任务"},
      {"Notification", {{"notification_type", "permission_prompt"}}, St::needs_input, "需要你授权"},
      {"Notification", {{"notification_type", "elicitation_dialog"}}, St::needs_input, "需要你回答问题"},
      {"Notification", {{"notification_type", "agent_needs_input"}}, std::nullopt, ""},
      {"Notification", {{"notification_type", 3}}, std::nullopt, ""},
      {"PermissionRequest", {}, St::needs_input, "需要你授权"},
      {"PostToolUse", {}, St::working, "继续处理"},
      {"PreToolUse", {{"tool_name", "Read"}, {"tool_input", {{"file_path", "/r/a.py"}}}}, St::working, "读 a.py"},
      {"stop", {}, std::nullopt, ""},
      {"SubagentStop", {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Json payload = {{"session_id", "s1"}, {"prompt_id", "p1"}, {"cwd", "/home/u/projects/app"}};
    // An extra written as {} is a null value and not an object, so there is nothing to merge and
    // the base payload goes in as it is.
    if (c.extra.is_object())
      for (auto& [k, v] : c.extra.items()) payload[k] = v;
    auto o = hook(HookProvider::claude, c.event, payload);
    ASSERT_EQ(o.has_value(), c.status.has_value()) << c.event;
    if (!o) continue;
    EXPECT_EQ(o->status, *c.status) << c.event;
    EXPECT_EQ(o->status_text, c.text) << c.event;
    EXPECT_EQ(o->status_at_ms, NOW);
    // Only a submitted prompt opens a turn. If other events raised the count or set the start
    // time, one turn would be counted several times.
    EXPECT_EQ(o->turn_count, c.event == "UserPromptSubmit" ? 1u : 0u) << c.event;
    EXPECT_EQ(o->turn_started_ms, c.event == "UserPromptSubmit" ? NOW : 0) << c.event;
    // The folder stays the full path the agent sent.
    EXPECT_EQ(o->directory, "/home/u/projects/app");
    EXPECT_EQ(o->prompt_id, "p1");
  }
}

TEST(LiveObservation, HookDetails) {
  // A sub-agent's stop is accepted but its prompt id is not taken.
  auto stop = hook(HookProvider::claude, "Stop", {{"session_id", "s"}, {"agent_id", "a"}, {"prompt_id", "p"}});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, St::done);
  EXPECT_FALSE(stop->prompt_id);

  // The tool that asks for permission stays visible as the current tool. Without a tool name the
  // status is still needs_input, and the field remains empty.
  auto perm = hook(HookProvider::claude, "PermissionRequest", {{"session_id", "s"}, {"tool_name", "Bash"}});
  EXPECT_EQ(perm->current_tool, "Bash");
  auto bare = hook(HookProvider::claude, "PermissionRequest", {{"session_id", "s"}});
  EXPECT_EQ(bare->status, St::needs_input);
  EXPECT_FALSE(bare->current_tool);

  // Only a folder name is kept as sent too; an empty or non-string cwd is no folder.
  EXPECT_EQ(hook(HookProvider::claude, "Stop", {{"session_id", "s"}, {"cwd", "app"}})->directory, "app");
  EXPECT_FALSE(hook(HookProvider::claude, "Stop", {{"session_id", "s"}, {"cwd", ""}})->directory);
  EXPECT_FALSE(hook(HookProvider::claude, "Stop", {{"session_id", "s"}, {"cwd", 1}})->directory);
}

TEST(LiveObservation, CleanText) {
  // Any run of whitespace, newlines included, becomes one space, and the ends are trimmed.
  EXPECT_EQ(lv::clean_text("  fix\n\n    the build  "), "fix the build");
  const std::string long_text(150, 'a');
  // The limit covers the text without the ellipsis: 150 letters become 100 plus the mark.
  EXPECT_EQ(lv::clean_text(long_text), std::string(100, 'a') + "…");
}

TEST(LiveObservation, ToolActivityTable) {
  struct Case {
    std::string name;
    Json args;
    std::string text;
    std::string phase;
    St status;
  };
  // Longer than the command preview allows: the expected text keeps 34 of the 40 letters and adds
  // an ellipsis.
  const std::string cmd40(40, 'x');
  // Arguments may be an object or a string holding JSON. A string that does not parse, a missing
  // field or a blank pattern falls back to the tool's general wording. Names are matched with
  // their case, so "bash" gets the generic text that unknown tools get, and the browser rules also
  // match inside longer names such as mcp__browser_take_screenshot.
  const Case cases[] = {
      {"Bash", {{"command", "ls   -la\n  src"}}, "跑 ls -la src", "testing", St::working},
      {"Bash", {{"command", cmd40}}, "跑 " + std::string(34, 'x') + "…", "testing", St::working},
      {"Bash", "{not json", "执行终端命令", "testing", St::working},
      {"Bash", R"({"command":"make"})", "跑 make", "testing", St::working},
      {"Read", {{"file_path", "/repo/src/main.rs"}}, "读 main.rs", "reading", St::working},
      {"Read", Json::object(), "阅读代码", "reading", St::working},
      {"Grep", {{"pattern", "TODO|FIXME"}}, "搜 TODO|FIXME", "reading", St::working},
      {"Glob", {{"pattern", "  "}}, "检索代码", "reading", St::working},
      {"Edit", Json::object(), "修改代码文件", "editing", St::working},
      {"AskUserQuestion", Json::object(), "需要你回答问题", "waiting", St::needs_input},
      {"ExitPlanMode", Json::object(), "需要你确认方案", "waiting", St::needs_input},
      {"mcp__browser_take_screenshot", Json::object(), "浏览器截图验收", "testing", St::working},
      {"playwright_navigate", Json::object(), "浏览器打开页面", "testing", St::working},
      {"browser_click", Json::object(), "浏览器自动化检查", "testing", St::working},
      {"WebFetch", Json::object(), "调用 WebFetch", "reading", St::working},
      {"", Json::object(), "执行工具", "reading", St::working},
      {"bash", Json::object(), "调用 bash", "reading", St::working},
  };
  for (const auto& c : cases) {
    Observation o = tool(c.name, c.args);
    EXPECT_EQ(o.status_text, c.text) << c.name;
    EXPECT_EQ(o.phase, c.phase) << c.name;
    EXPECT_EQ(o.status, c.status) << c.name;
    // Calls that wait for the user count as steps as well.
    EXPECT_EQ(o.step_count, 1u) << c.name;
    // A call that waits for the user is not running, so it must neither become the current tool
    // nor enter the recent actions.
    if (c.status == St::needs_input) {
      EXPECT_FALSE(o.current_tool);
      EXPECT_TRUE(o.recent_actions.empty());
    } else {
      EXPECT_EQ(o.current_tool, c.name.empty() ? std::nullopt : std::optional<std::string>(c.name));
    }
  }
}

TEST(LiveObservation, EditedFilesAndRecentActions) {
  Observation o = Observation::make(lv::SourceKind::claude_code, "s");
  // Uses the input key where tool() uses arguments; both spellings must work.
  auto edit = [&](const std::string& path) { o.apply_tool_call({{"name", "Edit"}, {"input", {{"file_path", path}}}}, NOW); };
  edit("/repo/a.rs");
  edit("/repo/b.rs");
  edit("/repo/a.rs");
  // Editing a file again moves it to the end instead of listing it twice: a, b, a gives b, a. The
  // order is by latest edit, so the front is the first to be dropped.
  EXPECT_EQ(o.edited_files, (std::vector<std::string>{"b.rs", "a.rs"}));
  // Twelve new names after a.rs and b.rs make 14. The list holds 12, so the two older ones fall
  // out and f0.rs comes first.
  for (int i = 0; i < 12; ++i) edit("/repo/f" + std::to_string(i) + ".rs");
  ASSERT_EQ(o.edited_files.size(), 12u);
  EXPECT_EQ(o.edited_files.front(), "f0.rs");
  EXPECT_EQ(o.edited_files.back(), "f11.rs");

  Observation r = Observation::make(lv::SourceKind::claude_code, "s");
  // Five calls leave the last three actions, but the step count still includes all five.
  for (auto name : {"A", "A", "B", "C", "D"}) r.apply_tool_call({{"name", name}}, NOW);
  EXPECT_EQ(r.recent_actions, (std::vector<std::string>{"调用 B", "调用 C", "调用 D"}));
  EXPECT_EQ(r.step_count, 5u);
}

TEST(LiveObservation, ApplyPatchAndTodo) {
  // Three file headers of different kinds give three names without their folders. The status shows
  // the first one and the total. The patch is passed as a raw string, which is not JSON.
  const std::string patch =
      "*** Begin Patch\n*** Update File: src/a.js\n+x\n*** Add File: b.js\n*** Delete File: lib/c.js\n*** End Patch";
  Observation p = tool("apply_patch", patch, "codex");
  EXPECT_EQ(p.status_text, "改 a.js 等 3 个文件");
  EXPECT_EQ(p.edited_files, (std::vector<std::string>{"a.js", "b.js", "c.js"}));
  // An explicit file_path wins over the headers, so the three files in the patch are not listed.
  Observation one = tool("apply_patch", {{"file_path", "/x/only.js"}, {"patch", patch}}, "codex");
  EXPECT_EQ(one.edited_files, (std::vector<std::string>{"only.js"}));
  // A patch without its end marker may still be incomplete, so it yields no files.
  EXPECT_TRUE(lv::patch_file_list("*** Begin Patch\n*** Add File: a\n").empty());

  // The current step comes from the item in progress and prefers activeForm over content, hence
  // "Running tests" and not "b". One of three items is completed; the pending one counts in the
  // total only.
  Json todos = {{"todos",
                 {{{"content", "a"}, {"status", "completed"}},
                  {{"content", "b"}, {"status", "in_progress"}, {"activeForm", "Running tests"}},
                  {{"content", "c"}, {"status", "pending"}}}}};
  Observation t = tool("TodoWrite", todos);
  ASSERT_TRUE(t.todo);
  EXPECT_EQ(t.todo->todo_step, "Running tests");
  EXPECT_EQ(t.todo->todo_done, 1u);
  EXPECT_EQ(t.todo->todo_total, 3u);
  EXPECT_EQ(t.status_text, "Running tests");
  // Reuses the observation that already has a plan, to show that an empty list removes it and that
  // the status goes back to the general wording.
  t.apply_tool_call({{"name", "TodoWrite"}, {"input", {{"todos", Json::array()}}}}, NOW);
  EXPECT_FALSE(t.todo);
  EXPECT_EQ(t.status_text, "更新任务计划");
}

TEST(LiveObservation, LenientJsonString) {
  // The raw literal has an opening quote and no closing one, and its \n is an escape, not a line
  // break. The escaped quote is decoded, and the result ends before the \n.
  EXPECT_EQ(lv::lenient_json_string(R"("abc\"d\nxyz)"), "abc\"d");
  // A complete string is decoded in full, so the tab stays inside while the outer spaces go.
  EXPECT_EQ(lv::lenient_json_string(R"(  "a\tb"  )"), "a\tb");
  EXPECT_EQ(lv::lenient_json_string("  plain "), "plain");
  EXPECT_EQ(lv::lenient_json_string(""), "");
  // Antigravity arguments pass through it.
  Observation o = tool("view_file", {{"AbsolutePath", "\"/w/p/main.go\""}}, "antigravity");
  EXPECT_EQ(o.status_text, "读 main.go");
}

TEST(LiveObservation, ToolCallsStopAtQuestion) {
  Observation o = Observation::make(lv::SourceKind::codex, "c");
  // The text part is skipped, Read is step one and the question is step two. The Edit behind it
  // must not be applied, or it would turn needs_input back into working and list b.py as edited.
  Json msg = {{"content",
               {{{"type", "text"}, {"text", "hi"}},
                {{"type", "tool_use"}, {"name", "Read"}, {"input", {{"file_path", "a.py"}}}},
                {{"type", "tool_use"}, {"name", "AskUserQuestion"}, {"input", Json::object()}},
                {{"type", "tool_use"}, {"name", "Edit"}, {"input", {{"file_path", "b.py"}}}}}}};
  EXPECT_TRUE(o.apply_tool_calls(msg, NOW));
  EXPECT_EQ(o.status, St::needs_input);
  EXPECT_EQ(o.step_count, 2u);
  EXPECT_TRUE(o.edited_files.empty());
  // Content that is plain text holds no calls, which the false result reports.
  EXPECT_FALSE(o.apply_tool_calls({{"content", "text"}}, NOW));
}

TEST(LiveObservation, EventRules) {
  struct Case {
    Json record;
    St status;
    std::string text;
  };
  // An ending event is judged by its status: absent or "completed" is done, "failed" needs
  // attention, and an unknown word gives idle, so that success is not claimed without proof. An
  // assistant message counts as the answer only when its phase says final_answer; otherwise work
  // goes on.
  const Case cases[] = {
      {{{"type", "turn_complete"}}, St::done, "已结束"},
      {{{"type", "task_complete"}, {"status", "completed"}}, St::done, "已结束"},
      {{{"type", "turn_ended"}, {"status", "failed"}}, St::attention, "没有完成"},
      {{{"type", "turn_complete"}, {"status", "weird"}}, St::idle, "没有明确结果"},
      {{{"type", "agent_message"}, {"phase", "final_answer"}}, St::done, "已给出答复"},
      {{{"type", "message"}, {"role", "assistant"}}, St::working, "正在整理答复"},
      {{{"type", "reasoning"}}, St::working, "正在思考"},
      {{{"type", "turn_aborted"}}, St::attention, "已中断"},
      {{{"type", "exec_approval_request"}}, St::needs_input, "需要你授权"},
      {{{"type", "request_user_input"}}, St::needs_input, "需要你回答问题"},
      {{{"type", "task_started"}, {"turn_id", "t1"}}, St::working, "开始处理"},
  };
  for (const auto& c : cases) {
    // A new observation for each record keeps one case from influencing the next.
    Observation o = Observation::make(lv::SourceKind::codex, "c");
    o.apply_event(c.record, NOW);
    EXPECT_EQ(o.status, c.status) << c.record.dump();
    EXPECT_EQ(o.status_text, c.text) << c.record.dump();
  }
  Observation o = Observation::make(lv::SourceKind::codex, "c");
  // An unknown type and a non-string type must both leave the observation untouched, so the time
  // keeps its initial 0.
  o.apply_event({{"type", "unknown_kind"}}, NOW);
  o.apply_event({{"type", 5}}, NOW);
  EXPECT_EQ(o.status_at_ms, 0);
}

TEST(LiveObservation, UserTextRules) {
  Observation o = Observation::make(lv::SourceKind::codex, "c");
  // Nine prompts arrive at NOW to NOW + 8. Eight digests are kept, so the one from NOW is dropped
  // and the front is NOW + 1. The turn count is not limited by that, and the title follows the
  // latest prompt.
  for (int i = 0; i < 9; ++i) o.apply_user_text("please fix bug number " + std::to_string(i), NOW + i);
  EXPECT_EQ(o.turn_count, 9u);
  ASSERT_EQ(o.prompt_digests.size(), 8u);
  EXPECT_EQ(o.prompt_digests.front().first, NOW + 1);
  EXPECT_EQ(o.title, "please fix bug number 8");
  EXPECT_EQ(o.status_text, "已收到任务");

  // The interruption marker arrives as user text but is not a prompt: it changes the status and
  // leaves the count at 9.
  o.apply_user_text("[Request interrupted by user]", NOW + 20);
  EXPECT_EQ(o.status, St::attention);
  EXPECT_EQ(o.status_text, "已中断");
  EXPECT_EQ(o.turn_count, 9u);

  Observation c = Observation::make(lv::SourceKind::claude_code, "c");
  // Blank text must have no effect at all, not even on the time, since a new time would make the
  // session look active.
  c.apply_user_text("   ", NOW);
  EXPECT_EQ(c.turn_count, 0u);
  EXPECT_EQ(c.status_at_ms, 0);
  EXPECT_TRUE(c.prompt_digests.empty());
}

TEST(LiveObservation, ToolResultAfterWaiting) {
  // Starts in phase "waiting" with needs_input, the state that the result has to end.
  Observation o = tool("AskUserQuestion", Json::object());
  // The result stands for the user's reply, so the status returns to working, with a text that
  // says so, and the time moves to that of the result.
  o.apply_tool_result(NOW + 5);
  EXPECT_EQ(o.phase, "reading");
  EXPECT_EQ(o.status_text, "已收到回应，继续处理");
  EXPECT_EQ(o.status, St::working);
  EXPECT_EQ(o.status_at_ms, NOW + 5);
}
