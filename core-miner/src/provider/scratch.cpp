/*
 * Prepares what a run of a command-line agent needs and reads back what it prints. A TempWorkDir
 * makes its folder through the runs registry and removes it there on destruction, so the end of
 * all runs can also clear it. The text from codex_config_text is in the form codex_lean_args takes
 * to build "-c" overrides, by the TOML parser or, if that refuses the text, by a scan of header
 * lines. The remaining helpers find JSON in output that may have other text around it.
 */
#include "core_miner/provider/scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <core_model/types.hpp>
#include <core_model/unicode.hpp>

#include "core_miner/provider/paths.hpp"
#include "core_miner/provider/runs.hpp"
#include "core_model/home.hpp"
#include "core_model/scratch.hpp"

namespace core_miner::provider {
namespace fs = std::filesystem;
namespace unicode = core_model::unicode;

std::expected<TempWorkDir, ProviderError> TempWorkDir::create(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ProviderError::cli(fmt::format("创建临时工作目录失败: {}", ec.message())));
  // The error is not looked at here: if the base is still missing, make_folder fails next and its
  // errno is reported.
  fs::create_directories(base, ec);
  const std::string name = core_model::scratch::folder_name(prefix, core_model::types::new_id());
  // mkdtemp needs the six trailing X's and overwrites them in place, so after make_folder succeeds
  // tmpl holds the real folder's path.
  std::string tmpl = (base / (name + "-XXXXXX")).string();
  // Once the runs are ending, make_folder refuses with ECANCELED, so no new folder appears after
  // the final cleanup.
  if (const int err = runs::make_folder(tmpl); err != 0)
    return std::unexpected(ProviderError::cli(fmt::format("创建临时工作目录失败: {}", std::strerror(err))));
  return TempWorkDir(std::move(tmpl));
}

TempWorkDir::~TempWorkDir() {
  if (path_.empty()) return;
  runs::remove_folder(path_);
}

std::expected<void, std::string> write_private_file(const std::string& path, std::string_view text) {
  ::unlink(path.c_str());
  // O_EXCL after the unlink means the file is always newly created, so mode 0600 applies;
  // reopening an existing file would keep its old mode. If something takes the path in between,
  // the open fails.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string_view rest = text;
  // write may accept fewer bytes than asked: if 4 of 10 are taken, the next turn offers the other
  // 6.
  while (!rest.empty()) {
    const ssize_t put = ::write(fd, rest.data(), rest.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      // Copied before close, which may overwrite errno.
      const std::string err = std::strerror(errno);
      ::close(fd);
      return std::unexpected(err);
    }
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  // close can report a write error that was delayed until now, so its failure counts as a failed
  // write.
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::optional<std::string> configured_codex_home() {
  const char* v = std::getenv("CODEX_HOME");
  // A variable that is set but empty counts as unset and falls through to the shell's value.
  if (v && *v) return std::string(v);
  return paths::shell_var("CODEX_HOME");
}

std::string codex_config_text() {
  std::string home;
  if (auto h = configured_codex_home()) {
    home = *h;
  } else if (auto user = core_model::home::home_folder()) {
    home = (*user / ".codex").string();
  } else {
    return {};
  }
  const std::string path = home + "/config.toml";
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO; the S_ISREG check below then
  // leaves it unread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  std::string text;
  // Anything but a regular file of at most 16 MiB (16 << 20 bytes) yields empty text, the same
  // result as a missing file.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (16 << 20)) {
    char buf[8192];
    while (true) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // A failed read drops what was already gathered, so a half-read config is never returned.
        if (got < 0) text.clear();
        break;
      }
      text.append(buf, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (!unicode::is_valid_utf8(text)) return {};
  return text;
}

namespace {

constexpr std::array<std::string_view, 4> kFixedOverrides = {
    "features.plugins=false", "features.hooks=false", "features.shell_snapshot=false", "notify=[]"};

// A name that can stand in a dotted override key without quoting.
bool bare_key(std::string_view name) {
  // all_of is true for an empty range, so the empty name has to be refused first.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Server names from "[mcp_servers.NAME" header lines, for a file the TOML
// parser refuses (Codex would refuse it too, but switch off what we can).
std::vector<std::string> header_names(std::string_view config) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= config.size()) {
    auto end = config.find('\n', start);
    if (end == std::string_view::npos) end = config.size();
    std::string_view line = config.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view kHeader = "[mcp_servers.";
    // "[mcp_servers.docs]" and "[mcp_servers.docs.env]" both give "docs", which is kept once. A
    // quoted name stops the scan at its first character and is skipped as empty.
    if (line.starts_with(kHeader)) {
      line.remove_prefix(kHeader.size());
      std::size_t n = 0;
      while (n < line.size() && bare_key(line.substr(n, 1))) ++n;
      std::string name(line.substr(0, n));
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    start = end + 1;
  }
  return names;
}

std::vector<std::string> toml_names(std::string_view config, bool& parsed) {
  std::vector<std::string> names;
  parsed = false;
  try {
    const toml::table doc = toml::parse(config);
    // Set before looking for servers: a valid file without any must return an empty list and not
    // trigger the header scan.
    parsed = true;
    const toml::table* servers = doc["mcp_servers"].as_table();
    if (!servers) return names;
    struct Found {
      std::string name;
      toml::source_position at;
    };
    std::vector<Found> found;
    for (auto&& [key, node] : *servers) {
      if (!node.is_table()) continue;
      found.push_back({std::string(key.str()), key.source().begin});
    }
    // Table order is by key; overrides follow the file's order.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
    });
    // The names go unquoted into a dotted override key, so one with a dot or space would change
    // the key's meaning.
    for (auto& f : found)
      if (bare_key(f.name)) names.push_back(std::move(f.name));
  } catch (const toml::parse_error&) {
    parsed = false;
  }
  return names;
}

}  // namespace

std::vector<std::string> codex_lean_args(std::string_view config) {
  bool parsed = false;
  auto names = toml_names(config, parsed);
  if (!parsed) names = header_names(config);
  std::vector<std::string> args;
  for (auto o : kFixedOverrides) {
    args.emplace_back("-c");
    args.emplace_back(o);
  }
  for (const auto& name : names) {
    args.emplace_back("-c");
    args.push_back(fmt::format("mcp_servers.{}.enabled=false", name));
  }
  return args;
}

std::string_view extract_json_object(std::string_view text) {
  // Takes everything from the first '{' to the last '}', so 'ok {"a":{}} done' gives '{"a":{}}'.
  // Nothing checks that the braces match; without a usable pair the trimmed text comes back whole.
  // The result is a view into the caller's text.
  const std::string_view t = unicode::trim(text);
  const auto open = t.find('{');
  const auto close = t.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return t;
  return t.substr(open, close - open + 1);
}

bool is_json_object(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value.
  const auto v = nlohmann::json::parse(text, nullptr, false);
  return !v.is_discarded() && v.is_object();
}

// Returns the first line that is a JSON object whose "event" is the string "result". Log lines,
// blank lines and other events are passed over, so an object spread over several lines is not
// found.
std::optional<nlohmann::json> find_result_event(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_discarded() && v.is_object()) {
      auto it = v.find("event");
      if (it != v.end() && it->is_string() && it->get_ref<const std::string&>() == "result") return v;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace core_miner::provider
