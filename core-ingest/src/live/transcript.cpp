/*
 * Follows growing JSONL transcripts and reduces each to one current observation of its session.
 * FileCursor remembers how far a file was read and hands each new line to TranscriptState, whose
 * rules depend on the agent and the line's type and update status, title, folder and key. Lines
 * must arrive in file order, because a later one overrides what an earlier one set.
 * offer_observation then merges a copy into the scan's map, leaving the cursor's own state
 * untouched.
 */
#include "core_ingest/live/transcript.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <simdjson.h>

#include "core_ingest/parsers/mod.hpp"
#include "core_ingest/session_key.hpp"
#include "core_model/file_read.hpp"
#include "core_model/signals.hpp"
#include "core_model/types.hpp"
#include "core_model/unicode.hpp"
#include "live/members.hpp"
#include "live/files.hpp"
#include "live/json_line.hpp"
#include "parsers/workbuddy_records.hpp"

namespace core_ingest::live {

namespace fs = std::filesystem;
namespace unicode = core_model::unicode;
using core_ingest::parsers::content_to_text;
using core_ingest::parsers::parse_timestamp_ms;
using ObsStatus = ObservationStatus;

namespace {

using members::member;
using members::string_member;
using members::is_true;
using members::string_is;





std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

// The event time of a line: the first time key present, else the fallback.
int64_t line_time(const Json& line, int64_t fallback_ms) {
  for (auto key : {"timestamp", "created_at", "createdAt"}) {
    if (const Json* v = member(line, key)) {
      // The first key present decides alone: if its value gives no usable time, the fallback is
      // taken without trying the other keys.
      const int64_t t = parse_timestamp_ms(v);
      return t > 0 ? t : fallback_ms;
    }
  }
  return fallback_ms;
}

// Session sources that mean a person is at the keyboard.
constexpr std::array<std::string_view, 5> INTERACTIVE_SOURCES = {"desktop", "vscode", "cli", "tui", "app"};

bool is_non_interactive_source(const Json& source) {
  // A source that is not a string, such as an object describing a subagent, does not name an
  // interactive program.
  if (!source.is_string()) return true;
  const auto& s = source.get_ref<const std::string&>();
  return std::find(INTERACTIVE_SOURCES.begin(), INTERACTIVE_SOURCES.end(), s) == INTERACTIVE_SOURCES.end();
}

bool has_tool_result_part(const Json& content) {
  if (!content.is_array()) return false;
  return std::any_of(content.begin(), content.end(), [](const Json& p) { return string_is(p, "type", "tool_result"); });
}

bool non_empty_string(const Json* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }

// Sets the status after an assistant message without tool calls. An explicit stop reason comes
// first; for Antigravity and Grok, non-empty text also counts as a finished answer. Anything else
// is taken as an answer still being written.
void stop_reason_rule(Observation& o, const Json& msg, int64_t at) {
  const std::string* reason = string_member(msg, "stop_reason");
  if (reason && (*reason == "refusal" || *reason == "max_tokens")) {
    o.set_status(ObsStatus::attention, at, "被中断了");
  } else if (reason && (*reason == "end_turn" || *reason == "stop_sequence")) {
    o.set_status(ObsStatus::done, at, "已给出答复");
  } else if ((o.agent_id == "antigravity" || o.agent_id == "grok") &&
             (non_empty_string(member(msg, "content")) || non_empty_string(member(msg, "text")))) {
    o.set_status(ObsStatus::done, at, "已给出答复");
  } else {
    o.set_status(ObsStatus::working, at, "正在生成答复");
  }
}

void codex_session_rules(TranscriptState& st, const Json& p) {
  Observation& o = st.observation;
  const Json* source = member(p, "source");
  if (source && is_non_interactive_source(*source)) o.automated = true;
  const Json* subagent = source ? member(*source, "subagent") : nullptr;
  // A skipped transcript ignores its later lines and is never offered, so subagent and guardian
  // threads do not appear as sessions.
  st.skip = (subagent && !subagent->is_null()) || string_is(p, "thread_source", "subagent") ||
            string_is(p, "thread_source", "guardian_review");
  const std::string* id = string_member(p, "id");
  if (!id) id = string_member(p, "session_id");
  if (id) {
    std::string key = join("codex:", *id);
    // A status time of 1 or more means that events were already applied. An id that changes after
    // that shows a second session in the same file, which marks it automated; the first id merely
    // replaces the one from the file name.
    if (o.status_at_ms >= 1 && o.key != key) o.automated = true;
    o.key = std::move(key);
  }
  if (source && source->is_string()) {
    const std::string s = unicode::ascii_lower(unicode::trim(source->get_ref<const std::string&>()));
    if (s == "app" || s == "desktop") o.surface = "desktop";
    else if (s == "cli" || s == "tui") o.surface = "cli";
    else if (s == "vscode") o.surface = "ide";
  }
  // The originator is searched for parts of words and is used only if the source gave no surface.
  // "desktop" and "app" are tried first, so a name containing both "app" and "cli" becomes
  // desktop.
  if (!o.surface) {
    if (const std::string* orig = string_member(p, "originator")) {
      const std::string s = unicode::ascii_lower(unicode::trim(*orig));
      if (s.find("desktop") != std::string::npos || s.find("app") != std::string::npos) o.surface = "desktop";
      else if (s.find("vscode") != std::string::npos) o.surface = "ide";
      else if (s.find("cli") != std::string::npos) o.surface = "cli";
    }
  }
  if (const std::string* cwd = string_member(p, "cwd")) o.set_directory(*cwd);
}

void message_rules(TranscriptState& st, const Json& line, std::string_view type, int64_t at) {
  // Taken out at once, so the saved state lasts for just one message line; if the next one is not
  // the command's output, the copy is dropped.
  std::unique_ptr<Observation> pending = std::move(st.pending);
  Observation& o = st.observation;
  const Json* m = member(line, "message");
  // Some lines wrap the message in an object, others are the message. The role is looked up in the
  // message, then in the line, and falls back to the line's type.
  const Json& msg = m ? *m : line;
  std::string_view role = type;
  if (const std::string* r = string_member(msg, "role")) role = *r;
  else if (const std::string* lr = string_member(line, "role")) role = *lr;

  if (role == "assistant") {
    if (is_true(line, "isApiErrorMessage")) o.set_status(ObsStatus::attention, at, "出错了");
    else if (!o.apply_tool_calls(msg, at)) stop_reason_rule(o, msg, at);
  } else if (role == "model") {
    if (!o.apply_tool_calls(msg, at)) stop_reason_rule(o, msg, at);
  } else if (role == "user") {
    const Json* content = member(msg, "content");
    // Tool results arrive under the user role, so they are sorted out first; otherwise they would
    // pass for a new prompt.
    if (content && has_tool_result_part(*content)) {
      o.apply_tool_result(at);
      return;
    }
    // Text inserted by the program is not a prompt and must not start a turn.
    if (is_true(line, "isMeta") || member(line, "synthetic_reason")) return;
    const std::string text = content ? content_to_text(*content) : std::string();
    if (text.find("<local-command-stdout>") != std::string::npos ||
        text.find("<local-command-stderr>") != std::string::npos) {
      // The local command leaves no trace.
      if (pending) o = std::move(*pending);
    } else if (text.find("<command-name>") != std::string::npos) {
      // A command may turn out to be local, which only its output line shows. The state before it
      // is saved here: the command line then changes the observation, and a following stdout or
      // stderr line puts the copy back.
      st.pending = std::make_unique<Observation>(o);
      o.apply_user_text(text, at);
    } else {
      o.apply_user_text(text, at);
    }
  }
}

void workbuddy_rules(TranscriptState& st, const Json& line, int64_t at) {
  Observation& o = st.observation;
  constexpr std::string_view PREFIX = "workbuddy:";
  // The id behind the prefix is needed for the checks below, so a key of another form ends the
  // rules here.
  if (!std::string_view(o.key).starts_with(PREFIX)) return;
  const std::string id = o.key.substr(PREFIX.size());
  if (const std::string* sid = string_member(line, "sessionId"); sid && *sid != id) {
    st.skip = true;  // the transcript belongs to another session
    return;
  }
  // The record rules are the ingest parser's, over its own JSON reader.
  simdjson::dom::parser parser;
  const simdjson::padded_string text(line.dump());
  simdjson::dom::element rec;
  if (parser.parse(text).get(rec) != simdjson::SUCCESS) return;
  namespace wb = core_ingest::parsers::workbuddy;
  auto record = wb::parse_workbuddy_record(rec, id);
  if (!record) return;
  if (const std::string* cwd = string_member(line, "cwd")) o.set_directory(*cwd);
  if (auto* u = std::get_if<wb::UserText>(&*record)) {
    o.apply_user_text(u->text, at);
  } else if (std::get_if<wb::AssistantText>(&*record)) {
    const std::string* status = string_member(line, "status");
    // A missing status counts as completed; any other value means the text is still growing.
    if (!status || *status == "completed") o.set_status(ObsStatus::done, at, "已给出答复");
    else o.set_status(ObsStatus::working, at, "正在生成答复");
  } else if (std::get_if<wb::ToolCall>(&*record)) {
    o.apply_tool_call(line, at);
  } else if (auto* r = std::get_if<wb::ToolResult>(&*record)) {
    // A failed tool does not end the turn, as the agent can react to the error, so the session
    // stays at work.
    if (r->is_error) o.set_status(ObsStatus::working, at, "工具执行出错");
    else o.apply_tool_result(at);
  } else {
    o.set_status(ObsStatus::attention, at, "本轮未完成");
  }
}

bool ascii_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  });
}

}  // namespace

