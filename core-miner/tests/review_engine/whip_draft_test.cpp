// Whip-cue drafting: the levels, the drafting prompt, the cleaning of an
// answer, the local templates, and the draft through a fake provider and
// offline.
#include <core_miner/review_engine/whip.hpp>
#include <core_model/unicode.hpp>

#include <gtest/gtest.h>

#include "fieldguide_fixture.hpp"

namespace {

namespace re = core_miner::review_engine;
using core_miner::provider::ProviderKind;

// Keeps empty lines, including one after a trailing newline, and gives one empty line for empty
// text. The prompt tests address lines by index and would shift if blanks were dropped.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '\n') out.emplace_back();
    else out.back() += c;
  }
  return out;
}

// Levels outside 1 to 3 are pulled to the nearest end, and the label lookup does the same: 0 reads
// as level 1 and 7 as level 3.
TEST(WhipLevels, ClampedLabelsAndBarks) {
  EXPECT_EQ(re::clamp_intensity(0), 1);
  EXPECT_EQ(re::clamp_intensity(2), 2);
  EXPECT_EQ(re::clamp_intensity(7), 3);
  EXPECT_EQ(re::intensity_label(0), "轻抽提醒");
  EXPECT_EQ(re::intensity_label(7), "满力重鞭");
  EXPECT_EQ(re::default_shiba_bark(2), "汪！别绕圈快交付");
  // Offline mode and no choice at all both resolve to no provider, which is what sends a draft to
  // the local templates.
  EXPECT_FALSE(re::resolve_provider(ProviderKind::OfflineHeuristic));
  EXPECT_FALSE(re::resolve_provider(std::nullopt));
  EXPECT_EQ(re::resolve_provider(ProviderKind::CodexCli), ProviderKind::CodexCli);
  EXPECT_EQ(re::provider_snake_name(ProviderKind::GeminiCli), "gemini_cli");
  EXPECT_EQ(re::whip_json_schema().dump(),
            R"({"additionalProperties":false,"properties":{"prompt":{"type":"string"},"shiba_bark":{"type":"string"}},)"
            R"("required":["prompt","shiba_bark"],"type":"object"})");
}

TEST(WhipLevels, ModelLabels) {
  qm_test::EnvGuard env;
  // Cleared first so that settings on the machine running the tests cannot change the default
  // labels.
  for (const char* v : {"DOVOR_IRIVAR_UVUVI", "ZOVAD_IVEVAVAZE_VUZAV", "VEDOD_UROZUZ_EVOVO"}) env.unset(v);
  EXPECT_EQ(re::whip_model_label(ProviderKind::OpenAiApi), "OpenAI API");
  // The value is trimmed before use. It changes the label of one provider only; the Anthropic
  // label below keeps its default.
  env.set("DOVOR_IRIVAR_UVUVI", "  gpt-x  ");
  EXPECT_EQ(re::whip_model_label(ProviderKind::OpenAiApi), "gpt-x");
  EXPECT_EQ(re::whip_model_label(ProviderKind::AnthropicApi), "Anthropic API");
  EXPECT_EQ(re::whip_model_label(ProviderKind::ClaudeCli), "Claude CLI");
  EXPECT_EQ(re::whip_model_label(ProviderKind::OfflineHeuristic), "本地模板兜底");
  EXPECT_EQ(re::whip_model_label(ProviderKind::AntigravityCli), "Antigravity CLI 默认模型");
}

// The topic has outer spaces and an address in it, so each test that uses this request also checks
// trimming and redaction.
re::WhipDraftRequest request() {
  re::WhipDraftRequest r;
  r.session_id = "s1";
  r.topic = "  修复 ops@example.com 的登录  ";
  r.agent_id = "codex";
  r.intensity = 2;
  return r;
}

