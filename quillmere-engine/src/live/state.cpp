#include "live/state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core_ingest/parsers/antigravity.hpp"
#include "core_model/json.hpp"
#include "core_model/saturating.hpp"
#include "core_model/scratch.hpp"
#include "core_model/types.hpp"
#include "core_model/unicode.hpp"
#include "deploy/hook_entries.hpp"
#include "deploy/locate_ctl.hpp"
#include "live/delivery.hpp"
#include "runtime.hpp"

namespace quillmere_engine::live {

namespace fs = std::filesystem;
using core_model::sat_add;
using core_model::sat_sub;
using core_ingest::live::cap_utf8;
using core_ingest::live::MAX_EDITED_FILES;
using core_ingest::live::MAX_NAME_BYTES;
using core_ingest::live::MAX_RECENT_ACTIONS;
using core_ingest::live::sat_add_u32;
using core_ingest::live::sat_inc;

namespace {

// Timers of the table's rules.
constexpr int64_t HOOK_FRESH_MS = 600000;       // hook data outranks log data this long
constexpr int64_t WORKING_FRESH_MS = 180000;    // a working observation older than this is stale
constexpr int64_t QUIET_AFTER_MS = 180001;      // a working session without news goes quiet
constexpr int64_t RECENT_STOP_MS = 60000;       // a stop this recent is held back as "finishing"
constexpr int64_t HANDOFF_EXPIRES_MS = 90001;   // an unanswered Claude hand-off expires
constexpr int64_t KEEP_READ_MS = 1800000;       // sessions leave after 30 minutes...
constexpr int64_t KEEP_UNREAD_MS = 7200000;     // ... or 2 hours while unread
constexpr int64_t ANTIGRAVITY_RECHECK_MS = 60000;

constexpr uint64_t sat_inc64(uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

struct LabelRow {
  std::string_view id;
  std::string_view label;
};
constexpr LabelRow AGENT_LABELS[] = {
    {"grok", "Grok"},          {"codex", "Codex"},         {"cursor", "Cursor"},
    {"opencode", "OpenCode"},  {"workbuddy", "WorkBuddy"}, {"claude_code", "Claude Code"},
    {"claude-code", "Claude Code"}, {"antigravity", "Antigravity"},
};

LiveStatus rank_of(LiveStatus s) { return s; }


// FNV-1a over the fingerprint's byte stream.
struct Hasher {
  uint64_t h = 0xcbf29ce484222325ULL;
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 0x100000001b3ULL;
    }
  }
  void u64(uint64_t v) { bytes(&v, sizeof v); }
  void i64(int64_t v) { bytes(&v, sizeof v); }
  void flag(bool v) { u64(v ? 1 : 0); }
  void text(std::string_view s) {
    bytes(s.data(), s.size());
    const unsigned char end = 0xFF;
    bytes(&end, 1);
  }
  void texts(const std::vector<std::string>& v) {
    u64(v.size());
    for (const auto& s : v) text(s);
  }
  void opt(const std::optional<std::string>& v) {
    flag(v.has_value());
    if (v) text(*v);
  }
  void opt(const std::optional<uint32_t>& v) {
    flag(v.has_value());
    if (v) u64(*v);
  }
};

bool is_confirmable(std::string_view status) {
  return status == "queued" || status == "sending" || status == "unknown" || status == "accepted";
}

std::optional<FileStamp> stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// The installed state of the Claude live hooks in `settings` for the located
// tool (none when not found) and the engine's database.
HookVerdict compute_hook_verdict(const fs::path& settings, const std::optional<std::string>& ctl,
                                 const fs::path& db_path) {
  const std::string db = core_model::unicode::to_valid_utf8(db_path.string());
  switch (deploy::live_hook_status(settings, ctl, db)) {
    case deploy::LiveHookStatus::Installed: return HookVerdict::installed;
    case deploy::LiveHookStatus::NeedsRepair: return HookVerdict::needs_repair;
    case deploy::LiveHookStatus::NotInstalled: break;
  }
  return HookVerdict::not_installed;
}

}  // namespace

std::string_view live_status_name(LiveStatus s) {
  switch (s) {
    case LiveStatus::needs_input: return "needs_input";
    case LiveStatus::working: return "working";
    case LiveStatus::done: return "done";
    case LiveStatus::idle: return "idle";
  }
  return "idle";
}