// Applies one parsed line to the observation. WorkBuddy lines go to their own rules; for the other
// agents the folder and, for Claude Code, the session key are updated first, because the type
// rules below may return early.
void TranscriptState::apply_line(const Json& line, int64_t fallback_ms) {
  // skip is a latch: once a line has set it, no later line is looked at.
  if (skip || is_true(line, "isSidechain")) return;
  Observation& o = observation;
  const int64_t at = line_time(line, fallback_ms);
  if (o.agent_id == "workbuddy") {
    workbuddy_rules(*this, line, at);
    return;
  }
  if (const std::string* cwd = string_member(line, "cwd")) o.set_directory(*cwd);
  if (o.agent_id == "claude_code") {
    if (const std::string* sid = string_member(line, "sessionId")) {
      std::string key = core_ingest::session_key::join(core_ingest::session_key::CLAUDE, *sid);
      // As with Codex, a different session id after the first dated event means that the file
      // holds more than one session.
      if (o.status_at_ms >= 1 && o.key != key) o.automated = true;
      o.key = std::move(key);
    }
  }
  const std::string* type_p = string_member(line, "type");
  const std::string_view type = type_p ? std::string_view(*type_p) : std::string_view();
  // Takes the place of an absent payload, so that the rules receive a valid reference in which no
  // member is found.
  static const Json null_json;

  // Lines without a type come here as well, since their role can still identify them as messages.
  if (type.empty() || type == "user" || type == "model" || type == "message" || type == "assistant") {
    message_rules(*this, line, type, at);
  } else if (type == "system") {
    if (string_is(line, "subtype", "turn_duration")) o.set_status(ObsStatus::done, at, "已结束");
    else if (string_is(line, "subtype", "api_error")) o.set_status(ObsStatus::working, at, "正在重试");
    else o.apply_event(line, at);
  } else if (type == "GENERIC") {
    if (string_is(line, "status", "RUNNING")) o.set_status(ObsStatus::working, at, "正在执行工具");
    else o.apply_event(line, at);
  } else if (type == "ai-title" || type == "custom-title") {
    // The custom title is preferred whichever of the two types the line has.
    const std::string* t = string_member(line, "customTitle");
    if (!t) t = string_member(line, "aiTitle");
    o.title = clean_text(t ? std::string_view(*t) : std::string_view());
  } else if (type == "event_msg" || type == "response_item") {
    const Json* payload = member(line, "payload");
    o.apply_event(payload ? *payload : null_json, at);
  } else if (type == "USER_INPUT") {
    const std::string* content = string_member(line, "content");
    const std::string_view text = content ? std::string_view(*content) : std::string_view();
    // An Antigravity session whose input is a mere analysis request is hidden as a whole, not just
    // for this line.
    if (o.agent_id == "antigravity" && content && core_model::signals::is_mere_analysis(text)) {
      skip = true;
      return;
    }
    o.apply_user_text(text, at);
  } else if (type == "session_meta" && o.agent_id == "codex") {
    const Json* payload = member(line, "payload");
    codex_session_rules(*this, payload ? *payload : null_json);
  } else if (type == "turn_context") {
    const Json* payload = member(line, "payload");
    if (const std::string* cwd = payload ? string_member(*payload, "cwd") : nullptr) o.set_directory(*cwd);
  } else if (type == "PLANNER_RESPONSE") {
    if (string_is(line, "status", "ERROR")) {
      o.set_status(ObsStatus::attention, at, "出错了");
    } else if (!o.apply_tool_calls(line, at)) {
      // DONE without any content does not count as an answer, so the session stays at work.
      if (string_is(line, "status", "DONE") && non_empty_string(member(line, "content")))
        o.set_status(ObsStatus::done, at, "已给出答复");
      else o.set_status(ObsStatus::working, at, "正在生成答复");
    }
  } else {
    o.apply_event(line, at);
  }
}

