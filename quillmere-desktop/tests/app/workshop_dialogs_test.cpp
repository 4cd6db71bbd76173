// The confirmation dialogs, the workshop bridge of the main page and the
// live panel, and the Claude hook flow, on the recording fake.
#include <gtest/gtest.h>

#include "../core/live_fixtures.hpp"
#include "dialog_helpers.hpp"
#include "quillmere_desktop/core/desktop_app.hpp"
#include "quillmere_desktop/core/journal_prompt.hpp"
#include "quillmere_desktop/core/workshop_bridge.hpp"

using namespace quillmere_desktop;
using namespace quillmere_desktop::core;
using platform::HttpResponse;
using platform::fake::FakePlatform;
using platform::fake::FakeWindow;
namespace dh = dialog_helpers;

namespace {

const std::string kEngine = "/opt/qm/bin/quillmere-engine";
// Printed by the fake engine as its address line and passed as the origin of page messages. It
// ends in a slash, so the tests build request URLs by appending "api/..." directly.
const std::string kBase = "http://127.0.0.1:48236/";

// Leaves the fake with a single screen at the origin. Both rectangles are the same size, so a
// layout gets the same numbers whichever one it reads, and desktop_h has to change together with
// them.
FakePlatform& screen(FakePlatform& p, double w, double h) {
  p.screen_list = {{{0, 0, w, h}, {0, 0, w, h}, true}};
  p.desktop_h = h;
  return p;
}

// The narrow cases all come out 30 below the screen width (480 gives 450, 430 gives 400, 590 gives
// 560). The wide ones stop at a fixed width, 464 for a notice and 412 for a letter, however much
// room is left.
TEST(JournalPromptLayout, WidthsAndHeightsFromTheScreen) {
  struct Case {
    std::string name;
    double screen_w, screen_h;
    // These choose the kind of dialog: no action makes a notice, an action makes a confirmation,
    // and a recipient turns it into a letter.
    std::optional<std::string> action, preview, recipient;
    double want_w;
  } cases[] = {
      {"notice on a wide screen", 1920, 1080, std::nullopt, std::nullopt, std::nullopt, 464},
      {"notice on a narrow screen", 480, 800, std::nullopt, std::nullopt, std::nullopt, 450},
      {"letter on a narrow screen", 430, 800, "立即发送", std::nullopt, "x\np · 会话 12345678", 400},
      {"confirmation with a preview", 590, 800, "确认写入", "+ a", std::nullopt, 560},
      {"letter on a wide screen", 1920, 1080, "立即发送", std::nullopt, "r", 412},
  };
  for (const auto& c : cases) {
    FakePlatform p;
    screen(p, c.screen_w, c.screen_h);
    JournalPrompt d(p, "标题", "一行", c.action, c.preview, true, c.recipient);
    EXPECT_EQ(d.layout().width, c.want_w) << c.name;
    EXPECT_EQ(d.layout().message.height, 22) << c.name << ": one line still gets 22";
    if (c.preview) {
      EXPECT_EQ(d.layout().preview->height, 44) << c.name;
    }
  }
  // A short screen: the budget is 120, a message with a preview scrolls above 48.
  FakePlatform p;
  screen(p, 1920, 300);
  // Forty lines overflow both limits, so the heights checked below are the caps themselves and not
  // a measurement of the text.
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "很长的一行说明文字\n";
  JournalPrompt plain(p, "t", long_text, std::nullopt, std::nullopt, false, std::nullopt);
  EXPECT_EQ(plain.layout().message.height, 120);
  JournalPrompt with_preview(p, "t", long_text, "确认", "+ x", true, std::nullopt);
  EXPECT_EQ(with_preview.layout().message.height, 48);
}

// With an action the confirm button is buttons[0] and the cancel button is buttons[1]; a notice
// has just the one button that dismisses it.
TEST(JournalPromptLayout, ButtonsAndTheLetter) {
  FakePlatform p;
  JournalPrompt notice(p, "无法检查更新", "原因", std::nullopt, std::nullopt, false, std::nullopt);
  ASSERT_EQ(notice.layout().buttons.size(), 1u);
  EXPECT_EQ(notice.layout().buttons[0].title, "知道了");
  JournalPrompt short_title(p, "t", "m", "好", std::nullopt, false, std::nullopt);
  EXPECT_EQ(short_title.layout().buttons[0].frame.width, 68) << "a short title still gives 68";
  EXPECT_EQ(short_title.layout().buttons[1].title, "取消");
  EXPECT_TRUE(notice.layout().landscape);

  auto s = live_fixtures::dto(live_fixtures::row("claude:35ba615b-b770-44aa-a2d0-c0e7ebd15b14"));
  auto letter = JournalPrompt::delivery(p, s, "下次工具完成后提醒", "先看错误日志");
  const auto& L = letter->layout();
  EXPECT_EQ(L.width, 412);
  EXPECT_FALSE(L.landscape);
  ASSERT_TRUE(L.note);
  EXPECT_EQ(L.note->x, 18);
  EXPECT_EQ(L.buttons[0].title, "下次工具完成后提醒");
  // 68 is a minimum and not a fixed width, so a longer title has to widen the button past it.
  EXPECT_GT(L.buttons[0].frame.width, 68);
  EXPECT_EQ(letter->title(), "Claude Code · invoice-tool");
  // The second line ends with the last eight characters of the session id: "...c0e7ebd15b14" is
  // shown as "ebd15b14". The whole recipient text is repeated as the window's tooltip.
  EXPECT_EQ(letter->recipient(), "Claude Code · invoice-tool\ninvoice-tool · 会话 ebd15b14");
  // The prompt hands out the platform's window type. The downcast holds because the window was
  // created by a FakePlatform.
  auto& w = static_cast<FakeWindow&>(letter->window());
  EXPECT_EQ(w.tooltip, *letter->recipient());
  const auto texts = dh::texts(w, p);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "可能消耗额度"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Quillmere"), 0) << "no app label in a letter";
}

// The letter's envelope and the plain heading's landscape, as painted.
TEST(JournalPromptHeading, EnvelopeAndLandscape) {
  FakePlatform p;
  // Counts the filled rectangles of one colour among the recorded drawing commands. The colour
  // with its opacity is the end of each line, so a suffix match is enough and position and size
  // don't matter.
  auto count_rects = [&](JournalPrompt& d, const std::string& colour) {
    const auto lines = dh::drawn(static_cast<FakeWindow&>(d.window()), p);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with("rect ") && l.ends_with(colour);
    });
  };
  auto s = live_fixtures::dto(live_fixtures::row("claude:1"));
  auto letter = JournalPrompt::delivery(p, s, "立即发送", "x");
  // 16 × 12 pixels, the four corners empty; row 5 holds the seal.
  EXPECT_EQ(count_rects(*letter, "#824723@1"), 66);
  EXPECT_EQ(count_rects(*letter, "#B53E26@1"), 9);
  EXPECT_EQ(count_rects(*letter, "#FF9361@1"), 1);
  const double h = letter->layout().height;
  const auto lines = dh::drawn(static_cast<FakeWindow&>(letter->window()), p);
  // Row 0, column 1 at (21.5, 25) from the heading's bottom-left, y-up.
  const double heading_y = letter->layout().heading.y;
  char want[64];
  // The recorded drawing measures y downwards from the window's top, the layout upwards from its
  // bottom. The pixel's top edge is therefore the height, less its bottom edge, less its own 1.5:
  // with h 300 and heading_y 200 that is 300 - 225 - 1.5 = 73.5. The line is compared as a whole
  // string, so the number format has to match as well.
  std::snprintf(want, sizeof want, "rect 21.5,%g 1.5x1.5 #824723@1", h - (heading_y + 25) - 1.5);
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(want)), lines.end()) << want;
  JournalPrompt wide(p, "t", "m", std::nullopt, std::nullopt, false, std::nullopt);
  EXPECT_EQ(count_rects(wide, "#B1C97A@1"), 5);
  EXPECT_EQ(count_rects(wide, "#679643@1"), 3);
  EXPECT_EQ(count_rects(wide, "#E99020@1"), 2);
  // By the 30 margin a 440 screen gives a dialog 410 wide, which is under the 420 limit for the
  // landscape.
  screen(p, 440, 800);
  JournalPrompt narrow(p, "t", "m", std::nullopt, std::nullopt, false, std::nullopt);
  EXPECT_EQ(count_rects(narrow, "#B1C97A@1"), 0) << "no landscape in a heading of 420 or less";
}