std::string agent_display_label(std::string_view agent_id) {
  for (const auto& row : AGENT_LABELS)
    if (row.id == agent_id) return std::string(row.label);
  return std::string(agent_id);
}

std::string project_label(const std::optional<std::string>& directory, std::string_view fallback) {
  if (directory) {
    std::string_view d = core_model::unicode::trim(*directory);
    while (!d.empty() && d.back() == '/') d.remove_suffix(1);
    const auto slash = d.rfind('/');
    std::string_view name = slash == std::string_view::npos ? d : d.substr(slash + 1);
    if (!name.empty() && name != "." && name != ".." && core_model::unicode::is_valid_utf8(name)) {
      std::string label(name);
      cap_utf8(label, MAX_NAME_BYTES);
      return label;
    }
  }
  return std::string(fallback);
}

namespace {

// Makes room for one more session: drops the ended or idle session updated
// longest ago, or, with every session still active, the one updated longest
// ago of all.
void evict_one(LiveTable& table) {
  auto older = [](const LiveSession& a, const LiveSession& b) {
    return a.updated_at_ms != b.updated_at_ms ? a.updated_at_ms < b.updated_at_ms : a.session_id < b.session_id;
  };
  auto ended = table.sessions.end(), any = table.sessions.end();
  for (auto it = table.sessions.begin(); it != table.sessions.end(); ++it) {
    const LiveSession& s = it->second;
    if (any == table.sessions.end() || older(s, any->second)) any = it;
    if ((s.status == LiveStatus::done || s.status == LiveStatus::idle) &&
        (ended == table.sessions.end() || older(s, ended->second)))
      ended = it;
  }
  if (ended != table.sessions.end()) table.sessions.erase(ended);
  else if (any != table.sessions.end()) table.sessions.erase(any);
}

}  // namespace

// ---- merge --------------------------------------------------------------------

