// Scratch folders of agent runs, the Codex configuration overrides, and the
// cut that takes the JSON object out of a model's answer.
//
// A `TempWorkDir` is private to its run: created with mkdtemp (0700) under
// the per-user temporary folder and removed with everything in it when the
// object is destroyed, on every path, or when the program ends its runs
// (runs.hpp). Its name tells it for one of ours (core_model/scratch.hpp). The other functions are pure or read
// one file; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_miner/provider/kinds.hpp"

namespace core_miner::provider {

class TempWorkDir {
 public:
  // A new folder "{prefix}-{uuid}-{tag}-XXXXXX"; Cli "创建临时工作目录失败: {}" on
  // failure, also once the runs are ending.
  static std::expected<TempWorkDir, ProviderError> create(std::string_view prefix);
  TempWorkDir(TempWorkDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempWorkDir& operator=(TempWorkDir&&) = delete;
  TempWorkDir(const TempWorkDir&) = delete;
  ~TempWorkDir();

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  explicit TempWorkDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Writes `text` to `path` (replacing it) readable by the owner only (0600);
// the error is the system's text.
std::expected<void, std::string> write_private_file(const std::string& path, std::string_view text);

// CODEX_HOME when set and not empty, else the imported one, else nothing.
std::optional<std::string> configured_codex_home();
// config.toml of the Codex home (~/.codex by default); empty when unreadable.
std::string codex_config_text();
// "-c" overrides that switch off plugins, hooks, the shell snapshot, the
// notify command and every MCP server of `config` (table headers, dotted keys
// and inline tables alike; read with a TOML parser).
std::vector<std::string> codex_lean_args(std::string_view config);

// The trimmed text from its first '{' to its last '}', or the whole trimmed
// text when there is no such pair. Not validated.
std::string_view extract_json_object(std::string_view text);
// True when `text` is exactly one JSON value and that value is an object.
bool is_json_object(std::string_view text);
// The first line of `text` that parses as JSON with "event": "result".
std::optional<nlohmann::json> find_result_event(std::string_view text);

}  // namespace core_miner::provider