// Return declines too, so a key pressed by habit or meant for another window can't approve
// anything; approval takes a click on the confirm button.
TEST(JournalPromptKeys, ReturnAndEscapeDeclineOnlyTheConfirmButtonApproves) {
  struct Case {
    std::string name;
    std::function<void(FakeWindow&, FakePlatform&)> user;
    bool approved;
  } cases[] = {
      {"Return", [](FakeWindow& w, FakePlatform&) { dh::key(w, "Return"); }, false},
      {"keypad Enter", [](FakeWindow& w, FakePlatform&) { dh::key(w, "KP_Enter"); }, false},
      {"Escape", [](FakeWindow& w, FakePlatform&) { dh::key(w, "Escape"); }, false},
      {"window closed", [](FakeWindow& w, FakePlatform&) { w.request_close(); }, false},
      {"cancel clicked", [](FakeWindow& w, FakePlatform& p) { dh::click(w, p, "取消"); }, false},
      {"confirm clicked", [](FakeWindow& w, FakePlatform& p) { dh::click(w, p, "仅这次检查"); }, true},
  };
  for (const auto& c : cases) {
    FakePlatform p;
    // confirm() blocks until the dialog ends, and the fake plays the user by calling this script
    // from inside that modal run. It has to be set before confirm() is called.
    p.modal_script = [&](FakeWindow& w) { c.user(w, p); };
    EXPECT_EQ(JournalPrompt::confirm(p, "允许这次联网检查更新吗？", "消息", "仅这次检查", std::nullopt, false), c.approved)
        << c.name;
  }
}