// Records which file this is, by inode and device, but not its size or mtime. Those are set by the
// first successful read, so that a cursor never claims bytes it has not seen.
FileCursor FileCursor::start(SourceKind kind, std::string_view id, fs::path root, const FileStat& meta) {
  FileCursor c;
  c.stream_id = core_model::types::new_id();
  c.root = std::move(root);
  c.state.observation = Observation::make(kind, id);
  c.inode = meta.inode;
  c.device = meta.device;
  return c;
}

// Brings the state up to the size given in meta. Size and mtime are stored only at the end, so
// after a failure the next call does not take the file for unchanged.
std::expected<void, IngestError> FileCursor::read_new_bytes(const fs::path& path, const FileStat& meta) {
  if (meta.size == last_size && meta.mtime_ns == last_mtime_ns) return {};
  auto fd = core_model::file_read::open_regular_file_nofollow(path);
  if (!fd) return std::unexpected(IngestError::io(fd.error()));
  const int64_t fallback_ms = meta.mtime_ns / 1000000;
  // A large file seen for the first time has its head read too, because session data such as the
  // id and folder stands at the beginning and would be lost by reading the tail alone.
  if (meta.size > TRANSCRIPT_TAIL_BYTES && offset == 0) {
    if (auto r = feed_lines(fd->get(), 0, TRANSCRIPT_HEAD_BYTES, fallback_ms); !r) return r;
  }
  const uint64_t tail_start = meta.size > TRANSCRIPT_TAIL_BYTES ? meta.size - TRANSCRIPT_TAIL_BYTES : 0;
  // At most the last TRANSCRIPT_TAIL_BYTES are read. If that limit were 100 and the file 250 bytes
  // long, the tail would start at 150: a cursor at 180 reads on from 180, one at 40 jumps to 150.
  const uint64_t start = std::max(offset, tail_start);
  if (offset < tail_start) {
    // The middle of the file is skipped: the turn it started is unknown.
    state.observation.turn_started_ms = 0;
    state.observation.prompt_id.reset();
  }
  // The length ends at the size in meta, so bytes appended since then are seen as growth by the
  // next read.
  if (auto r = feed_lines(fd->get(), start, meta.size - start, fallback_ms); !r) return r;
  last_size = meta.size;
  last_mtime_ns = meta.mtime_ns;
  const uint64_t mb = meta.size >> 20;
  // Whole mebibytes, rounded down, so a file below 1 MiB gives 0; larger values are capped to fit
  // 32 bits.
  state.observation.log_size_mb = mb > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(mb);
  return {};
}

