// Fake claude, codex, agy and gemini first on PATH with a temporary HOME; each
// run's argv, environment, working folder and standard input are recorded.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"

namespace qm_test {

// The constructor prepares the folders and environment, so it must run before the code under test
// starts a tool. Runs are then read back by number, counted from 0, out of log/run0, log/run1 and
// so on.
class FakeTools {
 public:
  FakeTools() {
    clean_provider_env(env, root / "home");
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "bin");
    for (const char* tool : {"claude", "codex", "agy", "gemini"})
      std::filesystem::copy_file(std::string(QM_TEST_DIR) + "/fakes/" + tool, root / ("bin/" + std::string(tool)));
    // PATH is replaced, not extended, so tools installed elsewhere on the machine cannot be found.
    env.set("PATH", (root / "bin") + ":/usr/bin:/bin");
    env.set("FAKE_DIR", std::string(QM_TEST_DIR) + "/fakes");
    env.set("FAKE_DATA", QM_TESTDATA);
    env.set("FAKE_LOG", root / "log");
    // Clears these switches so that values from the calling shell do not reach the fakes; a test
    // sets the ones it needs afterwards.
    for (const char* v : {"FAKE_MODE", "FAKE_REFUSE_MODEL", "FAKE_LOGIN", "FAKE_EMPTY_RESULT", "FAKE_GEMINI_STDOUT",
                          "FAKE_GEMINI_STDERR", "FAKE_GEMINI_RC", "FAKE_AGY_STDOUT", "FAKE_AGY_RC"})
      env.unset(v);
  }
  std::string bin(const std::string& tool) const { return root / ("bin/" + tool); }
  std::string run_file(int n, const std::string& name) const {
    return read_file(root / ("log/run" + std::to_string(n) + "/" + name));
  }
  // Each newline ends one argument, so "-p\nhi\n" gives "-p" and "hi", and an empty line gives an
  // empty argument.
  std::vector<std::string> argv(int n) const {
    std::vector<std::string> out;
    std::string text = run_file(n, "argv"), line;
    for (char c : text) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }
  int runs() const {
    int n = 0;
    while (std::filesystem::exists(root / ("log/run" + std::to_string(n)))) ++n;
    return n;
  }
  std::string cwd(int n) const {
    auto c = run_file(n, "cwd");
    // Drops the trailing newline; the check is needed because pop_back() on an empty string is
    // undefined.
    if (!c.empty()) c.pop_back();
    return c;
  }
  bool env_has(int n, const std::string& entry) const {
    // The added newlines make the match cover a whole line, the first included: "A=1" matches
    // neither "A=10" nor "BA=1".
    return ("\n" + run_file(n, "env")).find("\n" + entry + "\n") != std::string::npos;
  }

  // Declared before env, so the folder exists when the environment is set up and outlives the
  // guard on destruction.
  TempDir root;
  EnvGuard env;
};

}  // namespace qm_test