// A quit while dialogs are open ends every one of them, innermost first,
// with its cancel answer, and then the main loop; a dialog asked for after
// it is never shown.
TEST(JournalPromptQuit, EndsEveryOpenDialogThenTheMainLoop) {
  FakePlatform p;
  std::vector<std::string> runs;
  // Starts as true, so the false expected below can only come from the inner confirm() having
  // returned its cancel answer.
  bool inner = true;
  // The script is re-entered. Its first run, for the outer dialog, opens the inner one and waits
  // in it; the second run, for the inner dialog, quits. A third run would mean that a dialog
  // survived the quit, and Escape then lets the test fail on the counts below instead of hanging.
  p.modal_script = [&](FakeWindow& w) {
    runs.push_back(w.opts.title);
    if (w.opts.title == "外层") inner = JournalPrompt::confirm(p, "内层", "消息", "确认", std::nullopt, false);
    else if (runs.size() == 2) p.quit();
    else dh::key(w, "Escape");  // the user gives up on a dialog still open
  };
  const bool outer = JournalPrompt::confirm(p, "外层", "消息", "确认", std::nullopt, false);
  EXPECT_FALSE(outer);
  EXPECT_FALSE(inner);
  EXPECT_EQ(runs, (std::vector<std::string>{"外层", "内层"}));
  EXPECT_TRUE(p.main_loop_ended);
  const auto end_of = [&](const std::string& c) { return std::count(p.calls.begin(), p.calls.end(), c); };
  EXPECT_EQ(end_of("modal_end 0"), 2) << "both ended with their cancel answer";
  // The quit state lasts: a later confirm() returns the cancel answer without running the script,
  // so runs stays at 2.
  EXPECT_FALSE(JournalPrompt::confirm(p, "之后", "消息", "确认", std::nullopt, false));
  EXPECT_EQ(runs.size(), 2u) << "a dialog asked for while quitting is not run";
  EXPECT_EQ(p.modal_window(), nullptr);
}

// ---- the bridge through the app --------------------------------------------------

