// Finding the agent command-line tools: the ordered directory search list,
// the binary lookup (with the signed Codex desktop app as a last resort),
// the login-shell probe that imports PATH and a few agent variables into the
// process-wide `shell_vars`, and the environment every agent child gets.
//
// The search functions block on the file system (and on the signature
// checker); run them on a blocking thread. The imported variables and the
// signature verdicts are process-wide, each behind a readers-writer lock.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core_miner::provider::paths {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The 13 variables the probe reports, in order; PATH first.
inline constexpr std::array<std::string_view, 13> kProbeVars = {
    "PATH",       "CODEX_HOME",  "GEMINI_CLI_HOME", "GOOGLE_CLOUD_PROJECT", "GOOGLE_CLOUD_LOCATION",
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",       "NO_PROXY",             "http_proxy",
    "https_proxy", "all_proxy",  "no_proxy"};

// Ordered candidate directories: imported PATH, own PATH, npm prefix, the
// home tool folders, nvm versions, system folders; absolute, without ':',
// each once. Computed anew at every call. Never fails.
std::vector<std::string> search_path();

// The node version bin folders under ~/.nvm, default alias first, then by
// version descending.
std::vector<std::string> nvm_bin_dirs(const std::string& home);

// The first executable regular file `name` in `dirs`; for "codex" also the
// CLI inside a signed Codex desktop app. Never fails.
std::optional<std::string> find_binary(std::string_view name, const std::vector<std::string>& dirs);

// What a child process of an agent tool starts from: the program (path or
// bare name) and the variables set on top of the engine's environment.
struct Command {
  std::string program;
  EnvPairs env;  // PATH first, then the imported variables
};
// PATH = the search list (the program's own folder first), plus every
// imported variable except PATH.
Command command(std::string_view program);

// Login-shell probe pieces.
bool supported_shell(std::string_view shell);
std::string shell_probe_script(std::string_view shell);
// Pairs in probe order, or nullopt without the marker, with fewer than 13
// values or with an empty PATH.
std::optional<EnvPairs> parse_shell_probe(std::string_view output);

// StartFailed: the shell could not be started at all; Failed: it ran but
// gave no search path (failing status, no marker, too few values).
enum class ProbeOutcome { Updated, Unsupported, TimedOut, StartFailed, Failed };
// Runs $SHELL -ilc with the probe script in the home folder under `limit`
// (the shell's process group is killed when it passes) and replaces the
// imported variables on success. Blocking.
ProbeOutcome run_login_shell_probe(std::chrono::milliseconds limit = std::chrono::seconds(4));

// The imported variables (a copy), and their replacement.
EnvPairs shell_vars();
void set_shell_vars(EnvPairs vars);
// The imported value of one variable.
std::optional<std::string> shell_var(std::string_view name);

// Test hooks: the program run as the code-signature checker (default
// /usr/bin/codesign) and emptying the verdict cache.
void set_signature_checker_for_tests(std::string program);
void reset_signature_cache_for_tests();

// The bundle identifier of the vendor's Codex desktop app.
inline constexpr std::string_view kCodexBundleId = "com.openai.codex";
// The requirement handed to the checker.
inline constexpr std::string_view kCodexRequirement =
    "-R=anchor apple generic and certificate leaf[subject.OU] = \"2DC432GLL2\"";

}  // namespace core_miner::provider::paths