// Splits a byte range into lines, applies them and moves offset past what was used up. offset
// changes only at the end, so that the comparison with start still tells whether the range was
// reached by a jump.
std::expected<void, IngestError> FileCursor::feed_lines(int fd, uint64_t start, uint64_t length, int64_t fallback_ms) {
  auto read = pread_up_to(fd, start, length);
  if (!read) return std::unexpected(IngestError::io(read.error()));
  const std::string buf = std::move(*read);
  const std::string_view bytes(buf);
  JsonLineReader reader;
  uint64_t pos = start;
  bool first = true;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t nl = bytes.find('\n', at);
    const bool complete = nl != std::string_view::npos;
    const std::size_t end = complete ? nl + 1 : bytes.size();
    const std::string_view seg = bytes.substr(at, end - at);
    if (first && start != offset) {
      // The read jumped into the middle of the file: this is a line's tail.
      // Unfinished, it stays where it is, so the next read skips it again.
      if (!complete) return {};
    } else {
      Json line = reader.parse(seg);
      // An unterminated last line that already parses is applied at once and counted as read. Its
      // newline then arrives alone in the next read, which is why a blank segment must not be
      // reported as a broken record.
      if (!line.is_discarded()) {
        state.apply_line(line, fallback_ms);
      } else if (!complete) {
        break;  // still being written: read again once it is whole
      } else if (!ascii_blank(seg)) {
        state.observation.set_status(ObsStatus::idle, fallback_ms, "记录不完整");
      }
    }
    first = false;
    pos += seg.size();
    at = end;
  }
  // On a break, pos is still the start of the unfinished line. From offset 100, a whole line of 20
  // bytes and 7 bytes of the next lead to 120, and those 7 bytes are read again later.
  offset = pos;
  return {};
}