namespace {

// The observation's folder; an Antigravity session without one takes the
// folder its workspace index names.
std::optional<std::string> observed_directory(const LiveTable& table, const Observation& obs) {
  std::optional<std::string> dir = obs.directory;
  constexpr std::string_view AG = "antigravity:";
  if (!dir && std::string_view(obs.key).starts_with(AG) && !table.antigravity_dirs.empty()) {
    auto it = table.antigravity_dirs.find(obs.key.substr(AG.size()));
    if (it != table.antigravity_dirs.end()) dir = it->second;
  }
  return dir;
}

// The observation's session, created (in a full table after one eviction)
// when it is new.
LiveSession& session_for(LiveTable& table, const Observation& obs, const std::optional<std::string>& dir) {
  if (table.sessions.size() >= MAX_LIVE_SESSIONS && !table.sessions.contains(obs.key)) evict_one(table);
  auto [it, created] = table.sessions.try_emplace(obs.key);
  LiveSession& s = it->second;
  if (created) {
    s.session_id = obs.key;
    s.agent_id = obs.agent_id;
    s.agent_label = agent_display_label(obs.agent_id);
    s.project_name = project_label(dir, s.agent_label);
    s.directory = dir;
    s.surface = obs.surface;
    s.started_at_ms = s.updated_at_ms = s.status_since_ms = obs.status_at_ms;
  }
  return s;
}

// A workshop receipt waiting for its message is received when a new prompt
// of the same text shows up; one waiting for the hook expires unless the
// session keeps to its prompt.
void settle_receipt(LiveSession& s, const Observation& obs) {
  if (!s.receipt) return;
  auto& r = *s.receipt;
  if (is_confirmable(r.status)) {
    for (const auto& item : obs.prompt_digests) {
      if (item.first < r.at_ms || item.second != r.text_hash) continue;
      const bool seen_before =
          s.last_observation && std::find(s.last_observation->prompt_digests.begin(),
                                          s.last_observation->prompt_digests.end(),
                                          item) != s.last_observation->prompt_digests.end();
      if (!seen_before) {
        r.status = "received";
        break;
      }
    }
  } else if (r.status == "waiting_hook") {
    const bool keeps = (obs.status == ObservationStatus::working || obs.status == ObservationStatus::idle) &&
                       (!obs.prompt_id || obs.prompt_id == s.prompt_id);
    if (!keeps) r.status = "expired";
  }
}

// What every origin merges: prompt id (hooks only), turn start, folder and
// surface.
void merge_place(LiveSession& s, const Observation& obs, const std::optional<std::string>& dir, MergeOrigin origin) {
  if (origin == MergeOrigin::hook) s.prompt_id = obs.prompt_id;
  s.turn_started_ms = std::max(s.turn_started_ms, obs.turn_started_ms);
  if (dir) {
    s.project_name = project_label(dir, s.project_name);
    s.directory = dir;
  }
  if (obs.surface) s.surface = obs.surface;
}

// A hook observation; it carries increments, not totals. True when it
// started a turn.
bool merge_hook(LiveSession& s, const Observation& obs, int64_t now) {
  const bool new_turn = obs.turn_count != 0;
  s.source = "hook";
  s.hook_fresh_until_ms = sat_add(now, HOOK_FRESH_MS);
  if (new_turn) {
    s.step_count = 0;
    s.turn_count = sat_inc(s.turn_count);
    s.todo_done.reset();
    s.todo_total.reset();
    s.todo_step.reset();
    s.detail.reset();
    s.recent_actions.clear();
  }
  s.step_count = sat_add_u32(s.step_count, obs.step_count);
  if (obs.todo) {
    s.todo_done = obs.todo->todo_done;
    s.todo_total = obs.todo->todo_total;
    s.todo_step = obs.todo->todo_step.empty() ? std::nullopt : std::optional<std::string>(obs.todo->todo_step);
  }
  for (const auto& a : obs.recent_actions)
    if (s.recent_actions.empty() || s.recent_actions.back() != a) s.recent_actions.push_back(a);
  if (s.recent_actions.size() > MAX_RECENT_ACTIONS)
    s.recent_actions.erase(s.recent_actions.begin(), s.recent_actions.end() - MAX_RECENT_ACTIONS);
  // Capped like the log path's list, so a long session cannot grow it without end.
  for (const auto& f : obs.edited_files)
    if (std::find(s.edited_files.begin(), s.edited_files.end(), f) == s.edited_files.end())
      s.edited_files.push_back(f);
  if (s.edited_files.size() > MAX_EDITED_FILES)
    s.edited_files.erase(s.edited_files.begin(), s.edited_files.end() - MAX_EDITED_FILES);
  if (!(obs.status_text == "继续处理" && !s.summary.empty() && s.status != LiveStatus::needs_input)) {
    s.summary = obs.status_text;
    s.phase = obs.phase;
  }
  if (obs.current_tool) s.current_tool = obs.current_tool;
  else if (new_turn || s.status == LiveStatus::needs_input) s.current_tool.reset();
  s.updated_at_ms = obs.status_at_ms;
  s.pending_done_since.reset();
  return new_turn;
}

// A log observation: totals. Whether it started a turn, or none when its
// status is not to be applied (an unchanged or outranked observation; `obs`
// may then have been moved into the session).
std::optional<bool> merge_log(LiveSession& s, Observation& obs, int64_t now) {
  if (s.last_observation && *s.last_observation == obs) return std::nullopt;
  if (obs.log_size_mb != 0) s.log_size_mb = obs.log_size_mb;
  if (!obs.edited_files.empty()) s.edited_files = obs.edited_files;
  if (s.recent_actions.empty()) s.recent_actions = obs.recent_actions;
  s.todo_step = obs.todo && !obs.todo->todo_step.empty() ? std::optional<std::string>(obs.todo->todo_step)
                                                         : std::nullopt;
  s.detail = !obs.title.empty() ? std::optional<std::string>(obs.title) : s.todo_step;
  if (s.source == "hook" && (s.hook_fresh_until_ms > now || obs.status_at_ms <= s.updated_at_ms)) return std::nullopt;
  if (s.last_observation && s.last_observation->status == obs.status &&
      s.last_observation->status_at_ms == obs.status_at_ms && obs.turn_count <= s.last_observation->turn_count &&
      s.last_observation->process_alive == obs.process_alive) {
    s.last_observation = std::move(obs);
    return std::nullopt;
  }
  const bool new_turn = s.last_observation && obs.turn_count > s.last_observation->turn_count;
  s.source = "log";
  s.summary = obs.status_text;
  s.phase = obs.phase;
  s.recent_actions = obs.recent_actions;
  s.current_tool = obs.current_tool;
  s.step_count = obs.step_count;
  s.turn_count = obs.turn_count;
  s.todo_done = obs.todo ? std::optional<uint32_t>(obs.todo->todo_done) : std::nullopt;
  s.todo_total = obs.todo ? std::optional<uint32_t>(obs.todo->todo_total) : std::nullopt;
  s.last_observation = obs;
  s.updated_at_ms = obs.status_at_ms;
  s.pending_done_since.reset();
  return new_turn;
}

// The observed status by the time rules; a change (or a new turn) restamps
// the status and a new need for input is numbered for notification.
void apply_status(LiveTable& table, LiveSession& s, const Observation& obs, int64_t age, MergeOrigin origin,
                  bool new_turn) {
  const LiveStatus before = s.status;
  switch (obs.status) {
    case ObservationStatus::needs_input:
      s.status = LiveStatus::needs_input;
      break;
    case ObservationStatus::working:
      if (age <= WORKING_FRESH_MS || obs.process_alive) {
        s.status = LiveStatus::working;
      } else {
        s.status = LiveStatus::idle;
        s.summary = "最近没有新进展";
      }
      break;
    case ObservationStatus::attention:
      s.status = LiveStatus::idle;
      s.phase = "stopped";
      break;
    case ObservationStatus::done:
      s.phase = "finished";
      if (origin != MergeOrigin::initial_scan && (age < RECENT_STOP_MS || s.was_working)) {
        s.pending_done_since = obs.status_at_ms;
        s.summary = "快完成了…";
        s.status = LiveStatus::working;
      } else {
        s.status = LiveStatus::idle;
      }
      break;
    case ObservationStatus::idle:
      s.status = LiveStatus::idle;
      break;
  }
  s.was_working = s.status == LiveStatus::working;
  if (s.status != before || new_turn) {
    s.status_since_ms = obs.status_at_ms;
    s.unread = s.status == LiveStatus::needs_input;
    if (origin != MergeOrigin::initial_scan && s.status == LiveStatus::needs_input) {
      table.notify_counter = sat_inc64(table.notify_counter);
      s.notify_seq = table.notify_counter;
    }
  }
}

}  // namespace

