/*
 * Keeps the live state of one agent session and updates it from hook events and log records.
 * from_hook builds a fresh Observation from a single payload, while apply_event changes an
 * existing one record by record; both hand tool calls and tool results to the same methods. A
 * waiting status ends the handling of a tool call early, so that later steps do not turn it back
 * into working. The free functions clean up names, patches and loosely quoted arguments for
 * display.
 */
#include "core_ingest/live/observation.hpp"

#include <algorithm>
#include <array>

#include "core_ingest/live/text.hpp"
#include "core_ingest/session_key.hpp"
#include "core_ingest/triage.hpp"
#include "core_model/redact.hpp"
#include "core_model/signals.hpp"
#include "core_model/types.hpp"
#include "core_model/unicode.hpp"
#include "live/members.hpp"

namespace core_ingest::live {

namespace unicode = core_model::unicode;
using core_ingest::triage::truncate_chars;

namespace {

using members::member;
using members::string_member;
using members::is_true;
using members::string_is;

struct KindInfo {
  std::string_view prefix;  // with its ":"
  std::string_view agent_id;
};

// Indexed by the numeric value of SourceKind, so the order here must follow the enum.
constexpr std::array<KindInfo, 7> KINDS{{{session_key::CLAUDE, "claude_code"},
                                         {"codex:", "codex"},
                                         {"antigravity:", "antigravity"},
                                         {"grok:", "grok"},
                                         {"cursor:", "cursor"},
                                         {"opencode:", "opencode"},
                                         {"workbuddy:", "workbuddy"}}};

const KindInfo& kind_info(SourceKind kind) { return KINDS[static_cast<std::size_t>(kind)]; }


// Unlike member, this treats an explicit null as absent.
bool present_not_null(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}


// The hook events that carry a plain status.
struct HookStatusRow {
  std::string_view event;
  ObservationStatus status;
  std::string_view text;
};

// from_hook searches these rows before it looks at other events, and a match returns at once with
// only status, time and text set by the event.
constexpr HookStatusRow HOOK_STATUS_ROWS[] = {
    {"Stop", ObservationStatus::done, "已结束"},
    {"SessionEnd", ObservationStatus::idle, "会话已结束"},
    {"StopFailure", ObservationStatus::attention, "本轮未完成"},
    {"PostToolUseFailure", ObservationStatus::working, "工具执行出错"},
    {"PermissionDenied", ObservationStatus::working, "操作未获授权"},
};

enum class ToolClass { command, editing, reading, search, todo, question, approval, browser, other };

struct ToolNames {
  ToolClass cls;
  std::vector<std::string_view> names;
};

// Names match exactly, including case. The classes browser and other have no row because
// classify_tool decides them itself.
const std::vector<ToolNames>& tool_classes() {
  static const std::vector<ToolNames> table{
      {ToolClass::command, {"exec", "Bash", "shell", "run_command", "exec_command"}},
      {ToolClass::editing,
       {"Edit", "Write", "MultiEdit", "edit_file", "write_file", "write_to_file", "replace_file_content", "apply_patch"}},
      {ToolClass::reading, {"Read", "read_file", "view_file"}},
      {ToolClass::search, {"Grep", "Glob", "search", "search_web", "grep_search", "find_by_name"}},
      {ToolClass::todo, {"TodoWrite", "update_plan", "update_steps"}},
      {ToolClass::question,
       {"question", "ask_question", "AskUserQuestion", "ask_user_question", "request_user_input",
        "request_user_input_async"}},
      {ToolClass::approval, {"ExitPlanMode", "request_approval", "request_permissions"}},
  };
  return table;
}

// In these lists the order is the priority: first_string_field takes the first key with a
// non-blank string.
const std::vector<std::string_view> COMMAND_KEYS{"command", "CommandLine", "cmd", "toolSummary"};
const std::vector<std::string_view> EDITING_KEYS{"file_path", "Path", "TargetFile", "path"};
const std::vector<std::string_view> READING_KEYS{"file_path", "Path", "AbsolutePath", "path"};
const std::vector<std::string_view> SEARCH_KEYS{"pattern", "Query", "query", "Pattern"};

// The table goes first, so the substring tests only see names it does not list. A name such as
// "browser_navigate" is then browser, and an empty name is other.
ToolClass classify_tool(std::string_view name) {
  for (const auto& row : tool_classes())
    if (std::find(row.names.begin(), row.names.end(), name) != row.names.end()) return row.cls;
  if (name.find("browser_") != std::string_view::npos || name.find("playwright") != std::string_view::npos)
    return ToolClass::browser;
  return ToolClass::other;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The last path component, when there is a usable one.
std::optional<std::string_view> last_component(std::string_view s) {
  s = strip_trailing_slashes(s);
  const auto slash = s.rfind('/');
  std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == ".." || name == ".") return std::nullopt;
  if (!unicode::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Built on the first call and shared by all later ones.
const core_model::signals::AutoPromptRules& default_rules() {
  static const auto rules = core_model::signals::AutoPromptRules::defaults();
  return rules;
}

// Appends instead of "x" + std::string (g++ 12's -Wrestrict misfires there).
std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

// Skips a text equal to the last one, so repeated calls of one tool show once, and drops the
// oldest entries beyond the limit. The same text may return after a different one.
void push_recent(std::vector<std::string>& list, const std::string& text) {
  if (text.empty()) return;
  if (!list.empty() && list.back() == text) return;
  list.push_back(text);
  if (list.size() > MAX_RECENT_ACTIONS) list.erase(list.begin(), list.end() - MAX_RECENT_ACTIONS);
}

}  // namespace

// Redaction has to come before shortening: a secret cut in half might no longer match its pattern
// and would stay in the text.
std::string clean_text(std::string_view text) {
  const std::string collapsed = unicode::collapse_white_space(text);
  const std::string redacted = core_model::redact::redact_text(collapsed).redacted;
  return truncate_chars(redacted, 100);
}

// Sets only the key and the agent id; the other fields keep their defaults.
Observation Observation::make(SourceKind kind, std::string_view id) {
  const auto& info = kind_info(kind);
  Observation o;
  o.key = session_key::join(info.prefix, id);
  o.agent_id = std::string(info.agent_id);
  return o;
}

// Clears the current tool, so a caller that wants to show one has to set it after this call.
void Observation::set_status(ObservationStatus s, int64_t at_ms, std::string_view text) {
  status = s;
  status_at_ms = at_ms;
  status_text = std::string(text);
  current_tool.reset();
}

// An empty text keeps the folder already known.
void Observation::set_directory(std::string_view text) {
  if (!text.empty()) directory = std::string(text);
}

// Shortens to at most max bytes without splitting a character. In valid UTF-8 a cut that lands on
// a continuation byte moves back to the character's first byte: "aé" has 3 bytes, and with max 2
// the cut goes from 2 to 1 and leaves "a".
void cap_utf8(std::string& text, std::size_t max) {
  if (text.size() <= max) return;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

// The limits are in bytes, whereas clean_text counts characters, so even a cleaned text can be
// shortened again here.
void Observation::cap_texts() {
  auto cap = [](std::optional<std::string>& v, std::size_t max) {
    if (v) cap_utf8(*v, max);
  };
  cap_utf8(title, MAX_TEXT_BYTES);
  cap_utf8(status_text, MAX_TEXT_BYTES);
  for (auto& a : recent_actions) cap_utf8(a, MAX_TEXT_BYTES);
  for (auto& f : edited_files) cap_utf8(f, MAX_NAME_BYTES);
  cap(surface, MAX_NAME_BYTES);
  cap(directory, MAX_FOLDER_BYTES);
  cap(current_tool, MAX_NAME_BYTES);
  if (todo) cap_utf8(todo->todo_step, MAX_TEXT_BYTES);
  cap(codex_home, MAX_FOLDER_BYTES);
  cap(prompt_id, MAX_NAME_BYTES);
}

// Builds an observation from one hook event, or nothing when the session id is missing or blank,
// the event is unknown, or it belongs to a WorkBuddy sub-agent. The time is now_ms, as none is
// read from the payload. The result knows only this one event; merge_observation combines it with
// what is known of the session.
std::optional<Observation> Observation::from_hook(HookProvider provider, std::string_view event, const Json& payload,
                                                  int64_t now_ms) {
  const std::string* sid = string_member(payload, "session_id");
  if (!sid) return std::nullopt;
  std::string_view id = unicode::trim(*sid);
  if (id.empty()) return std::nullopt;
  const SourceKind kind = provider == HookProvider::claude ? SourceKind::claude_code : SourceKind::workbuddy;
  const std::string_view own_prefix = kind_info(kind).prefix;
  // An id may arrive with the prefix already on it. For WorkBuddy "workbuddy:abc" is reduced to
  // "abc", so that make does not add the prefix twice and both forms give the same key.
  if (id.starts_with(own_prefix)) {
    id.remove_prefix(own_prefix.size());
    if (id.empty()) return std::nullopt;
  }

  Observation o;
  if (provider == HookProvider::workbuddy) {
    // Events of WorkBuddy's sub-agents carry an agent id; only the main agent counts.
    if (present_not_null(payload, "agent_id")) return std::nullopt;
    o = make(kind, id);
  } else {
    o = make(kind, id);
    // An event that carries an agent id keeps its place in the session but contributes no prompt
    // id.
    if (!present_not_null(payload, "agent_id"))
      if (const std::string* pid = string_member(payload, "prompt_id"); pid && !pid->empty()) o.prompt_id = *pid;
  }
  // The folder exactly as the agent sent it (a full path, or only a name).
  if (const std::string* cwd = string_member(payload, "cwd"); cwd && !cwd->empty()) o.directory = *cwd;

  for (const auto& row : HOOK_STATUS_ROWS) {
    if (row.event == event) {
      o.set_status(row.status, now_ms, row.text);
      return o;
    }
  }
  if (event == "UserPromptSubmit") {
    o.set_status(ObservationStatus::working, now_ms, "已收到任务");
    // One event stands for one turn; merging takes the larger count, so this does not lower a
    // count read elsewhere.
    o.turn_count = 1;
    o.turn_started_ms = now_ms;
    return o;
  }
  if (event == "Notification") {
    const std::string* type = string_member(payload, "notification_type");
    if (type && *type == "permission_prompt") o.set_status(ObservationStatus::needs_input, now_ms, "需要你授权");
    else if (type && *type == "elicitation_dialog")
      o.set_status(ObservationStatus::needs_input, now_ms, "需要你回答问题");
    else return std::nullopt;
    return o;
  }
  if (event == "PermissionRequest") {
    o.set_status(ObservationStatus::needs_input, now_ms, "需要你授权");
    // Set after set_status, which would clear it.
    if (const std::string* tool = string_member(payload, "tool_name")) o.current_tool = clean_text(*tool);
    return o;
  }
  if (event == "PreToolUse") {
    o.apply_tool_call(payload, now_ms);
    return o;
  }
  if (event == "PostToolUse") {
    o.apply_tool_result(now_ms);
    return o;
  }
  return std::nullopt;
}

// Avoids set_status on purpose of keeping state: the current tool and an existing text stay
// visible after the result. Only a waiting phase is rewritten, because the answer has then
// arrived.
void Observation::apply_tool_result(int64_t at_ms) {
  status = ObservationStatus::working;
  status_at_ms = at_ms;
  if (phase == "waiting") {
    phase = "reading";
    status_text = "已收到回应，继续处理";
  } else if (status_text.empty()) {
    status_text = "继续处理";
  }
}

// Handles text that came in under the user's role, which is not necessarily typed by a person. The
// checks run in order: an interrupt marker ends the turn, automated or injected text is not
// counted, and only what remains non-empty after cleaning opens a new turn with its own title.
void Observation::apply_user_text(std::string_view text, int64_t at_ms) {
  if (core_model::signals::is_user_interrupt_text(text)) {
    set_status(ObservationStatus::attention, at_ms, "已中断");
    return;
  }
  const auto& rules = default_rules();
  // Runs only until the first prompt is counted, and nothing in this method takes the mark back.
  if (turn_count == 0 && rules.classify_prompt_session(agent_id, text, 1)) automated = true;
  if (core_ingest::triage::is_automated_prompt(text) || rules.is_injected_user_text(text)) {
    // Such text still starts work when the session had finished or stopped, so the turn's start
    // moves. During a running turn the earlier start is kept.
    if (status == ObservationStatus::attention || status == ObservationStatus::done ||
        status == ObservationStatus::idle)
      turn_started_ms = at_ms;
    return;
  }
  const std::string cleaned = core_ingest::triage::clean_goal_text(text, 140);
  if (cleaned.empty()) return;
  turn_count = sat_inc(turn_count);
  if (agent_id == "codex") {
    // Drops the oldest digest when the list is full. The digest covers the whole trimmed text, not
    // the shortened title.
    if (prompt_digests.size() >= MAX_PROMPT_DIGESTS) prompt_digests.erase(prompt_digests.begin());
    prompt_digests.emplace_back(at_ms, core_model::types::sha256_hex(unicode::trim(text)));
  }
  turn_started_ms = at_ms;
  title = clean_text(cleaned);
  // A plan belongs to the turn that made it.
  todo.reset();
  set_status(ObservationStatus::working, at_ms, "已收到任务");
}

// Applies the tool calls listed in one record and tells whether there were any. The list is
// `tool_calls` or, when that is not an array, `content`, where text parts may sit between the
// calls.
bool Observation::apply_tool_calls(const Json& record, int64_t at_ms) {
  const Json* list = member(record, "tool_calls");
  if (!list || !list->is_array()) list = member(record, "content");
  if (!list || !list->is_array()) return false;
  bool seen = false;
  for (const Json& el : *list) {
    const std::string* type = string_member(el, "type");
    // An element counts as a call by its type, by a string name, or by a nested function object,
    // which then supplies name and arguments.
    const bool is_call = (type && *type == "tool_use") || string_member(el, "name") != nullptr ||
                         (member(el, "function") && member(el, "function")->is_object());
    if (!is_call) continue;
    const Json* fn = member(el, "function");
    apply_tool_call(fn ? *fn : el, at_ms);
    seen = true;
    // Stops at a call that waits for the user; a following call would set the status back to
    // working and hide the question.
    if (status == ObservationStatus::needs_input) return true;
  }
  return seen;
}

// Updates the state from one log record, chosen by its `type`. Records without a type or with an
// unlisted one change nothing, not even the time.
void Observation::apply_event(const Json& record, int64_t at_ms) {
  const std::string* type_p = string_member(record, "type");
  if (!type_p) return;
  const std::string_view type = *type_p;
  auto one_of = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), type) != names.end();
  };
  // Only an answer marked "final_answer" finishes the turn; one with another phase or none is
  // taken as an interim message.
  auto answer_rule = [&] {
    const std::string* ph = string_member(record, "phase");
    if (ph && *ph == "final_answer") set_status(ObservationStatus::done, at_ms, "已给出答复");
    else set_status(ObservationStatus::working, at_ms, "正在整理答复");
  };

