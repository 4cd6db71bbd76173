/*
 * Converts live snapshots, their session rows and workshop receipts to and from JSON, and looks up
 * the row that a notification or a workshop message refers to. Decoding is all or nothing: the
 * first bad field, or one bad row, fails the whole snapshot. The lookups return a copy of a row
 * only if its id is unique and the caller's details still match, so a request made against an
 * earlier state is turned down.
 */
#include "quillmere_desktop/core/live_records.hpp"

#include "core_model/unicode.hpp"

namespace quillmere_desktop::core {

namespace cj = core_model::json;

namespace {

// Reads one member into `slot`; the first failure is kept in `err`.
struct Reader {
  // Held by reference, so the JSON value must outlive the reader.
  const Json& obj;
  std::optional<DecodeError> err;

  template <class T>
  void req(std::string_view key, T& slot) {
    // After a failure, later reads are skipped. Callers can therefore list all their fields and
    // check err once at the end, and the order of the reads decides which error is reported.
    if (err) return;
    auto v = cj::required<T>(obj, key);
    if (!v) err = DecodeError{v.error().message};
    else slot = std::move(*v);
  }
  template <class T>
  void opt(std::string_view key, std::optional<T>& slot) {
    if (err) return;
    auto v = cj::optional<T>(obj, key);
    if (!v) err = DecodeError{v.error().message};
    else slot = std::move(*v);
  }
};

template <class T>
void put(Json& j, const char* key, const std::optional<T>& v) {
  // An empty optional leaves its key out instead of writing null.
  if (v) j[key] = *v;
}

// Run before any member is read, so that a wrong top-level type gets an error naming the record.
std::expected<void, DecodeError> need_object(const Json& j, std::string_view what) {
  if (!j.is_object()) return std::unexpected(DecodeError{std::string(what) + " is not an object"});
  return {};
}

}  // namespace

std::expected<WorkshopReceipt, DecodeError> WorkshopReceipt::decode(const Json& j) {
  if (auto ok = need_object(j, "receipt"); !ok) return std::unexpected(ok.error());
  WorkshopReceipt r;
  Reader rd{j, {}};
  rd.req("request_id", r.request_id);
  rd.req("status", r.status);
  rd.req("at_ms", r.at_ms);
  if (rd.err) return std::unexpected(*rd.err);
  return r;
}

Json WorkshopReceipt::encode() const {
  Json j = Json::object();
  j["request_id"] = request_id;
  j["status"] = status;
  j["at_ms"] = at_ms;
  return j;
}

std::expected<LiveSessionDTO, DecodeError> LiveSessionDTO::decode(const Json& j) {
  if (auto ok = need_object(j, "session row"); !ok) return std::unexpected(ok.error());
  LiveSessionDTO s;
  Reader rd{j, {}};
  rd.req("session_id", s.session_id);
  rd.req("agent_id", s.agent_id);
  rd.req("agent_label", s.agent_label);
  rd.req("project_name", s.project_name);
  rd.opt("directory", s.directory);
  rd.opt("surface", s.surface);
  rd.req("status", s.status);
  rd.req("source", s.source);
  rd.req("summary", s.summary);
  rd.opt("recent_actions", s.recent_actions);
  rd.opt("edited_files", s.edited_files);
  rd.opt("log_size_mb", s.log_size_mb);
  rd.opt("current_tool", s.current_tool);
  rd.opt("detail", s.detail);
  rd.req("step_count", s.step_count);
  rd.req("turn_count", s.turn_count);
  rd.opt("todo_done", s.todo_done);
  rd.opt("todo_total", s.todo_total);
  rd.opt("todo_step", s.todo_step);
  rd.req("started_at_ms", s.started_at_ms);
  rd.req("updated_at_ms", s.updated_at_ms);
  rd.req("status_since_ms", s.status_since_ms);
  rd.opt("turn_started_ms", s.turn_started_ms);
  rd.req("unread", s.unread);
  rd.req("notify_seq", s.notify_seq);
  rd.opt("phase", s.phase);
  rd.opt("delivery", s.delivery);
  if (rd.err) return std::unexpected(*rd.err);
  // A missing or null receipt leaves the field empty. Anything else must decode as a receipt, or
  // the whole row is rejected.
  if (auto it = j.find("receipt"); it != j.end() && !it->is_null()) {
    auto r = WorkshopReceipt::decode(*it);
    if (!r) return std::unexpected(r.error());
    s.receipt = std::move(*r);
  }
  return s;
}

Json LiveSessionDTO::encode() const {
  Json j = Json::object();
  j["session_id"] = session_id;
  j["agent_id"] = agent_id;
  j["agent_label"] = agent_label;
  j["project_name"] = project_name;
  put(j, "directory", directory);
  put(j, "surface", surface);
  j["status"] = status;
  j["source"] = source;
  j["summary"] = summary;
  put(j, "recent_actions", recent_actions);
  put(j, "edited_files", edited_files);
  put(j, "log_size_mb", log_size_mb);
  put(j, "current_tool", current_tool);
  put(j, "detail", detail);
  j["step_count"] = step_count;
  j["turn_count"] = turn_count;
  put(j, "todo_done", todo_done);
  put(j, "todo_total", todo_total);
  put(j, "todo_step", todo_step);
  j["started_at_ms"] = started_at_ms;
  j["updated_at_ms"] = updated_at_ms;
  j["status_since_ms"] = status_since_ms;
  put(j, "turn_started_ms", turn_started_ms);
  j["unread"] = unread;
  j["notify_seq"] = notify_seq;
  put(j, "phase", phase);
  put(j, "delivery", delivery);
  if (receipt) j["receipt"] = receipt->encode();
  return j;
}

// Detail made up only of whitespace counts as missing, so the project name is used.
std::string LiveSessionDTO::headline() const {
  if (detail) {
    const auto t = core_model::unicode::trim(*detail);
    if (!t.empty()) return std::string(t);
  }
  return project_name;
}

// Measures from the turn's start to the last update: 1,000 to 61,000 gives 60,000. A start below
// 1, or an update no later than the start, gives no duration.
std::optional<int64_t> LiveSessionDTO::turn_duration() const {
  if (!turn_started_ms || *turn_started_ms < 1) return std::nullopt;
  const int64_t d = updated_at_ms - *turn_started_ms;
  if (d <= 0) return std::nullopt;
  return d;
}

// notification_target checks these same keys against the current row, so the two must change
// together. A missing turn start is written as 0.
Json LiveSessionDTO::notification_identity() const {
  Json j = Json::object();
  j["session_id"] = session_id;
  j["agent_id"] = agent_id;
  j["sequence"] = notify_seq;
  j["status_since_ms"] = status_since_ms;
  j["turn_started_ms"] = turn_started_ms.value_or(0);
  return j;
}

// The caller must name the very turn that is running; a message meant for an earlier turn is
// refused. A row without a delivery list accepts no mode at all.
bool LiveSessionDTO::accepts_workshop_message(int64_t turn, std::string_view mode) const {
  if (status != "working" || turn <= 0 || !turn_started_ms || *turn_started_ms != turn || !delivery) return false;
  for (const auto& m : *delivery)
    if (m == mode) return true;
  return false;
}

std::expected<LiveSnapshotDTO, DecodeError> LiveSnapshotDTO::decode(const Json& j) {
  if (auto ok = need_object(j, "snapshot"); !ok) return std::unexpected(ok.error());
  LiveSnapshotDTO s;
  Reader rd{j, {}};
  rd.req("generated_at_ms", s.generated_at_ms);
  rd.opt("scanned_at_ms", s.scanned_at_ms);
  rd.opt("unavailable", s.unavailable);
  rd.req("claude_live_hook_installed", s.claude_live_hook_installed);
  rd.req("claude_live_hook_needs_repair", s.claude_live_hook_needs_repair);
  rd.req("needs_input_count", s.needs_input_count);
  rd.req("working_count", s.working_count);
  rd.req("done_count", s.done_count);
  if (rd.err) return std::unexpected(*rd.err);
  // Read by hand because each row needs its own decoder. An empty array is fine, but a missing or
  // differently typed member is an error.
  const auto it = j.find("sessions");
  if (it == j.end() || !it->is_array()) return std::unexpected(DecodeError{"sessions: expected an array"});
  s.sessions.reserve(it->size());
  for (const auto& row : *it) {
    auto r = LiveSessionDTO::decode(row);
    if (!r) return std::unexpected(r.error());
    s.sessions.push_back(std::move(*r));
  }
  return s;
}

std::expected<LiveSnapshotDTO, DecodeError> LiveSnapshotDTO::decode_text(std::string_view body) {
  auto doc = cj::parse_strict(body);
  if (!doc) return std::unexpected(DecodeError{doc.error().message});
  return decode(*doc);
}

Json LiveSnapshotDTO::encode() const {
  Json j = Json::object();
  j["generated_at_ms"] = generated_at_ms;
  put(j, "scanned_at_ms", scanned_at_ms);
  put(j, "unavailable", unavailable);
  j["claude_live_hook_installed"] = claude_live_hook_installed;
  j["claude_live_hook_needs_repair"] = claude_live_hook_needs_repair;
  j["needs_input_count"] = needs_input_count;
  j["working_count"] = working_count;
  j["done_count"] = done_count;
  Json rows = Json::array();
  for (const auto& s : sessions) rows.push_back(s.encode());
  j["sessions"] = std::move(rows);
  return j;
}

// The cutoff is relative to the snapshot's own time, not the clock, so the count for a given
// snapshot doesn't change. A row exactly kRecentMs old is already excluded.
int64_t LiveSnapshotDTO::recent_done_count() const {
  int64_t n = 0;
  for (const auto& s : sessions)
    if (s.status == "done" && s.unread && s.status_since_ms > generated_at_ms - kRecentMs) ++n;
  return n;
}

// A duplicated id gives null, just like an unknown one, so that no caller acts on the wrong row.
// The pointer refers into sessions and is valid only while that vector is unchanged.
const LiveSessionDTO* LiveSnapshotDTO::unique_session(std::string_view id) const {
  const LiveSessionDTO* found = nullptr;
  for (const auto& s : sessions) {
    if (s.session_id != id) continue;
    if (found) return nullptr;
    found = &s;
  }
  return found;
}

// Finds the row a notification was made for, provided it is still in the same state. A new
// sequence, status time or turn start means the row has moved on, and nothing is returned.
std::optional<LiveSessionDTO> LiveSnapshotDTO::notification_target(const Json& info) const {
  if (!info.is_object()) return std::nullopt;
  const auto sid = info.find("session_id");
  if (sid == info.end() || !sid->is_string()) return std::nullopt;
  const LiveSessionDTO* s = unique_session(sid->get_ref<const std::string&>());
  if (!s) return std::nullopt;
  const auto agent = info.find("agent_id");
  if (agent == info.end() || !agent->is_string() || agent->get_ref<const std::string&>() != s->agent_id)
    return std::nullopt;
  // Zero is refused outright, even if the notification also carries 0.
  if (s->notify_seq == 0) return std::nullopt;
  auto u64 = cj::required<uint64_t>(info, "sequence");
  if (!u64 || *u64 != s->notify_seq) return std::nullopt;
  auto since = cj::required<int64_t>(info, "status_since_ms");
  if (!since || *since != s->status_since_ms) return std::nullopt;
  auto turn = cj::required<int64_t>(info, "turn_started_ms");
  // Uses the same 0 for a missing turn start as notification_identity, so such rows still match.
  if (!turn || *turn != s->turn_started_ms.value_or(0)) return std::nullopt;
  if (s->status != "needs_input" && s->status != "done") return std::nullopt;
  return *s;
}

// Two ages are checked separately: the scan behind the snapshot, and the row's own last update. A
// snapshot without a scan time is refused, while an age exactly at either limit still passes.
std::optional<LiveSessionDTO> LiveSnapshotDTO::workshop_target(std::string_view session_id, int64_t turn,
                                                                std::string_view mode, int64_t now_ms) const {
  if (!scanned_at_ms || *scanned_at_ms < now_ms - kFreshScanMs) return std::nullopt;
  const LiveSessionDTO* s = unique_session(session_id);
  if (!s) return std::nullopt;
  if (s->updated_at_ms < now_ms - kLiveSessionMs) return std::nullopt;
  if (!s->accepts_workshop_message(turn, mode)) return std::nullopt;
  return *s;
}

}  // namespace quillmere_desktop::core