void upsert_session(LiveTable& table, Observation obs, int64_t now, MergeOrigin origin) {
  // AI calls of this system (the engine's, the command-line tool's) run
  // agents in scratch folders of ours; their hooks report them like any
  // session.
  if (obs.directory && core_model::scratch::is_engine_scratch(*obs.directory)) return;
  obs.cap_texts();
  const int64_t age = sat_sub(now, obs.status_at_ms);
  const std::optional<std::string> dir = observed_directory(table, obs);
  LiveSession& s = session_for(table, obs, dir);
  settle_receipt(s, obs);
  merge_place(s, obs, dir, origin);
  bool new_turn = false;
  if (origin == MergeOrigin::hook) {
    new_turn = merge_hook(s, obs, now);
  } else {
    const auto merged = merge_log(s, obs, now);
    if (!merged) return;
    new_turn = *merged;
  }
  apply_status(table, s, obs, age, origin, new_turn);
}

// ---- snapshot -----------------------------------------------------------------

LiveSnapshot build_snapshot(const LiveTable& table, int64_t now) {
  LiveSnapshot snap;
  snap.generated_at_ms = now;
  snap.scanned_at_ms = table.scanned_at_ms;
  snap.unavailable = table.unavailable;
  const bool installed = table.hook_verdict == HookVerdict::installed;
  snap.claude_live_hook_installed = installed;
  snap.claude_live_hook_needs_repair = table.hook_verdict == HookVerdict::needs_repair;
  snap.sessions.reserve(table.sessions.size());
  for (const auto& [key, s] : table.sessions) {
    LiveSessionRow r;
    r.session_id = s.session_id;
    r.delivery = delivery::delivery_capabilities(s, installed, now);
    r.receipt = s.receipt;
    r.agent_id = s.agent_id;
    r.agent_label = s.agent_label;
    r.project_name = s.project_name;
    r.directory = s.directory;
    r.surface = s.surface;
    r.status = s.status;
    r.source = s.source;
    r.summary = s.summary;
    r.phase = s.phase;
    r.recent_actions = s.recent_actions;
    r.edited_files = s.edited_files;
    r.log_size_mb = s.log_size_mb;
    r.current_tool = s.current_tool;
    r.detail = s.detail;
    r.step_count = s.step_count;
    r.turn_count = s.turn_count;
    r.todo_done = s.todo_done;
    r.todo_total = s.todo_total;
    r.todo_step = s.todo_step;
    r.started_at_ms = s.started_at_ms;
    r.updated_at_ms = s.updated_at_ms;
    r.status_since_ms = s.status_since_ms;
    r.turn_started_ms = s.turn_started_ms;
    r.unread = s.unread;
    r.notify_seq = s.notify_seq;
    snap.sessions.push_back(std::move(r));
  }
  std::stable_sort(snap.sessions.begin(), snap.sessions.end(), [](const LiveSessionRow& a, const LiveSessionRow& b) {
    if (a.status != b.status) return rank_of(a.status) < rank_of(b.status);
    if (a.updated_at_ms != b.updated_at_ms) return a.updated_at_ms > b.updated_at_ms;
    return a.session_id < b.session_id;
  });
  for (const auto& r : snap.sessions) {
    if (r.status == LiveStatus::needs_input) ++snap.needs_input_count;
    if (r.status == LiveStatus::working) ++snap.working_count;
    if (r.status == LiveStatus::done && r.unread) ++snap.done_count;
  }
  return snap;
}