void FileCursor::offer_observation(const fs::path& path, int64_t now_ms, ObservationMap& map) const {
  // Without a dated status there is nothing to place in time, so a transcript with only session
  // data is not offered.
  if (state.skip || state.observation.status_at_ms <= 0) return;
  Observation copy = state.observation;
  constexpr std::size_t ID_LEN = 36;
  // Six characters of prefix and an id of 36 make 42. Keys of another length skip the search for
  // the Codex home.
  if (copy.agent_id == "codex" && copy.key.size() == 6 + ID_LEN && copy.key.starts_with("codex:")) {
    const std::string_view id = std::string_view(copy.key).substr(6);
    const std::string stem = unicode::to_valid_utf8(path.stem().string());
    if (stem.starts_with("rollout-") && stem.size() > 35 && std::string_view(stem).ends_with(id)) {
      std::error_code e1, e2;
      // Links below a Codex root are followed, so the file may really lie elsewhere. Both paths
      // are resolved first, and the home is set only if every component of the root begins the
      // file's path.
      const fs::path croot = fs::canonical(root, e1);
      const fs::path cpath = fs::canonical(path, e2);
      if (!e1 && !e2) {
        auto r = croot.begin();
        auto p = cpath.begin();
        for (; r != croot.end() && p != cpath.end() && *r == *p; ++r, ++p) {
        }
        // The root is the home's sessions folder, so its parent is the home. It is taken from the
        // unresolved path, as the home was configured.
        if (r == croot.end()) copy.codex_home = root.parent_path().string();
      }
    }
  }
  merge_observation(now_ms, map, std::move(copy));
}

// With follow_links false a link is described as itself and is neither regular nor a directory,
// which is how callers refuse linked files.
std::expected<FileStat, std::error_code> stat_path(const fs::path& path, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  // errno is read right after the call, before anything else can overwrite it.
  if (rc != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  FileStat m;
  m.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  m.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  m.inode = static_cast<uint64_t>(st.st_ino);
  m.device = static_cast<uint64_t>(st.st_dev);
  m.regular = S_ISREG(st.st_mode);
  m.directory = S_ISDIR(st.st_mode);
  return m;
}

}  // namespace core_ingest::live
