// Workshop ideas: which sessions give a pick, the mood table's scores and
// texts, and the check of an AI-written idea.
#include <core_miner/workshop/ideas.hpp>

#include <gtest/gtest.h>

namespace {

namespace ws = core_miner::workshop;
using core_store::tasks::FarmBoard;
using core_store::tasks::FarmSession;
using core_store::tasks::TaskSettings;

// The defaults describe an uneventful session: smooth, no corrections, nothing delivered. A task
// of nullopt means that the session belongs to no task.
FarmSession session(std::string id, std::optional<std::string> task, std::string goal = "写周报",
                    std::string verdict = "smooth", int64_t corrections = 0, std::string deliverable = "") {
  FarmSession s;
  s.session_id = std::move(id);
  s.task_id = std::move(task);
  s.goal = std::move(goal);
  s.verdict = std::move(verdict);
  s.corrections = corrections;
  s.deliverable = std::move(deliverable);
  s.folder_name = "app";
  return s;
}

TaskSettings settings(std::string task, std::string stage = "", std::string posture = "", std::string energy = "") {
  TaskSettings t;
  t.task_id = std::move(task);
  t.stage = std::move(stage);
  t.posture = std::move(posture);
  t.energy = std::move(energy);
  return t;
}

std::vector<std::string> ids(const std::vector<ws::Pick>& picks) {
  std::vector<std::string> out;
  for (const auto& p : picks) out.push_back(p.session_id);
  return out;
}

TEST(WorkshopCandidates, WhoGetsAPick) {
  FarmBoard board;
  board.tasks = {{"t1", "登录修复", "", ""}, {"t2", "周刊", "", ""}, {"t3", "冷藏", "", ""}, {"t4", "完成", "", ""},
                 {"t5", "", "", ""}};
  // The order within a task matters. The first session speaks for t5, so the good goal of h does
  // not rescue it. For t2 the busy session comes after c, yet still rules c out, so the whole task
  // has to be checked for busy sessions before a pick is made.
  board.sessions = {session("a", "t1"), session("b", "t1"), session("c", "t2"), session("d", "t3"),
                    session("e", "t4"), session("f", std::nullopt, "独立的小事"), session("g", "t5", ""),
                    session("h", "t5"), session("busy", "t2")};
  const std::vector<TaskSettings> set = {settings("t3", "", "", "fridge"), settings("t4", "done")};
  auto picks = ws::candidates(board, set, {"busy"}, ws::Mood::light);
  // t1 once (its first session), t2 not (a busy session), t3 fridge, t4
  // done, t5's first session has an empty title after cleaning so t5 none.
  EXPECT_EQ(ids(picks), (std::vector<std::string>{"a", "f"}));
  EXPECT_EQ(picks[0].title, "登录修复");
  EXPECT_EQ(picks[1].title, "独立的小事");  // no task: the goal
  EXPECT_TRUE(ws::candidates({}, {}, {}, ws::Mood::explore).empty());
}

TEST(WorkshopCandidates, MoodTable) {
  // Runs a single session through the given mood, so ordering plays no part and only the idea's
  // text is tested. The board lists no tasks, yet a session naming one still gives a pick, and
  // settings are matched by task id alone. If no pick comes back, an empty one is returned so that
  // the test fails without reading past the end.
  auto one = [](ws::Mood mood, FarmSession s, std::vector<TaskSettings> set = {}) {
    FarmBoard board;
    board.sessions = {std::move(s)};
    auto picks = ws::candidates(board, set, {}, mood);
    EXPECT_EQ(picks.size(), 1u);
    return picks.empty() ? ws::Pick{} : picks[0];
  };
  EXPECT_EQ(one(ws::Mood::light, session("a", std::nullopt, "Fix the UI spacing")).idea["action"], "挑一个界面细节");
  // This goal has nothing to do with an interface, but "build" contains the letters "ui", and it
  // gets the same action as the goal above.
  EXPECT_EQ(one(ws::Mood::light, session("a", std::nullopt, "build script")).idea["action"], "挑一个界面细节");
  EXPECT_EQ(one(ws::Mood::challenge, session("a", "t", "x"), {settings("t", "", "stuck")}).idea["action"],
            "换个办法破局");
  EXPECT_EQ(one(ws::Mood::challenge, session("a", "t", "x")).idea["action"], "挑战一个前提");
  const auto explore = one(ws::Mood::explore, session("a", std::nullopt, "周报"));
  EXPECT_EQ(explore.idea["prompt"],
            "围绕「周报」，把上次的成果换个使用场景，先做一个小样看值不值得继续。从这件事延伸一个大胆的新用法。"
            "用合成数据做一个可丢弃的小样，说明验证哪个想法，不碰正式环境。");

  // Scores order the picks; equal scores keep board order.
  FarmBoard board;
  board.sessions = {session("plain", "t0"), session("failed", "t1", "x", "failed"), session("finishing", "t2"),
                    session("evidence", "t3", "x", "smooth", 0, "交付了 v2"), session("plain2", "t4")};
  const std::vector<TaskSettings> set = {settings("t2", "finishing", "building")};
  // finishing and evidence rise in this mood. plain, failed and plain2 tie and stay in board
  // order, so a failed verdict neither helps nor hurts here.
  EXPECT_EQ(ids(ws::candidates(board, set, {}, ws::Mood::polish)),
            (std::vector<std::string>{"finishing", "evidence", "plain", "failed", "plain2"}));
  // In the light mood the failed session drops to the end, and the other four keep their board
  // order.
  EXPECT_EQ(ids(ws::candidates(board, set, {}, ws::Mood::light)),
            (std::vector<std::string>{"plain", "finishing", "evidence", "plain2", "failed"}));
  // plain now has two corrections and also stands first on the board, so it would win a tie.
  // failed still leads, which means its score is strictly higher.
  board.sessions[0].corrections = 2;
  EXPECT_EQ(ids(ws::candidates(board, set, {}, ws::Mood::challenge)).front(), "failed");
}

TEST(WorkshopIdea, ParseAndClean) {
  // The unknown key "note" is ignored and left out of the result, which holds exactly three keys.
  auto idea = ws::parse_idea("好的：{\"action\":\"" + std::string(60, 'a') +
                             "\",\"why\":\"because ops@example.com\",\"prompt\":\"do  it\",\"note\":1} 完");
  ASSERT_TRUE(idea) << idea.error();
  // The limit of 20 characters includes the ellipsis: 60 letters become 19 plus the mark.
  EXPECT_EQ((*idea)["action"], std::string(19, 'a') + "…");
  EXPECT_EQ((*idea)["why"], "because <EMAIL>");
  EXPECT_EQ((*idea)["prompt"], "do it");
  EXPECT_EQ(idea->size(), 3u);
  // A value that is not text, a blank text, a missing key, no JSON at all and an array instead of
  // an object all give the same error, so a caller cannot tell them apart.
  for (const char* bad : {R"({"action":"a","why":3,"prompt":"p"})", R"({"action":"a","why":"w","prompt":"   "})",
                          R"({"action":"a","why":"w"})", "no json", R"(["a","w","p"])"}) {
    auto r = ws::parse_idea(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), ws::kIdeaIncomplete);
  }
}

}  // namespace
