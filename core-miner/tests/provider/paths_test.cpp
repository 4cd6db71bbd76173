#include <core_miner/provider/paths.hpp>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {
using namespace core_miner::provider::paths;

TEST(SearchPath, OrderFilterAndRepeats) {
  qm_test::TempDir home;
  qm_test::EnvGuard env;
  qm_test::clean_provider_env(env, home.path());
  env.set("PATH", "/usr/bin:bin:/usr/bin/:.://bin");
  set_shell_vars({});
  const auto list = search_path();
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[0], "/usr/bin");
  EXPECT_EQ(list[1], "//bin");  // first spelling kept; /bin later is the same folder
  EXPECT_EQ(std::count(list.begin(), list.end(), "/bin"), 0);
  EXPECT_EQ(list[2], home / ".local/bin");
  EXPECT_EQ(list[14], home / ".claude/local");
  const std::vector<std::string> tail(list.end() - 3, list.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin"}));
  EXPECT_EQ(std::count(list.begin(), list.end(), "/usr/bin"), 1);
}

TEST(SearchPath, HomeWithColonAddsNothingFromHome) {
  qm_test::TempDir base;
  qm_test::EnvGuard env;
  qm_test::clean_provider_env(env, base / "a:b");
  set_shell_vars({{"PATH", "/imported/bin"}});
  const auto list = search_path();
  EXPECT_EQ(list.front(), "/imported/bin");
  for (const auto& d : list) EXPECT_EQ(d.find(':'), std::string::npos);
  EXPECT_EQ(list.size(), 1u + 2u + 3u);  // imported, /usr/bin, /bin, three more system folders
  set_shell_vars({});
}

TEST(SearchPath, NpmPrefixFirstLineOnly) {
  qm_test::TempDir home;
  qm_test::EnvGuard env;
  qm_test::clean_provider_env(env, home.path());
  qm_test::write_file(home / ".npmrc", "color=true\nprefix = \"~/.npm-packages\"\nprefix=/other\n");
  auto list = search_path();
  EXPECT_EQ(list[2], home / ".npm-packages/bin");
  EXPECT_EQ(std::count(list.begin(), list.end(), "/other/bin"), 0);
  qm_test::write_file(home / ".npmrc", "prefix=relative/dir\n");
  list = search_path();
  EXPECT_EQ(list[2], home / ".local/bin");
}

TEST(NvmBinDirs, DefaultAliasAndVersionOrder) {
  qm_test::TempDir home;
  for (auto v : {"v18.17.0", "v20.11.1", "v20.9.0"})
    std::filesystem::create_directories(home / (std::string(".nvm/versions/node/") + v + "/bin"));
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& d : nvm_bin_dirs(home.path()))
      out.push_back(std::filesystem::path(d).parent_path().filename().string());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(), (V{"v20.11.1", "v20.9.0", "v18.17.0"}));
  qm_test::write_file(home / ".nvm/alias/default", "18\n");
  EXPECT_EQ(names(), (V{"v18.17.0", "v20.11.1", "v20.9.0"}));
  qm_test::write_file(home / ".nvm/alias/default", "lts/iron");
  qm_test::write_file(home / ".nvm/alias/lts/iron", "v20.9.0");
  EXPECT_EQ(names(), (V{"v20.9.0", "v20.11.1", "v18.17.0"}));
  qm_test::write_file(home / ".nvm/alias/default", "system");
  EXPECT_EQ(names(), (V{"v20.11.1", "v20.9.0", "v18.17.0"}));
}

TEST(FindBinary, FirstExecutableRegularFile) {
  qm_test::TempDir dir;
  qm_test::write_file(dir / "a/tool", "not executable");
  std::filesystem::create_directories(dir / "b/tool");  // a folder
  qm_test::write_script(dir / "c/tool", "exit 0\n");
  EXPECT_EQ(find_binary("tool", {"relative", dir / "a", dir / "b", dir / "c"}), dir / "c/tool");
  EXPECT_EQ(find_binary("missing", {dir / "c"}), std::nullopt);
}

TEST(FindBinary, SignedCodexAppWithInjectedChecker) {
  qm_test::TempDir dir;
  qm_test::EnvGuard env;
  qm_test::clean_provider_env(env, dir / "home");
  const std::string app = dir / "Codex.app";
  env.set("DERED_IDUDU_VAD", app);
  qm_test::write_file(app + "/Contents/Info.plist",
                      "<plist><key>CFBundleIdentifier</key><string>" + std::string(kCodexBundleId) +
                          "</string></plist>");
  qm_test::write_script(app + "/Contents/Resources/codex", "exit 0\n");
  const std::string log = dir / "checker.log";
  qm_test::write_script(dir / "checker", "echo \"$@\" >> " + log + "\nexit ${CHECK_RC:-0}\n");
  set_signature_checker_for_tests(dir / "checker");
  reset_signature_cache_for_tests();

  env.set("CHECK_RC", "1");
  EXPECT_EQ(find_binary("codex", {}), std::nullopt);
  reset_signature_cache_for_tests();
  env.set("CHECK_RC", "0");
  EXPECT_EQ(find_binary("codex", {}), app + "/Contents/Resources/codex");
  EXPECT_EQ(find_binary("codex", {}), app + "/Contents/Resources/codex");  // cached verdict
  const auto calls = qm_test::read_file(log);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2);
  EXPECT_NE(calls.find("--verify --strict -R=anchor apple generic"), std::string::npos);

  // A codex on the list wins over the app; an app without the identifier is passed over.
  qm_test::write_script(dir / "bin/codex", "exit 0\n");
  EXPECT_EQ(find_binary("codex", {dir / "bin"}), dir / "bin/codex");
  qm_test::write_file(app + "/Contents/Info.plist", "<string>com.example.other</string>");
  reset_signature_cache_for_tests();
  EXPECT_EQ(find_binary("codex", {}), std::nullopt);
  set_signature_checker_for_tests("/usr/bin/codesign");
}

