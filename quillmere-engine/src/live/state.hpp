// The live session table: every coding-agent session that is running or ran
// recently, merged from hook events and log scans, and the snapshot that the
// live routes, the live stream and the desktop app read.
//
// `LiveState` is created once at start-up and shared by handle. It has three
// mutexes (table, scanner sources, message cache); no operation holds two at
// once, and snapshots are published only after the table lock is released.
// All its member functions may be called from any thread. Nothing is
// persisted: the engine starts with an empty table.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core_ingest/live/observation.hpp"
#include "live/messages.hpp"
#include "live_feed.hpp"

namespace quillmere_engine::live {

// The observation half of the monitor lives in core-ingest; the table merges
// what it sees.
using core_ingest::live::HookProvider;
using core_ingest::live::Observation;
using core_ingest::live::ObservationStatus;
using core_ingest::live::SourceKind;

enum class LiveStatus : uint8_t { needs_input = 0, working, done, idle };
std::string_view live_status_name(LiveStatus s);

enum class MergeOrigin : uint8_t { initial_scan, scan, hook };

enum class HookVerdict : uint8_t { not_installed, installed, needs_repair };

// The last workshop message sent into a session.
struct WorkshopReceipt {
  std::string request_id;
  std::string status;
  std::string text_hash;  // SHA-256 hex of the trimmed text; never serialised
  int64_t at_ms = 0;
  bool operator==(const WorkshopReceipt&) const = default;
};

struct LiveSession {
  std::optional<int64_t> pending_done_since;  // a stop seen, "done" held back
  std::string session_id;
  std::string agent_id;
  std::string agent_label;
  std::string project_name;
  std::string source = "log";  // "log" or "hook": who last set the status fields
  std::string summary;
  std::string phase = "reading";
  std::vector<std::string> recent_actions;
  std::vector<std::string> edited_files;
  std::optional<WorkshopReceipt> receipt;
  std::optional<std::string> directory;
  std::optional<std::string> surface;
  std::optional<std::string> current_tool;
  std::optional<std::string> detail;
  std::optional<std::string> todo_step;
  std::optional<uint32_t> todo_done;
  std::optional<uint32_t> todo_total;
  int64_t started_at_ms = 0;
  int64_t updated_at_ms = 0;
  int64_t status_since_ms = 0;
  int64_t turn_started_ms = 0;
  uint64_t notify_seq = 0;
  uint32_t log_size_mb = 0;
  uint32_t step_count = 0;
  uint32_t turn_count = 0;
  bool unread = false;
  LiveStatus status = LiveStatus::idle;
  std::optional<std::string> prompt_id;
  std::optional<Observation> last_observation;
  int64_t hook_fresh_until_ms = 0;
  bool was_working = false;
};

// A file's size and modification time, the cache key of the hook verdict.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// Sessions the table holds at most; a new one past it takes the place of
// the oldest ended or idle one (see `upsert_session`).
inline constexpr std::size_t MAX_LIVE_SESSIONS = 500;

struct LiveTable {
  std::filesystem::path home;
  std::vector<std::string> unavailable;
  std::optional<std::vector<std::optional<std::pair<uint64_t, int64_t>>>> antigravity_stamp;
  std::unordered_map<std::string, std::string> antigravity_dirs;
  int64_t antigravity_checked_at_ms = 0;
  bool settings_checked = false;            // false: never checked
  std::optional<FileStamp> settings_stamp;  // none: the settings file was missing
  std::optional<std::string> settings_ctl;  // the tool path of the last check
  std::unordered_map<std::string, LiveSession> sessions;
  uint64_t notify_counter = 0;
  int64_t scanned_at_ms = 0;
  std::optional<uint64_t> published_fingerprint;
  HookVerdict hook_verdict = HookVerdict::not_installed;
};

struct LiveSessionRow {
  std::string session_id;
  std::vector<std::string> delivery;
  std::optional<WorkshopReceipt> receipt;
  std::string agent_id;
  std::string agent_label;
  std::string project_name;
  std::optional<std::string> directory;
  std::optional<std::string> surface;
  LiveStatus status = LiveStatus::idle;
  std::string source;
  std::string summary;
  std::string phase;
  std::vector<std::string> recent_actions;
  std::vector<std::string> edited_files;
  uint32_t log_size_mb = 0;
  std::optional<std::string> current_tool;
  std::optional<std::string> detail;
  uint32_t step_count = 0;
  uint32_t turn_count = 0;
  std::optional<uint32_t> todo_done;
  std::optional<uint32_t> todo_total;
  std::optional<std::string> todo_step;
  int64_t started_at_ms = 0;
  int64_t updated_at_ms = 0;
  int64_t status_since_ms = 0;
  int64_t turn_started_ms = 0;
  bool unread = false;
  uint64_t notify_seq = 0;
};

struct LiveSnapshot {
  int64_t generated_at_ms = 0;
  int64_t scanned_at_ms = 0;
  std::vector<std::string> unavailable;
  bool claude_live_hook_installed = false;
  bool claude_live_hook_needs_repair = false;
  uint64_t needs_input_count = 0;
  uint64_t working_count = 0;
  uint64_t done_count = 0;
  std::vector<LiveSessionRow> sessions;
};

// A receipt on its own: its three members, null when absent.
Json to_json(const std::optional<WorkshopReceipt>& receipt);

// The snapshot in its declared member order ("receipt" and "surface" left
// out when absent, other absent members null).
Json to_json(const LiveSnapshot& s);
// 64-bit hash of what a reader can see change (no times of generation).
uint64_t fingerprint(const LiveSnapshot& s);

// "Claude Code" for "claude_code" and "claude-code", the known agents' names,
// any other id unchanged.
std::string agent_display_label(std::string_view agent_id);
// Last path component of a directory (trailing "/" dropped, cut to
// MAX_NAME_BYTES), else `fallback`.
std::string project_label(const std::optional<std::string>& directory, std::string_view fallback);

// Merges one observation, its texts cut to their caps; a new session in a
// full table first drops the ended or idle session updated longest ago (with
// none such, the one updated longest ago). The caller holds the table lock.
void upsert_session(LiveTable& table, Observation obs, int64_t now, MergeOrigin origin);
// The snapshot of the table at `now`; the caller holds the table lock.
LiveSnapshot build_snapshot(const LiveTable& table, int64_t now);

// What the log scanner returns for one scan.
struct ScanResult {
  std::map<std::string, Observation> observations;
  std::set<std::string> unavailable;  // source labels, ascending
};

// The log scanner's state: per-file cursors once the scan is built; until
// then a scan reads nothing.
class LiveSources {
 public:
  ScanResult read(const std::filesystem::path& home, int64_t now);
  // The recent messages of a session in the table; `before` asks for an
  // older page.
  LiveMessagePage message_page(const std::string& key, const std::optional<std::string>& before);
};

// The hook event body of the live event routes.
struct LiveHookEventInput {
  HookProvider provider = HookProvider::claude;
  std::string event;
  Json payload;
};

// Times of the live monitor that tests shorten, and the tool locator they
// replace.
struct LiveTimings {
  int64_t done_delay_ms = 5000;  // a held stop turns done after this
  std::chrono::milliseconds tick{1800};
  // The command-line tool's path for a home folder, none when not found;
  // empty: the deploy code's locator.
  std::function<std::optional<std::string>(const std::filesystem::path& home)> locate_ctl{};
};

class LiveState : public LiveFeed, public std::enable_shared_from_this<LiveState> {
 public:
  using Clock = std::function<int64_t()>;

