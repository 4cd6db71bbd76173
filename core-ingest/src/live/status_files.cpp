/*
 * Reads the small JSON status files in Claude Code's sessions folder and merges one observation
 * per usable file into the map. read_status turns a document into an observation, and keep drops
 * those that are out of date unless their process still runs. The process checks rest on /proc,
 * signal 0 and the owner of the messaging socket. StatusFileMemory carries the last good readings
 * to the next scan, so a file that cannot be parsed at that moment does not make its session
 * vanish.
 */
#include "core_ingest/live/status_files.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core_ingest/parsers/mod.hpp"
#include "core_model/file_read.hpp"
#include "core_model/saturating.hpp"
#include "core_model/unicode.hpp"
#include "live/files.hpp"
#include "live/members.hpp"

namespace core_ingest::live {

namespace fs = std::filesystem;
namespace unicode = core_model::unicode;

namespace {

using members::member;
using members::string_member;
using members::is_true;
using members::string_is;

// One known status word and what it becomes. check_alive asks for the process test, which is
// needed where the status claims that work is going on.
struct StatusRow {
  std::string_view status;
  ObservationStatus obs;
  std::string_view text;
  bool check_alive;
};

constexpr StatusRow STATUS_ROWS[] = {
    {"busy", ObservationStatus::working, "正在处理任务", true},
    {"working", ObservationStatus::working, "正在处理任务", true},
    {"idle", ObservationStatus::idle, "等待新任务", false},
    {"waiting", ObservationStatus::needs_input, "需要你确认", false},
    {"blocked", ObservationStatus::needs_input, "需要你确认", false},
    {"permission", ObservationStatus::needs_input, "需要你确认", false},
    {"needs_input", ObservationStatus::needs_input, "需要你确认", false},
    {"waiting_for_input", ObservationStatus::needs_input, "需要你确认", false},
};


// The status file's "pid" when it is an integer from 2 to 2^31 - 1.
std::optional<int64_t> pid_of(const Json& doc) {
  auto it = doc.find("pid");
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    return u > INT32_MAX ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(u));
  }
  const auto v = it->get<int64_t>();
  return v < 2 || v > INT32_MAX ? std::nullopt : std::optional<int64_t>(v);
}

// True when the process named in the document runs and appears to be the one that wrote the file.
// Each failed check answers false.
bool alive(const Json& doc, const fs::path& file) {
  const auto found = pid_of(doc);
  if (!found) return false;
  const int64_t pid = *found;
  const std::string stem = file.stem().string();
  // The file must be named after its own pid: 1234.json has to contain pid 1234.
  if (!unicode::is_valid_utf8(stem) || stem != std::to_string(pid)) return false;
  if (!process_exists(pid)) return false;
  const std::string* sock = string_member(doc, "messagingSocketPath");
  // The socket is optional, so without a path the pid alone decides; with one, the socket must
  // exist and have the file's owner.
  if (!sock) return true;
  const fs::path sp(*sock);
  if (!sp.is_absolute()) return false;
  struct stat st {};
  std::optional<struct stat> meta;
  // lstat does not follow links, so a link at the socket's path is not accepted as a socket.
  if (::lstat(sp.c_str(), &st) == 0) meta = st;
  return socket_owner_matches_file(meta, file);
}

// The parent of `pid` from /proc; none when it cannot be read.
std::optional<int64_t> parent_of(int64_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = read_regular_file_nofollow(path, 4096);
  if (!text) return std::nullopt;
  // "pid (comm) state ppid ...": the name may hold anything, so read after its last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  auto skip_blanks = [&] {
    while (at < text->size() && (*text)[at] == ' ') ++at;
  };
  skip_blanks();
  while (at < text->size() && (*text)[at] != ' ') ++at;  // the state
  skip_blanks();
  int64_t ppid = 0;
  bool digits = false;
  // Digits stop being added once the value reaches INT32_MAX, so the multiplication by ten stays
  // far inside int64_t.
  for (; at < text->size() && (*text)[at] >= '0' && (*text)[at] <= '9' && ppid < INT32_MAX; ++at) {
    ppid = ppid * 10 + ((*text)[at] - '0');
    digits = true;
  }
  return digits ? std::optional<int64_t>(ppid) : std::nullopt;
}

// True when `pid` is a process this one started, or one of theirs: the
// engine's own AI calls.
bool started_by_us(int64_t pid) {
  const int64_t self = ::getpid();
  if (pid < 2 || pid == self) return false;
  int64_t at = pid;
  // Climbs from parent to parent until this process or the top of the tree is reached. The limit
  // of 32 steps ends the climb even if processes change during it.
  for (int depth = 0; depth < 32; ++depth) {
    const auto parent = parent_of(at);
    if (!parent || *parent < 2) return false;
    if (*parent == self) return true;
    at = *parent;
  }
  return false;
}