// Fills every list past its limit, then checks the prompt line by line, so both the fixed layout
// and the limit of each section are pinned.
TEST(WhipPrompt, ContextDialogueAndRules) {
  auto r = request();
  r.status = "working";
  r.summary = "在改 /home/alice/app/login.ts";
  // Six paths, of which the first five are considered. "dir/" has no file name and drops out,
  // which leaves four names, and "sixth.ts" does not move up to replace it.
  r.edited_files = {"a/b/App.vue", "dir/", "x.ts", "y.ts", "z.ts", "sixth.ts"};
  r.recent_actions = {"读文件", "  ", "改样式", "跑测试", "第五个"};
  r.context = "别动接口";
  // Each dialogue text is cut to 1600 characters; the eighth of these would
  // pass 12000 in all, so it and everything after it stay out.
  r.transcript_lines = {"第一句 data:image/png;base64,iVBORw0=", ""};
  for (int i = 0; i < 8; ++i) r.transcript_lines.push_back(std::string(2000, 'x'));
  // Short enough to fit in the room that is left, yet it must stay out: the dialogue stops at the
  // first text that does not fit and does not look for smaller ones.
  r.transcript_lines.push_back("放不下的一句话了");
  r.rule_lines = {"规则一", "", "规则三", "规则四"};
  const auto lines = lines_of(re::build_whip_llm_prompt(r));
  // 19 is the size with one line in each section. Four more context lines, seven more dialogue
  // lines and two more rules make 32, so the last index is 31.
  ASSERT_EQ(lines.size(), 19u + 4 + 7 + 2);  // five context lines, eight dialogue lines, three rule lines
  EXPECT_EQ(lines[5], "- Lv.2 狠抽提速：语气明显不耐烦、利落催进度，直接点名刚才绕圈、卡壳或没按要求干的具体问题，要求立刻停止磨蹭并交出可验证结果，2-3 句。");
  EXPECT_TRUE(lines[9].ends_with("严禁使用任何 emoji）。"));
  EXPECT_EQ(lines[11], "[会话上下文]");
  EXPECT_EQ(lines[12], "任务：修复 <EMAIL> 的登录 | Agent：codex");
  // The summary follows the status in brackets, and its local path is replaced just like the
  // address in the topic.
  EXPECT_EQ(lines[13], "当前状态：working（在改 <LOCAL_PATH>）");
  EXPECT_EQ(lines[14], "近期改动文件：App.vue、x.ts、y.ts、z.ts");
  EXPECT_EQ(lines[15], "最近动作：读文件 -> 改样式 -> 跑测试");
  EXPECT_EQ(lines[16], "用户补充上下文：别动接口");
  EXPECT_EQ(lines[18], "[最近几轮记录]");
  EXPECT_EQ(lines[19], "- 第一句 [base64数据已省略]");
  for (int i = 20; i <= 26; ++i) EXPECT_EQ(lines[i], "- " + std::string(1599, 'x') + "…") << i;
  EXPECT_EQ(lines[28], "[用户已确认的相关经验规则]");
  EXPECT_EQ(lines[29], "- 规则一");
  // An empty rule keeps its place as a bare dash and uses up one of the three slots, whereas the
  // empty dialogue text above left no line.
  EXPECT_EQ(lines[30], "- ");
  EXPECT_EQ(lines[31], "- 规则三");
}

// A nearly empty request must still give a complete prompt: placeholders stand in for the topic,
// the agent, the dialogue and the rules, and level 0 is written as level 1.
TEST(WhipPrompt, DefaultsAndTheRegenerateLine) {
  re::WhipDraftRequest r;
  r.topic = "   ";
  r.status = "idle";
  r.regenerate = true;
  r.intensity = 0;
  const auto lines = lines_of(re::build_whip_llm_prompt(r));
  EXPECT_EQ(lines[5], "- Lv.1 轻抽提醒：语气直接克制但不客气，精准点出当前遗漏的检查项、偏离点或验收条件，给 1-3 句可直接发送的中文指令。");
  // This extra line sits among the rules, so everything after it moves down by one: the task line
  // is at 13 here and at 12 in the test above.
  EXPECT_EQ(lines[10], "- 用户刚点了「换一句」：请换一个明显不同的切入角度和措辞重写，避免套用常见开场句。");
  EXPECT_EQ(lines[13], "任务：当前任务 | Agent：coding-agent");
  EXPECT_EQ(lines[14], "当前状态：idle");
  EXPECT_EQ(lines[17], "（暂无入库对话片段，请结合上方会话上下文和状态起草）");
  EXPECT_EQ(lines[20], "（无额外关联记忆规则）");
  // Five edited paths that give no name: no line, the sixth never looked at.
  r.regenerate = false;
  r.edited_files = {"a/", "b/", "c/", "d/", "e/", "f.ts"};
  EXPECT_EQ(re::build_whip_llm_prompt(r).find("近期改动文件"), std::string::npos);
}