struct Running {
  // Declared before the app, which is built on it, so that it is destroyed after the app.
  FakePlatform p;
  std::unique_ptr<DesktopApp> app;
  std::vector<std::string> user;  // what the user did in dialogs
  // Looked up each time a dialog runs, so a test can set, replace or clear it at any point after
  // construction, even from inside a dialog.
  std::function<void(FakeWindow&)> in_dialog;
  Running() {
    // The order matters. The engine's path has to be known before start() launches it, and start()
    // has to have created the process before that process can print its address. The newline
    // completes the address line, after which the first poll waits for quiet() or snapshot() to
    // answer it.
    p.executables[kEngine] = 1;
    app = std::make_unique<DesktopApp>(p, AppOptions{});
    app->start();
    p.process->out(kBase + "\n");
    p.modal_script = [this](FakeWindow& w) {
      user.push_back(w.opts.title);
      if (in_dialog) in_dialog(w);
    };
  }
  // The first poll's answer: nothing live.
  void quiet() { p.respond(HttpResponse{200, live_fixtures::snapshot(Json::array(), p.now_ms()).dump()}); }
  // One working Claude session that takes "hook" deliveries.
  Json row(int64_t turn = 2000) const {
    Json r = live_fixtures::row("claude:35ba615b-b770-44aa-a2d0-c0e7ebd15b14");
    r["delivery"] = Json::array({"hook"});
    r["turn_started_ms"] = turn;
    // Taken from the fake clock, so a row built after an advance() is still one second old.
    r["updated_at_ms"] = p.now_ms() - 1000;
    return r;
  }
  void snapshot(Json rows) {
    Json snap = live_fixtures::snapshot(std::move(rows), p.now_ms());
    // Set by hand to agree with the single working row the tests pass in.
    snap["working_count"] = 1;
    p.respond(HttpResponse{200, snap.dump()});
  }
  // The result has two layers: an empty optional means that no answer came, and an unexpected
  // value is an error sent to the page. A refused or cancelled delivery is neither of these but an
  // ordinary string such as "rejected". The dialog runs inside post(), so the answer is there when
  // this returns. The default turn matches the one in row().
  std::optional<std::expected<Json, std::string>> deliver(const std::string& mode = "hook", int64_t turn = 2000) {
    return p.view->post("workshop",
                        {{"cmd", "deliver"}, {"session_id", "claude:35ba615b-b770-44aa-a2d0-c0e7ebd15b14"},
                         {"turn_started_ms", turn}, {"mode", mode}, {"text", "先看错误日志"}},
                        kBase);
  }
};

bool is_request_id(const Json& j) {
  // The text form of a random (version 4) UUID: 36 characters with the version digit at index 14,
  // just after the second hyphen. The plain answers "cancelled" and "rejected" fail on length
  // alone.
  return j.is_string() && j.get<std::string>().size() == 36 && j.get<std::string>()[14] == '4';
}

TEST(WorkshopBridgeMain, AConfirmedDeliveryWritesOneLine) {
  Running r;
  r.snapshot(Json::array({r.row()}));
  r.in_dialog = [&](FakeWindow& w) {
    const auto t = dh::texts(w, r.p);
    // The letter has to show the very text that will be sent, since that is what the user
    // approves.
    EXPECT_NE(std::find(t.begin(), t.end(), "先看错误日志"), t.end());
    EXPECT_TRUE(dh::click(w, r.p, "下次工具完成后提醒"));
  };
  auto answer = r.deliver();
  ASSERT_TRUE(answer && *answer);
  ASSERT_TRUE(is_request_id(**answer)) << answer->value().dump();
  ASSERT_EQ(r.p.pipe->lines.size(), 1u);
  const Json line = Json::parse(r.p.pipe->lines[0]);
  // The page gets the same id that goes down the pipe, so it can later match the engine's receipt
  // to this delivery.
  EXPECT_EQ(line["request_id"], **answer);
  EXPECT_EQ(line["mode"], "hook");
  // The exact count makes the test fail if a field is added to the command without thought for the
  // engine's side.
  EXPECT_EQ(line.size(), 5u);
  EXPECT_EQ(r.p.pipe->lines[0].back(), '\n');
}