Json to_json(const std::optional<WorkshopReceipt>& receipt) {
  if (!receipt) return nullptr;
  Json rc = Json::object();
  rc["request_id"] = receipt->request_id;
  rc["status"] = receipt->status;
  rc["at_ms"] = receipt->at_ms;
  return rc;
}

Json to_json(const LiveSnapshot& s) {
  Json doc = Json::object();
  doc["generated_at_ms"] = s.generated_at_ms;
  doc["scanned_at_ms"] = s.scanned_at_ms;
  doc["unavailable"] = s.unavailable;
  doc["claude_live_hook_installed"] = s.claude_live_hook_installed;
  doc["claude_live_hook_needs_repair"] = s.claude_live_hook_needs_repair;
  doc["needs_input_count"] = s.needs_input_count;
  doc["working_count"] = s.working_count;
  doc["done_count"] = s.done_count;
  Json rows = Json::array();
  for (const auto& r : s.sessions) {
    Json row = Json::object();
    row["session_id"] = r.session_id;
    row["delivery"] = r.delivery;
    if (r.receipt) row["receipt"] = to_json(r.receipt);
    row["agent_id"] = r.agent_id;
    row["agent_label"] = r.agent_label;
    row["project_name"] = r.project_name;
    row["directory"] = core_model::json::or_null<Json>(r.directory);
    if (r.surface) row["surface"] = *r.surface;
    row["status"] = std::string(live_status_name(r.status));
    row["source"] = r.source;
    row["summary"] = r.summary;
    row["phase"] = r.phase;
    row["recent_actions"] = r.recent_actions;
    row["edited_files"] = r.edited_files;
    row["log_size_mb"] = r.log_size_mb;
    row["current_tool"] = core_model::json::or_null<Json>(r.current_tool);
    row["detail"] = core_model::json::or_null<Json>(r.detail);
    row["step_count"] = r.step_count;
    row["turn_count"] = r.turn_count;
    row["todo_done"] = core_model::json::or_null<Json>(r.todo_done);
    row["todo_total"] = core_model::json::or_null<Json>(r.todo_total);
    row["todo_step"] = core_model::json::or_null<Json>(r.todo_step);
    row["started_at_ms"] = r.started_at_ms;
    row["updated_at_ms"] = r.updated_at_ms;
    row["status_since_ms"] = r.status_since_ms;
    row["turn_started_ms"] = r.turn_started_ms;
    row["unread"] = r.unread;
    row["notify_seq"] = r.notify_seq;
    rows.push_back(std::move(row));
  }
  doc["sessions"] = std::move(rows);
  return doc;
}