// A model's answer may carry chatter around the JSON, a lead-in, quotation marks or emoji.
// Cleaning has to happen before the length is judged, or an answer made only of decoration would
// pass.
TEST(WhipAnswer, CleaningAndRefusals) {
  const auto ok = re::parse_whip_llm_response(
      R"(好的 {"prompt":" 建议回复：“先跑测试再说 ops@example.com”","shiba_bark":"","extra":1} 完)", 2);
  // One answer covers several steps: the object is found between other words, the unknown key is
  // ignored, the lead-in and quotes go, and the address is redacted. The empty bark is replaced by
  // the default for level 2.
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->prompt, "先跑测试再说 <EMAIL>");
  EXPECT_EQ(ok->shiba_bark, "汪！别绕圈快交付");
  // Two different lead-ins stand one after the other, so removing just the first would leave the
  // second in the prompt. The missing bark does not cause a refusal.
  const auto lead_ins = re::parse_whip_llm_response(R"({"prompt":"你可以这样发: 建议发送：「马上停下来看日志」"})", 1);
  ASSERT_TRUE(lead_ins);
  EXPECT_EQ(lead_ins->prompt, "马上停下来看日志");
  const auto quoted = re::parse_whip_llm_response(R"({"prompt":"\"立刻交付结果\"","shiba_bark":"汪🐶汪汪汪汪汪汪汪汪汪汪汪汪汪汪汪汪汪汪"})", 3);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->prompt, "立刻交付结果");
  // The emoji is removed first, then the bark is cut to 16 characters: fifteen and the ellipsis.
  EXPECT_EQ(quoted->shiba_bark, "汪汪汪汪汪汪汪汪汪汪汪汪汪汪汪…");
  EXPECT_EQ(core_model::unicode::char_count(quoted->shiba_bark), 16u);
  std::string long_prompt;
  for (int i = 0; i < 400; ++i) long_prompt += "快";
  const auto clamped = re::parse_whip_llm_response(R"({"prompt":")" + long_prompt + R"("})", 1);
  ASSERT_TRUE(clamped);
  // An overlong prompt is shortened to 360 characters and kept, while one that is too short is
  // refused, as the next check shows.
  EXPECT_EQ(core_model::unicode::char_count(clamped->prompt), 360u);
  EXPECT_FALSE(re::parse_whip_llm_response(R"({"prompt":"快点"})", 1));
  // Five characters long as sent, but nothing remains once the emoji are gone.
  EXPECT_FALSE(re::parse_whip_llm_response(R"({"prompt":"🔥🔥🔥🔥🔥"})", 1));
  EXPECT_FALSE(re::parse_whip_llm_response("no json here", 1));
  // A repeated key is refused outright instead of letting one of the two values win.
  EXPECT_FALSE(re::parse_whip_llm_response(R"({"prompt":"立刻交付结果","prompt":"again"})", 1));
  EXPECT_FALSE(re::parse_whip_llm_response(R"({"prompt":5})", 1));
}

