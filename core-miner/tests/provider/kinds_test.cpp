#include <core_miner/provider/kinds.hpp>
#include <core_miner/provider/paths.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {
using namespace core_miner::provider;

TEST(ProviderKindParse, AliasesAndAsymmetries) {
  const std::vector<std::pair<std::string, std::optional<ProviderKind>>> cases = {
      {"  CODEX  ", ProviderKind::CodexCli},
      {"Codex_CLI", ProviderKind::CodexCli},
      {"ＣＯＤＥＸ", std::nullopt},
      {"open-ai-api", std::nullopt},
      {"openai-api", std::nullopt},
      {"openai", ProviderKind::OpenAiApi},
      {"gemini", ProviderKind::GeminiCli},
      {"gemini_api", ProviderKind::GeminiApi},
      {"gemini-api", ProviderKind::GeminiApi},
      {"agy", ProviderKind::AntigravityCli},
      {"offline", ProviderKind::OfflineHeuristic},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_provider_kind(text), want) << text;
  for (auto kind : kAllProviderKinds) EXPECT_EQ(from_json_name(json_name(kind)), kind);
  EXPECT_EQ(from_json_name("codex"), std::nullopt);
}

TEST(ProviderError, DisplayTexts) {
  EXPECT_EQ(ProviderError::timeout("gemini").message(), "gemini 调用超时，请检查登录与网络。");
  EXPECT_EQ(ProviderError::http("boom").message(), "HTTP provider failed: boom");
  EXPECT_EQ(ProviderError::cli("x").message(), "x");
}

TEST(DetectProviders, NothingInstalledOnlyOffline) {
  qm_test::TempDir home;
  qm_test::EnvGuard env;
  qm_test::clean_provider_env(env, home.path());
  env.set("PATH", home / "empty-bin");
  paths::set_shell_vars({});
  // Keep the system folders from offering a real tool.
  const auto list = detect_providers();
  ASSERT_EQ(list.size(), 8u);
  const std::vector<ProviderKind> order = {ProviderKind::CodexCli,  ProviderKind::AntigravityCli,
                                           ProviderKind::GeminiCli, ProviderKind::ClaudeCli,
                                           ProviderKind::OpenAiApi, ProviderKind::AnthropicApi,
                                           ProviderKind::GeminiApi, ProviderKind::OfflineHeuristic};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(list[i].kind, order[i]);
  const char* names[] = {"codex", "agy", "gemini", "claude"};
  for (int i = 0; i < 4; ++i) {
    if (list[i].available) continue;  // a tool installed in a system folder of this machine
    EXPECT_EQ(list[i].detail, std::string("未检测到 ") + names[i]);
    EXPECT_FALSE(list[i].binary_path);
  }
  EXPECT_FALSE(list[4].available);
  EXPECT_EQ(list[4].detail, "设置 OPENAI_API_KEY 即可启用");
  EXPECT_TRUE(list[7].available);
  EXPECT_FALSE(to_json(list[7]).contains("binary_path"));
}

TEST(DetectProviders, KeysAndModelsWithoutCopyingTheKey) {
  qm_test::TempDir home;
  qm_test::EnvGuard env;
  qm_test::clean_provider_env(env, home.path());
  env.set("OPENAI_API_KEY", "   ");
  env.set("ANTHROPIC_API_KEY", "sk-ant-secret-value-123");
  env.set("GEMINI_API_KEY", "gm-secret-value-456");
  env.set("VEDOD_UROZUZ_EVOVO", "  gemini-x  ");
  qm_test::write_script(home / "bin/claude", "exit 0\n");
  env.set("PATH", home / "bin");
  const auto list = detect_providers();
  EXPECT_TRUE(list[3].available);
  EXPECT_EQ(list[3].binary_path, home / "bin/claude");
  EXPECT_EQ(list[3].detail, home / "bin/claude");
  EXPECT_FALSE(list[4].available);
  EXPECT_EQ(list[4].detail, "设置 OPENAI_API_KEY 即可启用");
  EXPECT_TRUE(list[5].available);
  EXPECT_EQ(list[5].detail, "claude-haiku-4-5");
  EXPECT_EQ(list[6].detail, "  gemini-x  ");
  for (const auto& info : list) {
    const auto text = to_json(info).dump();
    EXPECT_EQ(text.find("secret-value"), std::string::npos) << text;
  }
}