TEST(Command, OwnFolderFirstAndImportedVariables) {
  qm_test::TempDir home;
  qm_test::EnvGuard env;
  qm_test::clean_provider_env(env, home.path());
  set_shell_vars({{"PATH", "/imported"}, {"CODEX_HOME", "/x/codex"}});
  const auto cmd = command("/opt/homebrew/bin/codex");
  ASSERT_GE(cmd.env.size(), 2u);
  EXPECT_EQ(cmd.env[0].first, "PATH");
  EXPECT_TRUE(cmd.env[0].second.starts_with("/opt/homebrew/bin:/imported:/usr/bin:/bin:"));
  EXPECT_EQ(cmd.env[1], (std::pair<std::string, std::string>{"CODEX_HOME", "/x/codex"}));
  EXPECT_TRUE(command("codex").env[0].second.starts_with("/imported:/usr/bin"));
  set_shell_vars({});
}

TEST(ShellProbe, SupportedShellsAndScript) {
  EXPECT_TRUE(supported_shell("/usr/local/bin/fish"));
  EXPECT_FALSE(supported_shell("/bin/fish"));
  EXPECT_FALSE(supported_shell("/usr/bin/zsh"));
  EXPECT_FALSE(supported_shell("/bin/zsh/"));
  const auto zsh = shell_probe_script("/bin/zsh");
  EXPECT_TRUE(zsh.starts_with("printf '\\0QUILLMERE\\0'; printf '%s\\0' \"$PATH\"; printf '%s\\0' \"$CODEX_HOME\""));
  EXPECT_TRUE(zsh.ends_with("; printf '%s\\0' \"$no_proxy\""));
  EXPECT_NE(shell_probe_script("/usr/local/bin/fish").find("(string join : -- $PATH)"), std::string::npos);
}

std::string probe_output(const std::vector<std::string>& values) {
  std::string out = "Welcome!\n";
  out += std::string("\0QUILLMERE\0", 11);
  for (const auto& v : values) out += v + std::string(1, '\0');
  return out;
}

TEST(ShellProbe, ParseRules) {
  qm_test::EnvGuard env;
  for (auto name : kProbeVars)
    if (name != "PATH") env.unset(std::string(name));
  env.set("HTTPS_PROXY", "http://mine:1");
  std::vector<std::string> values(13, "");
  values[0] = "/a:/b";
  values[1] = "relative/codex";
  values[2] = "/g/home";
  values[6] = "http://shell:2";
  values[9] = "http://p:3";
  const auto parsed = parse_shell_probe(probe_output(values));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (EnvPairs{{"PATH", "/a:/b"}, {"GEMINI_CLI_HOME", "/g/home"}, {"http_proxy", "http://p:3"}}));
  values.pop_back();
  EXPECT_FALSE(parse_shell_probe(probe_output(values)));
  EXPECT_FALSE(parse_shell_probe("no marker"));
  std::vector<std::string> empty_path(13, "x");
  empty_path[0] = "";
  EXPECT_FALSE(parse_shell_probe(probe_output(empty_path)));
}

TEST(ShellProbe, RunsTheShellAndReplacesTheVariables) {
  qm_test::TempDir home;
  qm_test::EnvGuard env;
  qm_test::clean_provider_env(env, home.path());
  env.set("SHELL", "/bin/sh");
  set_shell_vars({});
  if (!std::filesystem::exists("/bin/sh")) GTEST_SKIP();
  EXPECT_EQ(run_login_shell_probe(), ProbeOutcome::Updated);
  EXPECT_TRUE(shell_var("PATH").has_value());
  env.set("SHELL", "/bin/fish");
  EXPECT_EQ(run_login_shell_probe(), ProbeOutcome::Unsupported);
  set_shell_vars({});
}

TEST(ShellProbe, ShellThatCannotStartIsNotAFailedProbe) {
  qm_test::TempDir home;
  qm_test::EnvGuard env;
  qm_test::clean_provider_env(env, home.path());
  std::string shell;
  for (const char* s : {"/opt/homebrew/bin/fish", "/opt/homebrew/bin/zsh", "/usr/local/bin/fish"})
    if (!std::filesystem::exists(s)) {
      shell = s;
      break;
    }
  if (shell.empty()) GTEST_SKIP() << "every candidate shell is installed";
  env.set("SHELL", shell);
  set_shell_vars({{"PATH", "/kept"}});
  EXPECT_EQ(run_login_shell_probe(), ProbeOutcome::StartFailed);
  EXPECT_EQ(shell_var("PATH"), "/kept");
  set_shell_vars({});
}

TEST(ShellProbe, HangingStartUpFilesTimeOutAndChangeNothing) {
  qm_test::TempDir home;
  qm_test::EnvGuard env;
  qm_test::clean_provider_env(env, home.path());
  env.set("SHELL", "/bin/sh");
  qm_test::write_file(home / ".profile", "sleep 30\n");
  set_shell_vars({{"PATH", "/kept"}});
  EXPECT_EQ(run_login_shell_probe(std::chrono::milliseconds(300)), ProbeOutcome::TimedOut);
  EXPECT_EQ(shell_var("PATH"), "/kept");
  set_shell_vars({});
}

}  // namespace