TEST(WorkshopBridgeMain, DeclinedStaleAndChangedDeliveriesWriteNothing) {
  {  // Return in the letter declines.
    Running r;
    r.snapshot(Json::array({r.row()}));
    r.in_dialog = [&](FakeWindow& w) { dh::key(w, "Return"); };
    auto answer = r.deliver();
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, "cancelled");
    EXPECT_TRUE(r.p.pipe->lines.empty());
    // This is asked of the class and not of one bridge, so a flag left set here would carry over
    // into the blocks and tests that follow.
    EXPECT_FALSE(WorkshopBridge::confirming());
  }
  {  // A mode outside the four, and a turn that is not the session's: no dialog.
    Running r;
    r.snapshot(Json::array({r.row()}));
    EXPECT_EQ(**r.deliver("shout"), "rejected");
    // One millisecond off the session's 2000 is enough: the turn has to match exactly.
    EXPECT_EQ(**r.deliver("hook", 1999), "rejected");
    EXPECT_TRUE(r.user.empty());
  }
  {  // The turn ended while the letter was open.
    Running r;
    r.snapshot(Json::array({r.row()}));
    // The delivery names turn 2000, which is valid when the letter opens. The poll answered while
    // it is open moves the session to turn 5000, so the click on confirm comes too late. The
    // session therefore has to be checked again after the dialog, against the newest snapshot.
    r.in_dialog = [&](FakeWindow& w) {
      r.p.advance(std::chrono::milliseconds(1600));  // the next poll
      r.snapshot(Json::array({r.row(5000)}));
      dh::click(w, r.p, "下次工具完成后提醒");
    };
    EXPECT_EQ(**r.deliver(), "rejected");
    EXPECT_TRUE(r.p.pipe->lines.empty());
  }
  {  // A second message while the letter is open meets the gate.
    Running r;
    r.snapshot(Json::array({r.row()}));
    r.in_dialog = [&](FakeWindow& w) {
      // The modal loop still delivers page messages, so a second post() can arrive while the first
      // is waiting. It is refused with an error, and the letter that is already open goes on to
      // its own answer.
      auto inner = r.p.view->post("workshop", {{"cmd", "copy"}, {"text", "x"}}, kBase);
      ASSERT_TRUE(inner && !*inner);
      EXPECT_EQ(inner->error(), "请检查当前窗口");
      dh::key(w, "Escape");
    };
    EXPECT_EQ(**r.deliver(), "cancelled");
  }
}

TEST(WorkshopBridgeMain, AcceptWithoutDialogAndTheEngineGone) {
  Running r;
  // The spaces around the session id are deliberate: the line below must carry them unchanged,
  // since the id is passed on as it came and not trimmed.
  const Json accept = {{"cmd", "accept"}, {"session_id", " claude:1 "}, {"completion_key", std::string(64, 'c')}};
  auto a = r.p.view->post("workshop", accept, kBase);
  ASSERT_TRUE(a && *a);
  EXPECT_TRUE(is_request_id(**a));
  EXPECT_TRUE(r.user.empty()) << "no dialog for an acceptance";
  ASSERT_EQ(r.p.pipe->lines.size(), 1u);
  const Json line = Json::parse(r.p.pipe->lines[0]);
  // Comparing the whole object also proves that no further field is sent.
  EXPECT_EQ(line, (Json{{"kind", "accept"}, {"request_id", **a}, {"session_id", " claude:1 "}, {"completion_key", std::string(64, 'c')}}));
  // Two acceptances, two ids.
  auto b = r.p.view->post("workshop", accept, kBase);
  EXPECT_NE(**a, **b);
  // Once the engine process has exited, the same message gets an error in place of an id.
  r.p.process->exit(0);
  auto gone = r.p.view->post("workshop", accept, kBase);
  ASSERT_TRUE(gone && !*gone);
  EXPECT_EQ(gone->error(), "本地服务未就绪");
}

// ---- the Claude hook flow ------------------------------------------------------

Json preview_body(bool managed) {
  // Only has_managed varies, and it decides between the install and the repair wording. The two
  // hashes use different digits, so an apply that swapped them would be noticed.
  return {{"target", "claude_live_hook"}, {"path", "/home/u/.claude/settings.json"}, {"exists", true},
          {"has_managed", managed}, {"token_estimate", 0}, {"diff", "+ \"hooks\": {…}"}, {"after_preview", ""},
          {"mode", "live"}, {"base_sha", std::string(64, '1')}, {"after_sha", std::string(64, '2')}};
}

