/*
 * Finds command line tools and prepares the environment they run in. run_login_shell_probe asks
 * the user's shell for its variables and stores them; search_path puts that PATH ahead of the
 * process PATH and known tool directories, and find_binary and command work from the resulting
 * list. Until a probe has succeeded, the stored set is empty and the other sources are used alone.
 * For codex there is a fallback into application bundles, where a candidate must pass a signature
 * check whose verdict is cached. The stored variables, the verdict cache and the checker path each
 * have their own mutex.
 */
#include "core_miner/provider/paths.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <core_model/unicode.hpp>

#include "core_miner/provider/executable.hpp"
#include "core_miner/provider/process.hpp"

namespace core_miner::provider::paths {
namespace fs = std::filesystem;
namespace unicode = core_model::unicode;

namespace {

// Relative to HOME. The order is the search priority, so moving an entry can change which
// installed copy of a tool is found.
constexpr std::array<std::string_view, 13> kHomeToolDirs = {
    ".local/bin", ".npm-global/bin", ".npm/bin", ".cargo/bin", ".volta/bin", "Library/pnpm",
    ".local/share/pnpm", ".bun/bin", ".asdf/shims", ".local/share/mise/shims",
    ".local/share/fnm/aliases/default/bin", "Library/Application Support/fnm/aliases/default/bin",
    ".claude/local"};
constexpr std::array<std::string_view, 5> kSystemToolDirs = {"/opt/homebrew/bin", "/opt/homebrew/sbin",
                                                             "/usr/local/bin", "/usr/bin", "/bin"};
// Full paths, compared exactly. A shell listed here must accept -ilc and the printf script from
// shell_probe_script.
constexpr std::array<std::string_view, 9> kSupportedShells = {
    "/bin/sh", "/bin/zsh", "/bin/bash", "/usr/local/bin/zsh", "/usr/local/bin/bash",
    "/usr/local/bin/fish", "/opt/homebrew/bin/zsh", "/opt/homebrew/bin/bash", "/opt/homebrew/bin/fish"};

// Guards g_shell_vars. Readers get copies, so no reference to the stored pairs leaves the lock.
std::shared_mutex g_shell_mutex;
EnvPairs g_shell_vars;

// A verdict counts only while the path still has this modification time and inode, so replacing
// the file leads to a new check. Failures are stored as well as successes.
struct Verdict {
  int64_t mtime_ns;
  uint64_t inode;
  bool ok;
};
std::shared_mutex g_sig_mutex;
std::map<std::string, Verdict> g_sig_cache;
std::mutex g_checker_mutex;
std::string g_checker = "/usr/bin/codesign";

// Keeps a variable set to the empty string apart from an unset one, which gives nullopt.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Keeps empty pieces, so the result has one entry more than there are separators: "a::b" gives
// "a", "" and "b", and "" gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// Component form of a path: doubled and trailing slashes and "." pieces
// do not make two paths different.
std::string path_key(std::string_view p) {
  // "/usr//bin/" and "/usr/./bin" both become "/usr/bin". Links and ".." are not resolved. A
  // relative path gets a leading slash as well, so the directory loops test the first character
  // before they ask for a key.
  std::string key;
  for (const auto& piece : split(p, '/')) {
    if (piece.empty() || piece == ".") continue;
    key += '/';
    key += piece;
  }
  // The root has no pieces and would otherwise share the empty key with an empty path.
  if (key.empty() && !p.empty() && p.front() == '/') key = "/";
  return key;
}

// Reads a small regular file from the user's home without blocking on a
// fifo or a device.
std::optional<std::string> read_small_file(const std::string& path) {
  // O_NONBLOCK lets the open return at once on a fifo without a writer. The type is then checked
  // on the open descriptor, not the path, so the check and the read concern the same file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (16 << 20)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      // A signal can interrupt the read before any data arrives; that is not an error, so the read
      // is repeated.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> read_utf8_file(const std::string& path) {
  auto text = read_small_file(path);
  if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// An empty dir returns rest unchanged, and a trailing slash is not doubled: "/" and "bin" give
// "/bin".
std::string join(const std::string& dir, std::string_view rest) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(rest);
  return dir + "/" + std::string(rest);
}

// Looks for the prefix setting in .npmrc; the first such line decides, even if its value is
// unusable. With home /home/u, the line prefix="~/npm" loses its quotes, has "~/" replaced by the
// home directory and gives /home/u/npm/bin. Values that are still not absolute give nullopt.
std::optional<std::string> npm_prefix_bin(const std::string& home) {
  const auto text = read_utf8_file(join(home, ".npmrc"));
  if (!text) return std::nullopt;
  for (auto line : split(*text, '\n')) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (unicode::trim(std::string_view(line).substr(0, eq)) != "prefix") continue;
    std::string_view value = unicode::trim(std::string_view(line).substr(eq + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    std::string path(value);
    for (std::string_view p : {"~/", "$HOME/", "${HOME}/"}) {
      if (value.starts_with(p)) {
        path = join(home, value.substr(p.size()));
        break;
      }
    }
    if (!path.empty() && path.front() == '/') return join(path, "bin");
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> nvm_default(const std::string& home) {
  const std::string alias_dir = join(home, ".nvm/alias");
  std::string file = join(alias_dir, "default");
  // An alias file may name another alias, so the chain is followed from "default" until a version
  // appears. The limit of five files ends a chain that loops.
  for (int examined = 0; examined < 5; ++examined) {
    const auto content = read_small_file(file);
    if (!content) return std::nullopt;
    const std::string text(unicode::trim(unicode::to_valid_utf8(*content)));
    // These names fix no version number. Without a preference, nvm_bin_dirs simply puts the newest
    // version first.
    if (text.empty() || text == "node" || text == "system") return std::nullopt;
    // Leading "v" letters are skipped to see whether a digit follows. "20" is returned as "v20"
    // and "v20.1.0" unchanged, which matches the names of nvm's version directories.
    const auto first = text.find_first_not_of('v');
    if (first != std::string::npos && text[first] >= '0' && text[first] <= '9')
      return text.front() == 'v' ? text : "v" + text;
    file = join(alias_dir, text);
  }
  return std::nullopt;
}

// Anything that is not a plain number, such as "0-rc", counts as 0 instead of failing, so odd
// directory names still get a place in the order.
uint64_t version_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  uint64_t n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently and make a huge
    // number look small.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

// Returns the bin directories of the installed nvm versions, the user's default first and then
// newest to oldest. A missing versions directory gives an empty list. Whether bin exists is not
// checked here.
std::vector<std::string> nvm_bin_dirs(const std::string& home) {
  const auto preferred = nvm_default(home);
  struct Entry {
    bool preferred;
    std::vector<uint64_t> version;
    std::string bin;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  const fs::path versions = fs::path(join(home, ".nvm/versions/node"));
  fs::directory_iterator it(versions, ec);
  if (ec) return {};
  for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = unicode::to_valid_utf8(it->path().filename().string());
    bool pref = false;
    // The default may be only a prefix: "v20" matches "v20.11.0", but not "v200.1.0", because the
    // next character must be a dot.
    if (preferred)
      pref = name == *preferred ||
             (name.size() > preferred->size() && name.starts_with(*preferred) && name[preferred->size()] == '.');
    std::string_view digits = name;
    while (!digits.empty() && digits.front() == 'v') digits.remove_prefix(1);
    std::vector<uint64_t> version;
    for (const auto& piece : split(digits, '.')) version.push_back(version_piece(piece));
    entries.push_back({pref, std::move(version), unicode::to_valid_utf8((it->path() / "bin").string())});
  }
  // Pieces are compared as numbers, so 20.11.0 comes before 20.9.0, which a text comparison would
  // reverse.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.preferred != b.preferred) return a.preferred;
    return b.version < a.version;  // lexicographic; a longer list extending a prefix is greater
  });
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(std::move(e.bin));
  return out;
}

// Earlier sources win: the login shell's PATH, the process PATH, npm's prefix, the home tool
// directories, nvm and last the system directories.
std::vector<std::string> search_path() {
  std::vector<std::string> list;
  if (auto p = shell_var("PATH"))
    for (auto& d : split(*p, ':')) list.push_back(std::move(d));
  if (auto p = env("PATH"))
    for (auto& d : split(*p, ':')) list.push_back(std::move(d));
  if (auto home = env("HOME")) {
    if (auto bin = npm_prefix_bin(*home)) list.push_back(*bin);
    for (auto rel : kHomeToolDirs) list.push_back(join(*home, rel));
    for (auto& d : nvm_bin_dirs(*home)) list.push_back(std::move(d));
  }
  for (auto d : kSystemToolDirs) list.emplace_back(d);

  std::vector<std::string> kept;
  std::vector<std::string> keys;
  for (auto& d : list) {
    // command() joins this list with colons, so an entry containing one would split into two.
    // Relative entries are dropped because their meaning depends on the working directory.
    if (d.empty() || d.front() != '/' || d.find(':') != std::string::npos) continue;
    auto key = path_key(d);
    // The first spelling of a directory is kept along with its place; later duplicates are
    // dropped.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    kept.push_back(std::move(d));
  }
  return kept;
}

namespace {

// Runs the checker on path, or reuses a cached verdict. The file is examined before the check, so
// if it is replaced meanwhile, the stored stamp no longer matches and the next call checks again.
bool signature_ok(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const uint64_t inode = st.st_ino;
  {
    std::shared_lock lock(g_sig_mutex);
    auto it = g_sig_cache.find(path);
    if (it != g_sig_cache.end() && it->second.mtime_ns == mtime_ns && it->second.inode == inode)
      return it->second.ok;
  }
  // The checker path is copied so that no lock is held while the process runs, which can take up
  // to 30 seconds. Two threads may therefore check the same path at once; both store their result.
  std::string checker;
  {
    std::lock_guard lock(g_checker_mutex);
    checker = g_checker;
  }
  SpawnRequest req;
  req.program = checker;
  req.args = {"--verify", "--strict", std::string(kCodexRequirement), path};
  req.capture_stderr = false;
  req.limit = std::chrono::seconds(30);
  const auto r = spawn_and_collect(req);
  // Only a normal exit with code 0 counts. A timeout, a signal or a failed start is a negative
  // verdict, and it is cached like any other.
  const bool ok = r.end == SpawnResult::End::Exited && WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0;
  std::unique_lock lock(g_sig_mutex);
  g_sig_cache[path] = Verdict{mtime_ns, inode, ok};
  return ok;
}

// Tries the bundle named by the environment variable first, then the user's Applications folder,
// then the system one. Returns the first executable whose signature passes.
std::optional<std::string> codex_from_apps() {
  std::vector<std::string> bundles;
  if (auto v = env("DERED_IDUDU_VAD")) bundles.push_back(*v);
  if (auto home = env("HOME")) {
    bundles.push_back(join(*home, "Applications/ChatGPT.app"));
    bundles.push_back(join(*home, "Applications/Codex.app"));
  }
  bundles.emplace_back("/Applications/ChatGPT.app");
  bundles.emplace_back("/Applications/Codex.app");
  std::vector<std::string> seen;
  const std::string needle = "<string>" + std::string(kCodexBundleId) + "</string>";
  for (const auto& bundle : bundles) {
    if (bundle.empty() || bundle.front() != '/') continue;
    const auto key = path_key(bundle);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    const auto plist = read_utf8_file(join(bundle, "Contents/Info.plist"));
    // A plain text search for the identifier, so the plist must be in XML form. It rules out other
    // apps before any process is started.
    if (!plist || plist->find(needle) == std::string::npos) continue;
    const std::string resources = join(bundle, "Contents/Resources");
    // The flag says what gets verified: false checks the binary itself, true the bundle around it.
    const std::array<std::pair<std::string_view, bool>, 3> binaries = {
        std::pair{std::string_view("codex-cli/CodexCLI.app/Contents/MacOS/codex"), false},
        std::pair{std::string_view("codex"), false}, std::pair{std::string_view("codex-cli/bin/codex"), true}};
    for (const auto& [rel, verify_bundle] : binaries) {
      const std::string binary = join(resources, rel);
      if (!is_executable_file(binary)) continue;
      if (signature_ok(verify_bundle ? bundle : binary)) return binary;
      std::cerr << "Quillmere: could not verify bundled Codex signature\n";
    }
  }
  return std::nullopt;
}

}  // namespace

// Returns the first executable called name in the order of dirs. Duplicates are skipped here too,
// as the caller may pass a list that did not come from search_path. Only "codex" has a fallback
// after that.
std::optional<std::string> find_binary(std::string_view name, const std::vector<std::string>& dirs) {
  std::vector<std::string> visited;
  for (const auto& dir : dirs) {
    if (dir.empty() || dir.front() != '/') continue;
    auto key = path_key(dir);
    if (std::find(visited.begin(), visited.end(), key) != visited.end()) continue;
    visited.push_back(std::move(key));
    const std::string candidate = join(dir, name);
    if (is_executable_file(candidate)) return candidate;
  }
  if (name == "codex") return codex_from_apps();
  return std::nullopt;
}

// Builds a Command with the program and its environment, and starts nothing. A program given with
// a path gets its own directory moved to the front of PATH, so helpers installed beside it are
// found first.
Command command(std::string_view program) {
  Command cmd;
  cmd.program = std::string(program);
  auto dirs = search_path();
  const auto slash = program.rfind('/');
  if (slash != std::string_view::npos) {
    // For a program directly under the root the slash is at 0, and one character is kept so that
    // the parent is "/" and not empty.
    const auto parent = path_key(program.substr(0, slash == 0 ? 1 : slash));
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      if (path_key(dirs[i]) == parent) {
        // Moves one entry forward and keeps the order of the rest: with i = 2, [a, b, c] becomes
        // [c, a, b].
        std::rotate(dirs.begin(), dirs.begin() + static_cast<std::ptrdiff_t>(i),
                    dirs.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        break;
      }
    }
  }
  std::string path;
  for (const auto& d : dirs) {
    if (!path.empty()) path += ':';
    path += d;
  }
  cmd.env.emplace_back("PATH", std::move(path));
  // The shell's PATH is already part of the list from search_path; adding it again would give the
  // child two PATH entries.
  for (auto& [name, value] : shell_vars())
    if (name != "PATH") cmd.env.emplace_back(std::move(name), std::move(value));
  return cmd;
}

bool supported_shell(std::string_view shell) {
  return std::find(kSupportedShells.begin(), kSupportedShells.end(), shell) != kSupportedShells.end();
}

std::string shell_probe_script(std::string_view shell) {
  const auto slash = shell.rfind('/');
  const bool fish = (slash == std::string_view::npos ? shell : shell.substr(slash + 1)) == "fish";
  // The marker separates the answer from whatever the startup files print. Values are ended by NUL
  // because that byte cannot occur in an environment variable, while a newline can.
  std::string script = "printf '\\0QUILLMERE\\0'";
  for (auto name : kProbeVars) {
    // fish keeps PATH as a list, so it is joined with colons explicitly.
    if (fish && name == "PATH")
      script += "; printf '%s\\0' (string join : -- $PATH)";
    else
      script += "; printf '%s\\0' \"$" + std::string(name) + "\"";
  }
  return script;
}

std::optional<EnvPairs> parse_shell_probe(std::string_view output) {
  const std::string text = unicode::to_valid_utf8(output);
  // The length is given because the text starts with a NUL and would otherwise be taken as empty:
  // 1 + 9 + 1 = 11 bytes.
  static const std::string marker("\0QUILLMERE\0", 11);
  const auto at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(text).substr(at + marker.size());
  // Fewer terminators mean the output was cut short. Thirteen give at least fourteen pieces, which
  // is what makes pieces[i] valid below; a longer kProbeVars needs a higher number here.
  if (std::count(rest.begin(), rest.end(), '\0') < 13) return std::nullopt;
  if (!rest.empty() && rest.front() == '\0') return std::nullopt;
  const auto pieces = split(rest, '\0');
  EnvPairs pairs;
  for (std::size_t i = 0; i < kProbeVars.size(); ++i) {
    const std::string name(kProbeVars[i]);
    const std::string& value = pieces[i];
    if (value.empty()) continue;
    // A variable the process already has keeps its own value. PATH is exempt, since search_path
    // combines both versions.
    if (name != "PATH" && std::getenv(name.c_str()) != nullptr) continue;
    if (name.ends_with("_HOME") && value.front() != '/') continue;
    pairs.emplace_back(name, value);
  }
  return pairs;
}

// Starts the shell as an interactive login shell so that its startup files run, and blocks for at
// most about limit. Any outcome other than Updated leaves the previously stored variables as they
// were.
ProbeOutcome run_login_shell_probe(std::chrono::milliseconds limit) {
  const std::string shell = env("SHELL").value_or("/bin/zsh");
  if (!supported_shell(shell)) return ProbeOutcome::Unsupported;
  SpawnRequest req;
  req.program = shell;
  req.args = {"-ilc", shell_probe_script(shell)};
  req.cwd = env("HOME").value_or("/");
  req.capture_stderr = false;
  req.limit = limit;
  req.max_output_bytes = std::size_t{1} << 20;
  const auto r = spawn_and_collect(req);
  if (r.end == SpawnResult::End::TimedOut) return ProbeOutcome::TimedOut;
  if (r.end == SpawnResult::End::StartFailed) return ProbeOutcome::StartFailed;
  if (r.end != SpawnResult::End::Exited || !WIFEXITED(r.wait_status) || WEXITSTATUS(r.wait_status) != 0)
    return ProbeOutcome::Failed;
  auto parsed = parse_shell_probe(r.out);
  if (!parsed) return ProbeOutcome::Failed;
  set_shell_vars(std::move(*parsed));
  return ProbeOutcome::Updated;
}

EnvPairs shell_vars() {
  std::shared_lock lock(g_shell_mutex);
  return g_shell_vars;
}

// Replaces the whole set instead of merging, so a variable missing from the new probe disappears.
void set_shell_vars(EnvPairs vars) {
  std::unique_lock lock(g_shell_mutex);
  g_shell_vars = std::move(vars);
}

std::optional<std::string> shell_var(std::string_view name) {
  std::shared_lock lock(g_shell_mutex);
  for (const auto& [n, v] : g_shell_vars)
    if (n == name) return v;
  return std::nullopt;
}

// Verdicts from the previous checker stay cached, so call reset_signature_cache_for_tests as well
// when the same path must be checked again.
void set_signature_checker_for_tests(std::string program) {
  std::lock_guard lock(g_checker_mutex);
  g_checker = std::move(program);
}

void reset_signature_cache_for_tests() {
  std::unique_lock lock(g_sig_mutex);
  g_sig_cache.clear();
}

}  // namespace core_miner::provider::paths