// The exact sentences are pinned for different topics and levels. They also show what fills the
// focus: the user's context if given, else the name of an edited file, else the topic, which then
// appears twice in the sentence.
TEST(WhipLocal, TemplatesByBiomeAndLevel) {
  struct Case {
    std::optional<std::string> topic, context, summary;
    std::vector<std::string> files;
    uint8_t level;
    std::string want;
  };
  // "dir/" has no file name, so that case falls back to the topic. In the deployment case the
  // context wins over App.vue, which is not mentioned at all. The last case asks for level 0 and
  // gets the level 1 sentence.
  const std::vector<Case> cases = {
      {"排查登录报错", std::nullopt, "卡在鉴权", {}, 1,
       "推进「排查登录报错」（当前卡在「卡在鉴权」）前请先对齐一步：围绕「排查登录报错」，列出最小复现结论与验收命令，确认根因后再做最小修改。"},
      {"排查登录报错", std::nullopt, std::nullopt, {"dir/"}, 2,
       "别再原地空转读文件了！立刻围绕「排查登录报错」，先给出明确根因判断并执行最小改动，跑通真实测试命令后再把结果贴出来。"},
      {"排查登录报错", std::nullopt, std::nullopt, {}, 3,
       "停手！别在同一错误假设里反复打补丁空转了！针对「排查登录报错」围绕「排查登录报错」：立刻停止盲改，先验证根因前提、落盘最小修复并亲眼跑通真实构建与测试——没过测试不许喊完工，现在执行！"},
      {"调整 css", std::nullopt, "卡住", {"a/b/App.vue"}, 1,
       "先核对一下「调整 css」的收口细节：聚焦 `App.vue` 的改动，全仓检索确认无残留样式冲突，并顺手验收桌面端与 960px 窄屏效果再汇报。"},
      {"调整 css", std::nullopt, std::nullopt, {}, 3,
       "停！别再交未核验的半成品界面了！立刻围绕「调整 css」：全仓扫干净残留样式，桌面与窄屏亲自验收到底部按钮完整可见——未达标不许报完成，现在直接重改交终版！"},
      {"部署脚本", "只动 staging", std::nullopt, {"a/b/App.vue"}, 2,
       "别再新建临时目录绕弯了！立刻围绕「只动 staging」，先核查当前状态并复用固定路径跑一次验证，把实际命令输出贴出来再汇报。"},
      {"写稿", std::nullopt, std::nullopt, {}, 3,
       "停！别再交这种空洞套话废稿了！把「写稿」里凑字数的官话全删干净，围绕「写稿」逐句说人话且每条结论挂真实出处——不达标别报完成，现在立刻重写终版！"},
      {std::nullopt, std::nullopt, std::nullopt, {}, 0,  // no keyword at hour 14: the meadow
       "先核对一下「当前任务」的收口细节：围绕「当前任务」，全仓检索确认无残留样式冲突，并顺手验收桌面端与 960px 窄屏效果再汇报。"},
  };
  for (const auto& c : cases) {
    re::WhipDraftRequest r;
    r.topic = c.topic;
    r.context = c.context;
    r.summary = c.summary;
    r.edited_files = c.files;
    r.intensity = c.level;
    EXPECT_EQ(re::generate_whip_draft(r), c.want) << c.topic.value_or("(none)") << " " << int(c.level);
  }
  // Text with braces is copied, never read as a pattern.
  re::WhipDraftRequest braces;
  braces.topic = "修 bug {} 和 {0} {:x}";
  braces.intensity = 2;
  EXPECT_EQ(re::generate_whip_draft(braces),
            "别再原地空转读文件了！立刻围绕「修 bug {} 和 {0} {:x}」，先给出明确根因判断并执行最小改动，跑通真实测试命令后再把结果贴出来。");
}

// The fallback reply wraps the local template with the details a caller shows: the source, the
// provider, the label and the reason that was passed in.
TEST(WhipLocal, FallbackReplyAndRegenerateSentences) {
  auto r = request();
  r.intensity = 9;
  const auto reply = re::fallback_whip_draft(r, "因为");
  EXPECT_EQ(reply.source, "fallback");
  EXPECT_EQ(reply.provider, "offline_heuristic");
  EXPECT_EQ(reply.model_label, "本地模板兜底");
  EXPECT_EQ(reply.fallback_reason, std::optional<std::string>("因为"));
  // Level 9 is clamped before the bark is chosen, so this is the bark of level 3.
  EXPECT_EQ(reply.shiba_bark, "汪！满力重鞭伺候");
  EXPECT_EQ(reply.prompt, re::generate_whip_draft(r));
  r.regenerate = true;
  // Asking for another version must give a different sentence for the same request, again with the
  // topic trimmed and redacted.
  EXPECT_EQ(re::fallback_whip_draft(r, "").prompt,
            "立刻停手复盘「修复 <EMAIL> 的登录」！不许再敷衍交半成品：把遗漏项逐条补齐、跑通真实校验、贴出实证结果，少一步都别报完成！");
}