TEST(ClaudeHookFlow, PreviewConfirmApply) {
  struct Case {
    std::string name;
    // Removal decides the title first; only without it does managed choose between repairing and
    // installing.
    bool remove, managed;
    std::string title, button;
  } cases[] = {
      {"install", false, false, "开启 Claude 审批提醒", "确认写入"},
      {"repair", false, true, "修复 Claude 审批提醒", "确认写入"},
      {"remove", true, true, "关闭 Claude 审批提醒", "确认移除"},
  };
  for (const auto& c : cases) {
    Running r;
    std::vector<std::string> texts;
    r.in_dialog = [&](FakeWindow& w) {
      texts = dh::texts(w, r.p);
      EXPECT_TRUE(dh::click(w, r.p, c.button)) << c.name;
    };
    // Answers the start-up poll first, so that the preview is the request the next respond()
    // answers.
    r.quiet();
    r.app->request_claude_hook(c.remove, std::nullopt);
    ASSERT_EQ(r.p.requests.back().request.url, kBase + "api/deploy/preview");
    const Json sent = Json::parse(*r.p.requests.back().request.body);
    EXPECT_EQ(sent["mode"], c.remove ? "remove" : "live");
    EXPECT_EQ(sent["scope"], "global");
    // This one call runs the rest of the step: the answer opens the dialog, the script clicks, and
    // the apply request is already sent when respond() returns.
    r.p.respond(HttpResponse{200, preview_body(c.managed).dump()});
    EXPECT_EQ(r.user, std::vector<std::string>{c.title}) << c.name;
    EXPECT_NE(std::find(texts.begin(), texts.end(), "配置改动预览"), texts.end());
    ASSERT_EQ(r.p.requests.back().request.url, kBase + "api/deploy/apply") << c.name;
    const Json apply = Json::parse(*r.p.requests.back().request.body);
    // The apply repeats the hashes from the preview, which ties it to the diff the user saw. If
    // the file has changed since, the engine can refuse, as in the stale apply case below.
    EXPECT_EQ(apply["base_sha"], std::string(64, '1'));
    EXPECT_EQ(apply["after_sha"], std::string(64, '2'));
    r.p.respond(HttpResponse{200, R"({"ok":true,"path":"x","bytes":10})"});
    // The clock hasn't moved, so this poll comes from the successful apply and not from the timer.
    EXPECT_EQ(r.p.requests.back().request.url, kBase + "api/live/sessions") << "one poll at once";
  }
}

TEST(ClaudeHookFlow, FailuresEndInTheNotice) {
  struct Case {
    std::string name;
    // Starts with the preview request pending and plays the engine from there until the flow
    // fails.
    std::function<void(Running&)> answer;
    std::string message;
  } cases[] = {
      {"preview without after_sha",
       [](Running& r) {
         Json b = preview_body(false);
         // Without this hash the apply couldn't be tied to the preview, so the flow stops with the
         // notice and never shows the confirmation.
         b.erase("after_sha");
         r.p.respond(HttpResponse{200, b.dump()});
       },
       "预览不完整，未更改设置。"},
      {"engine unreachable", [](Running& r) { r.p.respond(std::unexpected(std::string("Could not connect"))); }, "Could not connect"},
      {"stale apply", [](Running& r) {
         r.in_dialog = [&r](FakeWindow& w) {
           dh::click(w, r.p, "确认写入");
           // Clearing it sends the next dialog, the failure notice, to the collecting branch of
           // the script. The assignment also destroys the closure that is running, so it has to
           // stay the last statement.
           r.in_dialog = nullptr;
         };
         r.p.respond(HttpResponse{200, preview_body(false).dump()});
         r.p.respond(HttpResponse{409, R"({"error":"预览之后文件或要写入的内容变了，请看过新的预览再写入。"})"});
       },
       "预览之后文件或要写入的内容变了，请看过新的预览再写入。"},
      {"no body", [](Running& r) { r.p.respond(HttpResponse{500, ""}); }, "本机服务没有返回有效结果。"},
  };
  for (const auto& c : cases) {
    Running r;
    r.quiet();
    std::vector<std::string> notices;
    r.app->request_claude_hook(false, std::nullopt);
    auto chained = r.in_dialog;
    // Replaces the fixture's script. A dialog goes to in_dialog while that is set; otherwise it is
    // taken as the notice, its texts are collected and Return dismisses it.
    r.p.modal_script = [&](FakeWindow& w) {
      if (r.in_dialog) {
        r.in_dialog(w);
        return;
      }
      const auto t = dh::texts(w, r.p);
      notices.insert(notices.end(), t.begin(), t.end());
      dh::key(w, "Return");
    };
    c.answer(r);
    EXPECT_NE(std::find(notices.begin(), notices.end(), "无法更新 Claude 审批提醒"), notices.end()) << c.name;
    std::string joined;  // a long message wraps over several lines
    for (const auto& t : notices) joined += t;
    EXPECT_NE(joined.find(c.message), std::string::npos) << c.name;
  }
  // Declining sends no apply.
  Running r;
  r.quiet();
  r.in_dialog = [&](FakeWindow& w) { dh::key(w, "Return"); };
  r.app->request_claude_hook(false, std::nullopt);
  r.p.respond(HttpResponse{200, preview_body(false).dump()});
  // Looks through every request and not just the last, so that a poll sent afterwards can't hide
  // an apply.
  for (const auto& q : r.p.requests) EXPECT_EQ(q.request.url.find("apply"), std::string::npos);
}