uint64_t fingerprint(const LiveSnapshot& s) {
  Hasher h;
  h.flag(s.claude_live_hook_installed);
  h.flag(s.claude_live_hook_needs_repair);
  h.texts(s.unavailable);
  h.u64(s.needs_input_count);
  h.u64(s.working_count);
  h.u64(s.done_count);
  h.u64(s.sessions.size());
  for (const auto& r : s.sessions) {
    h.text(r.session_id);
    h.text(r.phase);
    h.texts(r.recent_actions);
    h.texts(r.edited_files);
    h.opt(r.todo_step);
    h.i64(r.turn_started_ms);
    h.texts(r.delivery);
    h.flag(r.receipt.has_value());
    if (r.receipt) {
      h.text(r.receipt->request_id);
      h.text(r.receipt->status);
      h.text(r.receipt->text_hash);
      h.i64(r.receipt->at_ms);
    }
    h.text(live_status_name(r.status));
    h.text(r.summary);
    h.i64(r.updated_at_ms);
    h.text(r.project_name);
    h.opt(r.detail);
    h.u64(r.step_count);
    h.u64(r.turn_count);
    h.opt(r.todo_done);
    h.opt(r.todo_total);
    h.flag(r.unread);
    h.u64(r.notify_seq);
  }
  return h.h;
}

// ---- LiveState ----------------------------------------------------------------

LiveState::LiveState(fs::path home, fs::path db_path, LiveTimings timings, Clock clock)
    : db_path_(std::move(db_path)),
      timings_(timings),
      clock_(clock ? std::move(clock) : Clock(&core_model::types::now_ms)),
      snapshots_(Broadcast::create(64)) {
  table_.home = std::move(home);
}

std::shared_ptr<LiveState> LiveState::create(fs::path home, fs::path db_path, LiveTimings timings, Clock clock) {
  return std::shared_ptr<LiveState>(new LiveState(std::move(home), std::move(db_path), timings, std::move(clock)));
}

LiveSnapshot LiveState::snapshot() {
  const int64_t now = clock_();
  std::lock_guard lock(table_mu_);
  return build_snapshot(table_, now);
}

void LiveState::publish(const LiveSnapshot& snapshot) {
  std::string text;
  try {
    text = to_json(snapshot).dump();
  } catch (const std::exception&) {
    return;  // text that is not UTF-8: nothing is sent
  }
  snapshots_->publish(std::move(text));
}