  if (type == "message") {
    const std::string* role = string_member(record, "role");
    if (role && *role == "user") {
      const Json* content = member(record, "content");
      if (content && content->is_array()) {
        // Searches from the end, so of several text parts only the last one is used as the prompt.
        for (auto it = content->rbegin(); it != content->rend(); ++it) {
          if (const std::string* t = string_member(*it, "text")) {
            apply_user_text(*t, at_ms);
            return;
          }
        }
        return;
      }
      apply_user_text(content && content->is_string() ? content->get_ref<const std::string&>() : std::string(),
                      at_ms);
    } else if (role && *role == "assistant") {
      answer_rule();
    }
  } else if (type == "agent_message") {
    answer_rule();
  } else if (one_of({"reasoning", "agent_reasoning"})) {
    set_status(ObservationStatus::working, at_ms, "正在思考");
  } else if (one_of({"tool_use", "tool_call", "function_call", "custom_tool_call"})) {
    apply_tool_call(record, at_ms);
  } else if (one_of({"tool_result", "function_response", "permission_response", "function_call_output",
                     "custom_tool_call_output"})) {
    apply_tool_result(at_ms);
  } else if (one_of({"task_started", "turn_started"})) {
    const std::string* turn = string_member(record, "turn_id");
    // A start without a turn id clears the old one, so the new turn does not carry its
    // predecessor's id.
    prompt_id = turn && !turn->empty() ? std::optional<std::string>(*turn) : std::nullopt;
    todo.reset();
    // Steps are counted per turn. turn_count is left alone here because apply_user_text counts the
    // prompt itself.
    step_count = 0;
    turn_started_ms = at_ms;
    set_status(ObservationStatus::working, at_ms, "开始处理");
  } else if (type == "user_message") {
    const std::string* msg = string_member(record, "message");
    apply_user_text(msg ? std::string_view(*msg) : std::string_view(), at_ms);
  } else if (one_of({"turn_ended", "task_complete", "turn_complete"})) {
    const std::string* st = string_member(record, "status");
    // A missing or empty status counts as success. A status in neither list, for example
    // "unknown", ends as idle instead of claiming a result.
    if (!st || st->empty() || *st == "success" || *st == "completed" || *st == "succeeded")
      set_status(ObservationStatus::done, at_ms, "已结束");
    else if (*st == "error" || *st == "failed" || *st == "aborted" || *st == "cancelled" || *st == "interrupted")
      set_status(ObservationStatus::attention, at_ms, "没有完成");
    else set_status(ObservationStatus::idle, at_ms, "没有明确结果");
  } else if (one_of({"task_failed", "turn_failed", "turn_aborted", "turn_cancelled"})) {
    set_status(ObservationStatus::attention, at_ms, "已中断");
  } else if (one_of({"approval_request", "permission_request", "request_permissions", "exec_approval_request",
                     "apply_patch_approval_request"})) {
    set_status(ObservationStatus::needs_input, at_ms, "需要你授权");
  } else if (one_of({"request_user_input", "elicitation_request", "user_input_requested",
                     "request_user_input_async"})) {
    set_status(ObservationStatus::needs_input, at_ms, "需要你回答问题");
  }
}

// ---- tool activity ------------------------------------------------------------

std::optional<std::string> first_string_field(const Json& args, bool antigravity,
                                              const std::vector<std::string_view>& keys) {
  // A blank value does not end the search, so {"command": " ", "cmd": "ls"} gives "ls". Arguments
  // that are not an object have no members and give nothing.
  for (auto key : keys) {
    const std::string* s = string_member(args, key);
    if (!s) continue;
    std::string value = antigravity ? lenient_json_string(*s) : *s;
    std::string_view trimmed = unicode::trim(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Strips blanks, then double quotes, then single quotes, then trailing slashes, and keeps the last
// component. When there is none, as for "..", the stripped text itself is returned.
std::string display_file_name(std::string_view path) {
  std::string_view s = unicode::trim(path);
  s = trim_char(s, '"');
  s = trim_char(s, '\'');
  s = strip_trailing_slashes(s);
  if (auto name = last_component(s)) return std::string(*name);
  return std::string(s);
}

// Accepts only text whose first and last lines are exactly the patch markers, apart from a
// carriage return; anything else, including a single line, gives an empty list.
std::vector<std::string> patch_file_list(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  const auto first_end = t.find('\n');
  if (first_end == std::string_view::npos) return {};
  auto line_at = [](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  if (line_at(t.substr(0, first_end)) != "*** Begin Patch" || line_at(t.substr(t.rfind('\n') + 1)) != "*** End Patch")
    return {};
  std::vector<std::string> names;
  for (std::string_view name : apply_patch_file_names(t)) names.emplace_back(name);
  return names;
}

// Decodes an argument that may be a JSON string, a broken one, or plain text. Plain text comes
// back trimmed, and a valid JSON string comes back decoded.
std::string lenient_json_string(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  if (!t.empty() && t.front() == '"') {
    Json parsed = Json::parse(t, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_string()) return parsed.get<std::string>();
    // A string cut off before its closing quote lands here. It ends at the first escaped newline,
    // and only escaped quotes are decoded: "src/a.cpp\nint without an end gives src/a.cpp.
    std::string_view rest = t.substr(1);
    if (auto cut = rest.find("\\n"); cut != std::string_view::npos) rest = rest.substr(0, cut);
    std::string out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == '"') {
        out += '"';
        ++i;
      } else {
        out += rest[i];
      }
    }
    return out;
  }
  return std::string(t);
}

// Records one tool call: counts the step, derives a short text and a phase from the tool's class,
// and sets the session to working. Questions and approvals leave early with needs_input instead,
// and so add no recent action.
void Observation::apply_tool_call(const Json& record, int64_t at_ms) {
  std::string name;
  if (const std::string* n = string_member(record, "name")) name = *n;
  else if (const std::string* tn = string_member(record, "tool_name")) name = *tn;
  step_count = sat_inc(step_count);

  Json raw;  // null when absent
  // The first key present wins, whatever its value, and the later ones are not tried.
  for (auto key : {"arguments", "tool_input", "args", "input"}) {
    if (const Json* v = member(record, key)) {
      raw = *v;
      break;
    }
  }
  Json args = raw;
  if (raw.is_string()) {
    // Some records carry the arguments as JSON inside a string. Text that does not parse becomes
    // null, so the lookups below find nothing and the general wording is used.
    args = Json::parse(raw.get_ref<const std::string&>(), nullptr, false);
    if (args.is_discarded()) args = nullptr;
  }
  const bool ag = agent_id == "antigravity";

  const ToolClass cls = classify_tool(name);
  std::string text;
  // Stays empty for plan updates and unknown tools, which leaves the phase as it was.
  std::optional<std::string_view> new_phase;
  switch (cls) {
    case ToolClass::command: {
      auto v = first_string_field(args, ag, COMMAND_KEYS);
      // The value is cleaned before the shorter cut to 34, so redaction sees the value whole.
      text = v ? join("跑 ", truncate_chars(clean_text(*v), 34)) : std::string("执行终端命令");
      new_phase = "testing";
      break;
    }
    case ToolClass::reading: {
      auto v = first_string_field(args, ag, READING_KEYS);
      text = v ? join("读 ", display_file_name(*v)) : std::string("阅读代码");
      new_phase = "reading";
      break;
    }
    case ToolClass::search: {
      auto v = first_string_field(args, ag, SEARCH_KEYS);
      text = v ? join("搜 ", truncate_chars(clean_text(*v), 26)) : std::string("检索代码");
      new_phase = "reading";
      break;
    }
    case ToolClass::editing: {
      std::vector<std::string> paths;
      if (auto v = first_string_field(args, ag, EDITING_KEYS)) {
        paths.push_back(*v);
      } else if (name == "apply_patch") {
        std::string patch;
        // The patch is either a member of the arguments or the raw string itself, which is why raw
        // is kept next to args.
        if (const std::string* p = string_member(args, "patch")) patch = *p;
        else if (raw.is_string()) patch = raw.get<std::string>();
        paths = patch_file_list(patch);
      }
      for (const auto& p : paths) {
        std::string_view trimmed = strip_trailing_slashes(unicode::trim(p));
        auto comp = last_component(trimmed);
        std::string file(comp ? *comp : trimmed);
        if (file.empty()) continue;
        // Removing an earlier mention first keeps names unique and puts the latest edit at the
        // end, so the erase from the front drops the file edited longest ago.
        std::erase(edited_files, file);
        edited_files.push_back(std::move(file));
        if (edited_files.size() > MAX_EDITED_FILES) edited_files.erase(edited_files.begin());
      }
      if (paths.empty()) text = "修改代码文件";
      else if (paths.size() == 1) text = join("改 ", display_file_name(paths[0]));
      else {
        // Three paths starting with src/a.cpp give "改 a.cpp 等 3 个文件". The number counts the call's
        // paths, not the entries of edited_files.
        text = join("改 ", display_file_name(paths[0]));
        text += " 等 ";
        text += std::to_string(paths.size());
        text += " 个文件";
      }
      new_phase = "editing";
      break;
    }
    case ToolClass::todo: {
      const Json* list = nullptr;
      for (auto key : {"plan", "todos", "steps"}) {
        const Json* v = member(args, key);
        if (v && v->is_array()) {
          list = v;
          break;
        }
      }
      // An empty list clears the plan, while arguments without any list keep the earlier one.
      if (list && list->empty()) {
        todo.reset();
      } else if (list) {
        TodoProgress p;
        p.todo_total = static_cast<uint32_t>(std::min<std::size_t>(list->size(), UINT32_MAX));
        bool step_found = false;
        for (const Json& item : *list) {
          const std::string* st = string_member(item, "status");
          if (st && (*st == "done" || *st == "completed")) p.todo_done = sat_inc(p.todo_done);
          // Only the first item in progress names the step. For items completed, in_progress and
          // pending, the total is 3, done is 1, and the text comes from the second.
          if (!step_found && st && *st == "in_progress") {
            step_found = true;
            const std::string* s = string_member(item, "step");
            if (!s) s = string_member(item, "activeForm");
            if (!s) s = string_member(item, "content");
            if (s) p.todo_step = clean_text(*s);
          }
        }
        todo = std::move(p);
      }
      // Falls back to general wording when no step is in progress or its text is empty.
      text = todo && !todo->todo_step.empty() ? todo->todo_step : std::string("更新任务计划");
      break;
    }
    case ToolClass::question:
    case ToolClass::approval:
      // apply_tool_result looks for this phase to notice that the user has answered.
      phase = "waiting";
      set_status(ObservationStatus::needs_input, at_ms,
                 cls == ToolClass::question ? "需要你回答问题" : "需要你确认方案");
      return;
    case ToolClass::browser:
      if (name.find("screenshot") != std::string::npos) text = "浏览器截图验收";
      else if (name.find("navigate") != std::string::npos) text = "浏览器打开页面";
      else text = "浏览器自动化检查";
      new_phase = "testing";
      break;
    case ToolClass::other:
      text = name.empty() ? std::string("执行工具") : join("调用 ", clean_text(name));
      break;
  }
  if (new_phase) phase = std::string(*new_phase);
  // An equal text directly before is not added again, but the status time below still moves.
  push_recent(recent_actions, text);
  status = ObservationStatus::working;
  status_at_ms = at_ms;
  status_text = text;
  // A call without a name clears the current tool, so the previous tool's name does not linger.
  current_tool = name.empty() ? std::nullopt : std::optional<std::string>(clean_text(name));
}

}  // namespace core_ingest::live