TEST(FastModels, DefaultsBlanksAndLabels) {
  qm_test::EnvGuard env;
  env.set("DEZIR_EDIDA_ZODI_RAZIV", "   ");
  env.unset("VODOR_UDERA_VIRE_DAVE");
  env.unset("ROVUR_UVUDOZ_AVU_VARA_VOVOR");
  reset_codex_fast_refused_for_tests();
  EXPECT_EQ(codex_fast().first, "gpt-6.2-sol");
  EXPECT_EQ(fast_model_label(ProviderKind::CodexCli), "gpt-6.2-sol · ultrafast");
  EXPECT_EQ(fast_model_label(ProviderKind::GeminiCli), "Gemini CLI 默认模型");
  EXPECT_EQ(fast_model_label(ProviderKind::OpenAiApi), "");
  set_codex_fast_refused();
  EXPECT_EQ(fast_model_label(ProviderKind::CodexCli), "Codex CLI 默认模型");
  reset_codex_fast_refused_for_tests();
}

// Keys in the three variables (OPENAI, ANTHROPIC, GEMINI), a text, the text
// hidden. Keys that occur inside the placeholder are among them, so the table
// runs in a child with an alarm: a search that found its own replacement
// would spin there instead of in the test program.
TEST(HideApiKeys, EveryOccurrenceOnceAndTheSearchEnds) {
  struct Case {
    std::array<const char*, 3> keys;
    std::string text;
    std::string want;
  };
  const std::string R = "<REDACTED_SECRET>";
  const std::vector<Case> cases = {
      {{"REDACTED", "", ""}, "key REDACTED here", "key " + R + " here"},
      {{"SECRET", "", ""}, "SECRET and SECRET", R + " and " + R},
      {{"ACTED", "", ""}, "ACTEDACTED", R + R},
      {{"<REDACTED_SECRET>", "", ""}, R, R},
      {{"", "REDACTED_SECRET>", "<REDACTED"}, "a <REDACTED_SECRET> b", "a " + R + " b"},
      {{"sk-abcd1234", "", ""}, "a sk-abcd1234 b sk-abcd1234", "a " + R + " b " + R},
      {{"abab", "", ""}, "ababab", R},
      {{"abcdef", "defghi", ""}, "xabcdefghiy", "x" + R + "y"},
      {{"key-1234-long", "", "1234"}, "key-1234-long 1234", R + " " + R},
      {{"same-key-value", "same-key-value", ""}, "same-key-value", R},
      {{"  sk-trim-me  ", "", ""}, "x sk-trim-me y", "x " + R + " y"},
      {{"", "   ", "abc"}, "abc   abc", "abc   abc"},
      // Not UTF-8: never a key, and its bytes would split the text's characters.
      {{"\xbd\xef\xbf\xbd", "", ""}, "a \xef\xbf\xbd\xef\xbf\xbd b", "a \xef\xbf\xbd\xef\xbf\xbd b"},
  };
  const auto run_all = [&cases] {
    ::alarm(10);
    constexpr std::array<const char*, 3> kNames = {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY"};
    bool ok = true;
    for (const auto& c : cases) {
      for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (*c.keys[i])
          ::setenv(kNames[i], c.keys[i], 1);
        else
          ::unsetenv(kNames[i]);
      }
      const std::string got = hide_api_keys(c.text);
      if (got != c.want) {
        std::fprintf(stderr, "%s: got %s, want %s\n", c.text.c_str(), got.c_str(), c.want.c_str());
        ok = false;
      }
    }
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run_all(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