  // An empty table; `clock` gives "now" in epoch milliseconds (the wall
  // clock when empty).
  static std::shared_ptr<LiveState> create(std::filesystem::path home, std::filesystem::path db_path,
                                           LiveTimings timings = {}, Clock clock = {});

  // The current snapshot, built under the table lock.
  LiveSnapshot snapshot();
  // Sends the snapshot's compact JSON text to every subscriber.
  void publish(const LiveSnapshot& snapshot);
  // One scan: sources, hook verdict, merges, time rules; publishes only when
  // the fingerprint changed.
  void refresh();
  // Merges a hook event and publishes the snapshot (always).
  LiveSnapshot ingest_hook(const LiveHookEventInput& input);
  // Read acknowledgement of one session or all; publishes when it changed anything.
  LiveSnapshot mark_read(const std::optional<std::string>& session_id, bool all);
  // A page of the session's recent messages; "unavailable" for a key not in
  // the table (no log is read then). Reads files: call on a blocking worker.
  LiveMessagePage session_messages(const std::string& key, const std::optional<std::string>& before);

  // Runs `f` with the table locked (tests and the workshop use it).
  template <class F>
  auto with_table(F f) {
    std::lock_guard lock(table_mu_);
    return f(table_);
  }

  // LiveFeed
  std::optional<nlohmann::json> snapshot_json() override;
  std::shared_ptr<Broadcast> channel() override { return snapshots_; }

  const LiveTimings& timings() const { return timings_; }
  int64_t now() const { return clock_(); }

 private:
  LiveState(std::filesystem::path home, std::filesystem::path db_path, LiveTimings timings, Clock clock);

  std::filesystem::path db_path_;
  LiveTimings timings_;
  Clock clock_;
  std::shared_ptr<Broadcast> snapshots_;
  std::mutex table_mu_;
  LiveTable table_;
  std::mutex sources_mu_;
  LiveSources sources_;
  std::mutex message_mu_;  // guards the one cached message page, once pages have cache keys
};

// The tick task: one `refresh` on the blocking pool every `timings().tick`
// (missed ticks skipped, scans never overlap); a failed scan is reported on
// standard error and the next tick scans again. Never ends.
boost::asio::awaitable<void> tick_loop(std::shared_ptr<LiveState> state, boost::asio::thread_pool& blocking);

}  // namespace quillmere_engine::live
