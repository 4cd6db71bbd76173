/*
 * Tests the helpers around a provider run: the private work folder and its files, the arguments
 * that switch off Codex extras, the choice of Codex config file, and finding JSON in a tool's
 * output. The folder and config tests point HOME, TMPDIR or CODEX_HOME at temporary folders
 * through EnvGuard, since the environment is shared by the whole process. The others pass text in
 * and compare what comes out.
 */
#include <core_miner/provider/scratch.hpp>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {
using namespace core_miner::provider;

TEST(TempWorkDir, PrivateAndRemoved) {
  qm_test::TempDir home;
  qm_test::EnvGuard env;
  env.set("HOME", home.path());  // the key of the folders' names is made there
  env.unset("XDG_DATA_HOME");
  std::string path;
  {
    auto dir = TempWorkDir::create("rirev-udure");
    ASSERT_TRUE(dir) << dir.error().message();
    // Copied out because the folder is removed when `dir` leaves this block, and the path is still
    // needed to check that.
    path = dir->path();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("rirev-udure-"));
    ASSERT_TRUE(write_private_file(dir->file("schema.json"), "{}"));
    ASSERT_EQ(::stat(dir->file("schema.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(write_private_file(dir->file("schema.json"), "{\"a\":1}"));  // replaced
    EXPECT_EQ(qm_test::read_file(dir->file("schema.json")), "{\"a\":1}");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TempWorkDir, UnwritableTemporaryFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  qm_test::TempDir tmp;
  qm_test::EnvGuard env;
  // Without the write bit the folder can be listed and entered, but nothing can be created in it.
  std::filesystem::permissions(tmp.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  env.set("TMPDIR", tmp.path());
  auto dir = TempWorkDir::create("x");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), ProviderError::Kind::Cli);
  EXPECT_TRUE(dir.error().message().starts_with("创建临时工作目录失败: ")) << dir.error().message();
}

// The server names switched off in `args`. The first eight entries are the four fixed `-c` pairs,
// so with twelve entries the loop visits 8 and 10 and returns entries 9 and 11. A shorter list
// fails the check but skips the loop.
std::vector<std::string> servers(const std::vector<std::string>& args) {
  EXPECT_GE(args.size(), 8u);
  std::vector<std::string> out;
  for (std::size_t i = 8; i + 1 < args.size(); i += 2) {
    EXPECT_EQ(args[i], "-c");
    out.push_back(args[i + 1]);
  }
  return out;
}

TEST(CodexLeanArgs, EveryServerForm) {
  using V = std::vector<std::string>;
  const auto none = codex_lean_args("");
  // The four fixed settings are there even with no config at all.
  EXPECT_EQ(none, (V{"-c", "features.plugins=false", "-c", "features.hooks=false", "-c",
                     "features.shell_snapshot=false", "-c", "notify=[]"}));
  // The `github.env` subtable must not list github twice, and the indented header still counts.
  // The server with a quoted name is left out of the result.
  const std::string headers =
      "model = \"x\"\n[mcp_servers.github]\ncommand = \"gh\"\n[mcp_servers.github.env]\nTOKEN = \"t\"\n"
      "  [mcp_servers.search-tool]\ncommand = \"s\"\n[mcp_servers.\"my server\"]\ncommand = \"m\"\n";
  EXPECT_EQ(servers(codex_lean_args(headers)),
            (V{"mcp_servers.github.enabled=false", "mcp_servers.search-tool.enabled=false"}));
  std::string crlf;
  for (char c : headers) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // Windows line ends must not get into the server names.
  EXPECT_EQ(codex_lean_args(crlf), codex_lean_args(headers));
  // Servers keep the order of the config, zeta before alpha; they are not sorted.
  EXPECT_EQ(servers(codex_lean_args("mcp_servers.zeta.command = \"z\"\nmcp_servers.alpha.command = \"a\"\n")),
            (V{"mcp_servers.zeta.enabled=false", "mcp_servers.alpha.enabled=false"}));
  EXPECT_EQ(servers(codex_lean_args("[mcp_servers]\ndocs = { command = \"d\" }\nweb = { command = \"w\" }\n")),
            (V{"mcp_servers.docs.enabled=false", "mcp_servers.web.enabled=false"}));
  EXPECT_EQ(servers(codex_lean_args("mcp_servers = { one = { command = \"1\" } }\n")),
            (V{"mcp_servers.one.enabled=false"}));
  // Not TOML at all: the header lines still count.
  EXPECT_EQ(servers(codex_lean_args("[mcp_servers.docs\n= = =\n")), (V{"mcp_servers.docs.enabled=false"}));
}

TEST(CodexConfigText, HomeChoice) {
  qm_test::TempDir dir;
  qm_test::EnvGuard env;
  qm_test::clean_provider_env(env, dir / "home");
  qm_test::write_file(dir / "home/.codex/config.toml", "a = 1\n");
  qm_test::write_file(dir / "ch/config.toml", "b = 2\n");
  EXPECT_EQ(codex_config_text(), "a = 1\n");
  // An empty CODEX_HOME counts as unset, so the file under HOME is read.
  env.set("CODEX_HOME", "");
  EXPECT_EQ(codex_config_text(), "a = 1\n");
  env.set("CODEX_HOME", dir / "ch");
  EXPECT_EQ(codex_config_text(), "b = 2\n");
  env.set("CODEX_HOME", dir / "missing");
  // A CODEX_HOME that is set but has no config gives empty text; it does not fall back to HOME.
  EXPECT_EQ(codex_config_text(), "");
}

TEST(ExtractJsonObject, Cases) {
  // The cut runs from the first `{` to the last `}`, so two objects come back with the words
  // between them. With no braces, or with the last `}` before the first `{`, the whole text is
  // returned trimmed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  \n{\"a\":1}\n  ", "{\"a\":1}"},
      {"Here:\n```json\n{\"a\":{\"b\":2}}\n```", "{\"a\":{\"b\":2}}"},
      {"  no braces  ", "no braces"},
      {" } then { ", "} then {"},
      {"{\"a\":1} and {\"b\":2}", "{\"a\":1} and {\"b\":2}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extract_json_object(in), want) << in;
}

TEST(ResultEvent, FirstResultLine) {
  // Text that is not JSON and other events are passed over, `\r` before the line end does no harm,
  // and the first of the two results wins.
  const std::string out = "not json\r\n{\"event\":\"progress\"}\n{\"event\":\"result\",\"n\":1}\r\n{\"event\":\"result\",\"n\":2}\n";
  const auto ev = find_result_event(out);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["n"], 1);
  EXPECT_FALSE(find_result_event("{\"event\":\"user\"}\n"));
  EXPECT_TRUE(is_json_object(" {\"a\":1} "));
  EXPECT_FALSE(is_json_object("[1]"));
  // The whole text has to be one object; only blanks may surround it.
  EXPECT_FALSE(is_json_object("{\"a\":1} x"));
}

}  // namespace
