// What the miners' test benches share: a temporary root with a private
// home and one fake claude alone on PATH (its prompts logged under
// root/log), the store at root/engine.sqlite3 and a miner context over it.
// TZ is UTC for the bench's life.
#pragma once

#include <atomic>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core_miner/miner/context.hpp"
#include "core_miner/provider/paths.hpp"
#include "core_store/db/store.hpp"
#include "support.hpp"

namespace qm_test {

class ClaudeBench {
 public:
  // `fake` is the fake claude's folder under tests/fakes; `unset` names the
  // fake's own switches, cleared so that no test sees another's.
  ClaudeBench(const std::string& fake, std::initializer_list<const char*> unset) {
    clean_provider_env(env, root / "home");
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "bin");
    std::filesystem::copy_file(std::string(QM_TEST_DIR) + "/fakes/" + fake + "/claude", root / "bin/claude");
    env.set("PATH", root / "bin");
    env.set("FAKE_LOG", root / "log");
    env.set("TZ", "UTC");
    ::tzset();
    for (const char* v : unset) env.unset(v);
    core_miner::provider::paths::set_shell_vars({});
  }
  ~ClaudeBench() {
    env.set("TZ", "");
    env.unset("TZ");
    ::tzset();
  }

  std::string db() const { return root / "engine.sqlite3"; }
  core_store::Store store() const {
    auto s = core_store::Store::open(db());
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return std::move(*s);
  }
  core_miner::miner::MineContext context(std::string provider = "claude_cli") const {
    core_miner::miner::MineContext ctx;
    ctx.db_path = db();
    ctx.provider_kind = std::move(provider);
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    return ctx;
  }

  TempDir root;
  EnvGuard env;
};

}  // namespace qm_test