// The observation of one status file; none for a file that is passed over.
std::optional<Observation> read_status(const Json& doc, const fs::path& file) {
  if (!doc.is_object()) return std::nullopt;
  const std::string* sid = string_member(doc, "sessionId");
  if (!sid) return std::nullopt;
  // Sessions run by the engine itself would otherwise show up as the user's own.
  if (auto pid = pid_of(doc); pid && started_by_us(*pid)) return std::nullopt;
  auto time_it = doc.find("statusUpdatedAt");
  if (time_it == doc.end()) time_it = doc.find("updatedAt");
  // Without a time the status counts as 0, far outside the live window, so keep lets it through
  // only for a living process.
  const int64_t t = time_it == doc.end() ? 0 : parsers::parse_timestamp_ms(&*time_it);
  Observation o = Observation::make(SourceKind::claude_code, *sid);
  if (const std::string* cwd = string_member(doc, "cwd")) o.set_directory(*cwd);
  const std::string* name = string_member(doc, "name");
  o.title = clean_text(name ? std::string_view(*name) : std::string_view());
  const std::string* status = string_member(doc, "status");
  if (!status) return std::nullopt;
  // The words must match exactly; an unknown status yields no observation rather than a guessed
  // one.
  for (const auto& row : STATUS_ROWS) {
    if (row.status != *status) continue;
    if (row.check_alive && alive(doc, file)) o.process_alive = true;
    o.set_status(row.obs, t, row.text);
    return o;
  }
  return std::nullopt;
}

// A long task may leave its status untouched for longer than the live window, so a living process
// keeps an old entry in the map.
void keep(int64_t now_ms, ObservationMap& map, const Observation& o) {
  if (o.status_at_ms >= core_model::sat_sub(now_ms, LIVE_WINDOW_MS) || o.process_alive)
    merge_observation(now_ms, map, o);
}

}  // namespace

bool process_exists(int64_t pid) {
  // kill gives 0 and negative numbers a meaning of their own, addressing process groups, so they
  // must not get through.
  if (pid < 1 || pid > INT32_MAX) return false;
  // Signal 0 delivers nothing; the call just checks that the process exists and may be signalled.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // it exists, it is only not ours to signal
}

bool socket_owner_matches_file(const std::optional<struct stat>& socket_meta, const fs::path& status_file) {
  if (!socket_meta || !S_ISSOCK(socket_meta->st_mode)) return false;
  struct stat st {};
  if (::stat(status_file.c_str(), &st) != 0) return false;
  return socket_meta->st_uid == st.st_uid;
}

std::expected<void, IngestError> scan_claude_session_files(const fs::path& home, int64_t now_ms,
                                                           ObservationMap& map, StatusFileMemory& memory) {
  const fs::path dir = home / ".claude" / "sessions";
  std::error_code ec;
  const bool exists = fs::exists(dir, ec);
  if (ec) return std::unexpected(IngestError::io(ec));
  if (!exists) {
    // No folder means no sessions, so the remembered readings are dropped and the scan succeeds.
    // The error returns around this leave the memory as it was.
    memory.last.clear();
    return {};
  }
  auto entries = list_directory(dir);
  if (!entries) return std::unexpected(IngestError::io(entries.error()));

  StatusFileMemory next;
  for (const auto& entry : *entries) {
    if (!entry.regular) continue;
    const std::string name = unicode::to_valid_utf8(entry.name);
    if (!name.ends_with(".json")) continue;
    const fs::path file = dir / entry.name;
    auto text = read_regular_file_nofollow(file, MAX_STATUS_FILE_BYTES);
    // A file that could not be read is treated like one that did not parse, so both fall back on
    // the last reading.
    Json doc = text ? Json::parse(*text, nullptr, false) : Json(Json::value_t::discarded);
    if (doc.is_discarded()) {
      // Perhaps caught mid-write: its last reading stands in for this scan.
      if (auto it = memory.last.find(name); it != memory.last.end()) keep(now_ms, map, it->second);
      continue;
    }
    auto obs = read_status(doc, file);
    if (!obs) continue;
    keep(now_ms, map, *obs);
    next.last.emplace(name, std::move(*obs));
  }
  // Only files understood in this scan are carried forward. A deleted file is thereby forgotten,
  // and a broken one is covered for a single scan, since its old reading is not put into next.
  memory = std::move(next);
  return {};
}

}  // namespace core_ingest::live