// Walks through the ways a draft can end: no provider, a good answer, an unusable answer, a failed
// call and a passed deadline. Each case but the good answer gives its own reason, so a caller can
// tell them apart.
TEST(WhipDraft, ThroughTheFakeProviderAndOffline) {
  qm_test::FieldGuideBench bench;
  const auto ctx = bench.context();
  const auto r = request();

  const auto offline = re::generate_whip_llm_draft(ctx, r, ProviderKind::OfflineHeuristic);
  EXPECT_EQ(offline.fallback_reason, std::optional<std::string>("当前使用离线模式，已切本地模板起草"));
  EXPECT_EQ(re::generate_whip_llm_draft(ctx, r, std::nullopt).fallback_reason,
            std::optional<std::string>("还没选 AI，先用本地模板起草"));
  // Both drafts above must have come from the templates alone, without any prompt reaching the
  // provider.
  EXPECT_TRUE(bench.prompts().empty());

  bench.env.set("FAKE_WHIP_ANSWER", R"({"prompt":"建议回复：先把失败的测试贴出来，再改代码。","shiba_bark":"汪！快贴日志"})");
  const auto llm = re::generate_whip_llm_draft(ctx, r, ProviderKind::ClaudeCli);
  EXPECT_EQ(llm.source, "llm") << llm.fallback_reason.value_or("");
  EXPECT_EQ(llm.prompt, "先把失败的测试贴出来，再改代码。");
  EXPECT_EQ(llm.shiba_bark, "汪！快贴日志");
  EXPECT_EQ(llm.provider, "claude_cli");
  EXPECT_EQ(llm.model_label, "Claude CLI");
  EXPECT_FALSE(llm.fallback_reason);
  const auto prompts = bench.prompts();
  // Exactly one call for one draft. The recorded prompt also shows that the address was replaced
  // before the text left for the provider.
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("任务：修复 <EMAIL> 的登录 | Agent：codex"), std::string::npos);
  EXPECT_EQ(prompts[0].find("ops@example.com"), std::string::npos);

  // Valid JSON, but the prompt is too short to accept. The call itself succeeded, so the reason
  // speaks of the format and not of a failure.
  bench.env.set("FAKE_WHIP_ANSWER", R"({"prompt":"快"})");
  EXPECT_EQ(re::generate_whip_llm_draft(ctx, r, ProviderKind::ClaudeCli).fallback_reason,
            std::optional<std::string>("大模型返回格式异常，已切本地模板兜底"));
  // The unusable answer is still set, yet the reason is now the failed call, with its detail in
  // brackets.
  bench.env.set("FAKE_FAIL", "1");
  const auto failed = re::generate_whip_llm_draft(ctx, r, ProviderKind::ClaudeCli);
  ASSERT_TRUE(failed.fallback_reason);
  EXPECT_TRUE(failed.fallback_reason->starts_with("大模型调用失败，已切本地模板兜底（")) << *failed.fallback_reason;
  // After a failed call the user still gets a usable prompt, the same one the local template gives
  // for this request.
  EXPECT_EQ(failed.prompt, re::generate_whip_draft(r));

  // A caller that already gave up gets the time-out note without a call.
  auto gone = bench.context();
  // One second in the past, so no time is left when the draft begins. FAKE_FAIL is still set, but
  // the time-out is the reason reported.
  gone.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(re::generate_whip_llm_draft(gone, r, ProviderKind::ClaudeCli).fallback_reason,
            std::optional<std::string>("大模型响应超时，已切本地兜底"));
}

}  // namespace