// A quit (the signal's handler, or the status menu's 退出 Quillmere) with
// one of the app's dialogs open ends the dialog with its cancel answer, the
// engine and the main loop; the dialog's loop is not entered again.
TEST(QuitDuringADialog, EndsTheDialogTheEngineAndTheApp) {
  // The three dialogs are reached by different routes: straight from a menu action, from
  // background work started by a page message, and from an HTTP answer.
  const struct {
    std::string dialog;
    std::function<void(Running&)> open;
  } dialogs[] = {
      {"允许这次联网检查更新吗？", [](Running& r) { r.p.status_item->action("menuCheckForUpdates"); }},
      {"找不到对应的应用",
       [](Running& r) {
         r.p.view->post("desktop", {{"cmd", "jumpSession"}, {"session_id", "grok:abc"}, {"agent_id", "grok"}}, kBase);
         // The notice comes only after the background part of the jump has run, so without this
         // call no dialog would open.
         r.p.run_background();
       }},
      {"开启 Claude 审批提醒",
       [](Running& r) {
         r.app->request_claude_hook(false, std::nullopt);
         r.p.respond(HttpResponse{200, preview_body(false).dump()});
       }},
  };
  const struct {
    std::string name;
    bool by_signal;
  } quits[] = {{"SIGTERM", true}, {"status menu", false}};
  for (const auto& d : dialogs) {
    for (const auto& q : quits) {
      const std::string name = d.dialog + " / " + q.name;
      Running r;
      r.quiet();
      // The signal's handler, as the program installs it, runs in whatever
      // loop is running when the signal comes.
      auto signal = r.p.start_timer(std::chrono::seconds(1), false, [&r, by = q.by_signal] {
        // The timer is started in both variants, but in the status menu one it does nothing, so
        // there the quit comes from the menu alone.
        if (!by) return;
        r.app->will_terminate();
        r.p.quit();
      });
      r.in_dialog = [&r, &q](FakeWindow& w) {
        // A second entry means that the dialog's loop was entered again after the quit. Escape
        // gets out of it, and the check on r.user then reports the failure.
        if (r.user.size() > 1) {
          dh::key(w, "Escape");  // the user gives up on a dialog that stayed open
          return;
        }
        // Two seconds take the fake clock past the one-second timer, so the handler runs inside
        // the dialog's loop, as it would for a signal that arrives then.
        if (q.by_signal) r.p.advance(std::chrono::seconds(2));
        else r.p.status_item->action("menuQuit");
      };
      // Remembered so that the loop at the end looks only at requests made since the dialog was
      // asked for.
      const auto requests = r.p.requests.size();
      d.open(r);
      EXPECT_EQ(r.user, std::vector<std::string>{d.dialog}) << name << ": the dialog ran once";
      // Searched from the back, because what counts is how the last dialog ended; 0 is the cancel
      // answer.
      const auto last_end = std::find_if(r.p.calls.rbegin(), r.p.calls.rend(), [](auto& c) { return c.starts_with("modal_end"); });
      ASSERT_NE(last_end, r.p.calls.rend()) << name;
      EXPECT_EQ(*last_end, "modal_end 0") << name;
      EXPECT_TRUE(r.p.main_loop_ended) << name;
      // Exactly once: the engine must be stopped, and the steps of the shutdown must not stop it
      // twice.
      EXPECT_EQ(std::count(r.p.calls.begin(), r.p.calls.end(), "process.terminate"), 1) << name;
      // A dialog declined by the quit must not lead to another one, such as a failure notice.
      EXPECT_EQ(r.p.modal_titles.size(), 1u) << name << ": nothing follows the declined dialog";
      for (std::size_t i = requests; i < r.p.requests.size(); ++i)
        EXPECT_EQ(r.p.requests[i].request.url.find("apply"), std::string::npos) << name;
    }
  }
}

}  // namespace