std::optional<nlohmann::json> LiveState::snapshot_json() {
  try {
    return nlohmann::json(to_json(snapshot()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

namespace antigravity = core_ingest::parsers::antigravity;

// The hook verdict's inputs: the settings file's stamp and, when the file
// exists, the located command-line tool.
struct SettingsCheck {
  fs::path settings;
  std::optional<FileStamp> stamp;
  std::optional<std::string> ctl;
};

SettingsCheck check_settings(const fs::path& home, const LiveTimings& timings) {
  SettingsCheck check;
  check.settings = home / ".claude" / "settings.json";
  check.stamp = stamp_of(check.settings);
  if (check.stamp) {
    if (timings.locate_ctl) {
      check.ctl = timings.locate_ctl(home);
    } else if (auto located = deploy::locate_ctl_executable(home)) {
      check.ctl = std::move(*located);
    }
  }
  return check;
}

bool any_antigravity(const ScanResult& scan) {
  return std::any_of(scan.observations.begin(), scan.observations.end(),
                     [](const auto& kv) { return kv.second.agent_id == "antigravity"; });
}

// What a look at the Antigravity workspace index gave: nothing unless it
// was due, new folders only when the index changed.
struct AntigravityCheck {
  bool checked = false;
  std::optional<antigravity::AgIndexStamp> stamp;
  std::optional<std::unordered_map<std::string, std::string>> dirs;
};

// The index is looked at no more than once a minute.
AntigravityCheck check_antigravity(const fs::path& home, int64_t now, int64_t checked_at,
                                   const std::optional<antigravity::AgIndexStamp>& old_stamp) {
  AntigravityCheck check;
  if (checked_at != 0 && sat_sub(now, checked_at) <= ANTIGRAVITY_RECHECK_MS) return check;
  check.checked = true;
  check.stamp = antigravity::antigravity_index_stamp(home);
  if (check.stamp != old_stamp) {
    std::unordered_map<std::string, std::string> dirs;
    for (auto& [id, meta] : antigravity::load_antigravity_workspace_index(home))
      if (meta.workspace_dir) dirs.emplace(id, *meta.workspace_dir);
    check.dirs = std::move(dirs);
  }
  return check;
}

// Merges a scan, the hook verdict and the index look into the table (locked
// by the caller).
void merge_scan(LiveTable& t, ScanResult& scan, HookVerdict verdict, const SettingsCheck& settings,
                AntigravityCheck& ag, int64_t now) {
  const MergeOrigin origin = t.scanned_at_ms != 0 ? MergeOrigin::scan : MergeOrigin::initial_scan;
  t.hook_verdict = verdict;
  t.settings_checked = true;
  t.settings_stamp = settings.stamp;
  t.settings_ctl = settings.ctl;
  t.unavailable.clear();
  for (const auto& label : scan.unavailable) t.unavailable.push_back(agent_display_label(label));
  if (ag.checked) {
    t.antigravity_checked_at_ms = now;
    t.antigravity_stamp = ag.stamp;
    if (ag.dirs) t.antigravity_dirs = std::move(*ag.dirs);
  }
  for (auto& [key, s] : t.sessions)
    if (s.last_observation && s.last_observation->process_alive && !scan.observations.contains(key))
      s.last_observation.reset();
  for (auto& [key, obs] : scan.observations) upsert_session(t, std::move(obs), now, origin);
}

// The time rules at `now` (table locked by the caller): hand-offs expire,
// held stops turn done and are numbered for notification, quiet working
// sessions go idle, old sessions leave.
void apply_time_rules(LiveTable& t, int64_t now, int64_t done_delay_ms) {
  std::vector<std::string> newly_done, removed;
  for (auto& [key, s] : t.sessions) {
    // A "sending" receipt this old belongs to a delivery task that died after
    // admission; left alone it would refuse the session's nudges for ever.
    if (s.receipt && (s.receipt->status == "waiting_hook" || s.receipt->status == "sending") &&
        sat_sub(now, s.receipt->at_ms) >= HANDOFF_EXPIRES_MS)
      s.receipt->status = "expired";
    if (s.pending_done_since && sat_sub(now, *s.pending_done_since) >= done_delay_ms) {
      s.pending_done_since.reset();
      if (s.status != LiveStatus::needs_input) {
        const LiveStatus before = s.status;
        s.status_since_ms = now;
        s.unread = true;
        s.status = LiveStatus::done;
        s.summary = "已完成，等你查看";
        s.was_working = false;
        if (before != LiveStatus::done) newly_done.push_back(key);
      }
    }
    if (s.status == LiveStatus::working) {
      if (s.last_observation && s.last_observation->process_alive) continue;
      if (s.hook_fresh_until_ms <= now && sat_sub(now, s.updated_at_ms) >= QUIET_AFTER_MS) {
        s.status = LiveStatus::idle;
        s.status_since_ms = now;
        s.current_tool.reset();
        s.summary = "已静默";
        s.was_working = false;
      }
    }
    const int64_t age = sat_sub(now, s.updated_at_ms);
    if (age > KEEP_READ_MS && (age > KEEP_UNREAD_MS || !s.unread)) removed.push_back(key);
  }
  for (const auto& key : newly_done) {
    t.notify_counter = sat_inc64(t.notify_counter);
    t.sessions[key].notify_seq = t.notify_counter;
  }
  for (const auto& key : removed) t.sessions.erase(key);
}

}  // namespace

void LiveState::refresh() {
  const int64_t now = clock_();
  fs::path home;
  {
    std::lock_guard lock(table_mu_);
    home = table_.home;
  }
  ScanResult scan;
  {
    std::lock_guard lock(sources_mu_);
    scan = sources_.read(home, now);
  }

  // Hook verdict, recomputed only when the settings file or the located
  // tool changed.
  const SettingsCheck settings = check_settings(home, timings_);
  std::optional<HookVerdict> verdict;
  {
    std::lock_guard lock(table_mu_);
    if (table_.settings_checked && table_.settings_stamp == settings.stamp && table_.settings_ctl == settings.ctl)
      verdict = table_.hook_verdict;
  }
  if (!verdict)
    verdict = settings.stamp ? compute_hook_verdict(settings.settings, settings.ctl, db_path_)
                             : HookVerdict::not_installed;

  // Antigravity workspace index, only when needed.
  AntigravityCheck ag;
  if (any_antigravity(scan)) {
    int64_t checked_at = 0;
    std::optional<antigravity::AgIndexStamp> old_stamp;
    {
      std::lock_guard lock(table_mu_);
      checked_at = table_.antigravity_checked_at_ms;
      old_stamp = table_.antigravity_stamp;
    }
    ag = check_antigravity(home, now, checked_at, old_stamp);
  }

  LiveSnapshot snap;
  bool changed = false;
  {
    std::lock_guard lock(table_mu_);
    merge_scan(table_, scan, *verdict, settings, ag, now);
    apply_time_rules(table_, now, timings_.done_delay_ms);
    table_.scanned_at_ms = now;
    snap = build_snapshot(table_, now);
    const uint64_t fp = fingerprint(snap);
    if (table_.published_fingerprint != fp) {
      table_.published_fingerprint = fp;
      changed = true;
    }
  }
  if (changed) publish(snap);
}

LiveSnapshot LiveState::ingest_hook(const LiveHookEventInput& input) {
  const int64_t now = clock_();
  LiveSnapshot snap;
  {
    std::lock_guard lock(table_mu_);
    if (auto obs = Observation::from_hook(input.provider, input.event, input.payload, now)) {
      if (input.provider == HookProvider::claude && input.payload.is_object()) {
        auto claim = input.payload.find("workshop_claim");
        auto it = table_.sessions.find(obs->key);
        if (claim != input.payload.end() && claim->is_string() && it != table_.sessions.end() &&
            input.event == "PostToolUse" && it->second.receipt &&
            it->second.receipt->request_id == claim->get_ref<const std::string&>() &&
            (it->second.receipt->status == "waiting_hook" || it->second.receipt->status == "sending"))
          it->second.receipt->status = "provided";
      }
      upsert_session(table_, std::move(*obs), now, MergeOrigin::hook);
    }
    snap = build_snapshot(table_, now);
  }
  publish(snap);
  return snap;
}

LiveSnapshot LiveState::mark_read(const std::optional<std::string>& session_id, bool all) {
  const int64_t now = clock_();
  LiveSnapshot snap;
  bool changed = false;
  {
    std::lock_guard lock(table_mu_);
    auto ack = [&](LiveSession& s) {
      if (s.unread) {
        s.unread = false;
        changed = true;
      }
      if (s.status == LiveStatus::done) {
        s.status = LiveStatus::idle;
        s.status_since_ms = now;
        s.pending_done_since.reset();
        changed = true;
      }
    };
    if (all) {
      for (auto& [key, s] : table_.sessions) ack(s);
    } else if (session_id) {
      if (auto it = table_.sessions.find(*session_id); it != table_.sessions.end()) ack(it->second);
    }
    snap = build_snapshot(table_, now);
  }
  if (changed) publish(snap);
  return snap;
}

LiveMessagePage LiveState::session_messages(const std::string& key, const std::optional<std::string>& before) {
  {
    std::lock_guard lock(table_mu_);
    if (!table_.sessions.contains(key)) return unavailable_page(key);
  }
  MessageSource source;
  {
    std::lock_guard lock(sources_mu_);
    source = sources_.message_source(key);
  }
  const std::optional<std::string> cache_key = source.cache_key(before);
  if (cache_key) {
    std::lock_guard lock(message_mu_);
    if (message_cache_ && message_cache_->first == *cache_key) return message_cache_->second;
  }
  LiveMessagePage page = source.read(before);
  if (cache_key) {
    std::lock_guard lock(message_mu_);
    message_cache_.emplace(*cache_key, page);
  }
  return page;
}

boost::asio::awaitable<void> tick_loop(std::shared_ptr<LiveState> state, boost::asio::thread_pool& blocking) {
  namespace asio = boost::asio;
  using SteadyClock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto period = std::max<SteadyClock::duration>(state->timings().tick, std::chrono::milliseconds(1));
  auto next = SteadyClock::now();
  for (;;) {
    std::string failure;
    try {
      auto job = [state] {
        state->refresh();
        return 0;
      };
      const int done = co_await run_blocking(blocking, std::move(job));
      (void)done;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (!failure.empty()) std::fprintf(stderr, "Live session scan failed: %s\n", failure.c_str());
    // Missed ticks are skipped, not bunched.
    next += period;
    const auto now = SteadyClock::now();
    while (next <= now) next += period;
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace quillmere_engine::live
