/*
 * Turns a byte window of a JSON-lines transcript into a bounded list of redacted messages.
 * read_transcript_messages splits the window into lines, parses them and applies the rules of the
 * agent named by the session key's prefix, which give a candidate or nothing. keep_message then
 * drops injected or automated text, and a message reported twice is folded into one. The survivors
 * wait in a queue of limited size until the scan ends, when build_live_message redacts and cuts
 * them. The ids and hashes used against duplicates live for one call, so lines must be taken in
 * file order.
 */
#include "core_ingest/live/extract.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <set>

#include <simdjson.h>

#include "core_ingest/parsers/mod.hpp"
#include "core_ingest/triage.hpp"
#include "core_model/redact.hpp"
#include "core_model/types.hpp"
#include "core_model/unicode.hpp"
#include "live/json_line.hpp"
#include "live/members.hpp"
#include "parsers/workbuddy_records.hpp"

namespace core_ingest::live {

namespace unicode = core_model::unicode;

namespace {

using members::member;
using members::string_member;
using members::is_true;
using members::string_is;

// Texts that mark injected context, tool noise and automation; compared with
// the ASCII-lower-cased message text.
constexpr std::array<std::string_view, 19> FILTER_MARKERS = {
    "<quillmere-recall", "<thinking",         "<analysis",         "<system-reminder",
    "<tool_result",      "<local-command-",   "<command-name>",    "<environment_context",
    "<permissions instructions",              "<context_summary",  "<subagent_notification",
    "<turn_aborted>",    "<codex_delegation", "<instructions>",    "<system_message",
    "<additional_metadata",                   "<user_settings_change",
    "<user_request>",    "<tool_output"};

// Matched as whole names, so the forms with the "functions." prefix need entries of their own.
constexpr std::array<std::string_view, 4> CODEX_QUESTION_TOOLS = {
    "request_user_input", "request_user_input_async", "functions.request_user_input",
    "functions.request_user_input_async"};





// Lets a rule bind a reference to an absent member and carry on. It is static so that the
// reference stays valid after the return.
const Json& null_json() {
  static const Json null;
  return null;
}

// Built on first use and then shared by later calls.
const core_model::signals::AutoPromptRules& default_rules() {
  static const auto rules = core_model::signals::AutoPromptRules::defaults();
  return rules;
}

std::optional<MessageCandidate> candidate(std::optional<std::string> text, std::string_view role,
                                          std::string_view phase, bool flag) {
  // Only missing text stops here; an empty string goes on and is dropped by keep_message.
  if (!text) return std::nullopt;
  return MessageCandidate{std::move(*text), std::string(role), std::string(phase), flag};
}

// ---- per-agent rules ---------------------------------------------------------------

std::optional<MessageCandidate> claude_rules(const Json& line, std::string_view session_id,
                                             std::set<std::string>& queued_ids) {
  // A transcript line that names another session, or none, is not part of this conversation.
  if (!string_is(line, "sessionId", session_id)) return std::nullopt;
  if (is_true(line, "isSidechain") || is_true(line, "isMeta") || is_true(line, "isApiErrorMessage") ||
      member(line, "synthetic_reason"))
    return std::nullopt;
  if (string_is(line, "type", "attachment")) {
    const Json* a = member(line, "attachment");
    if (!a || !string_is(*a, "type", "queued_command")) return std::nullopt;
    const Json* origin = member(*a, "origin");
    // A background task's note can be marked in either of two places, and either is enough to drop
    // it.
    const bool task_note = string_is(*a, "commandMode", "task-notification") ||
                           (origin && string_is(*origin, "kind", "task-notification"));
    if (task_note) return std::nullopt;
    // A queued command needs positive evidence of a person: the humanTurn flag or an origin of
    // kind "human".
    if (!is_true(*a, "humanTurn") && !(origin && string_is(*origin, "kind", "human"))) return std::nullopt;
    const std::string* id = string_member(*a, "source_uuid");
    if (!id) id = string_member(*a, "delivery_id");
    // insert reports false for an id already seen in this window, so a prompt queued twice is kept
    // once. An attachment without an id cannot be matched and is kept.
    if (id && !id->empty() && !queued_ids.insert(*id).second) return std::nullopt;
    const Json* prompt = member(*a, "prompt");
    return candidate(content_text(prompt ? *prompt : null_json(), "text"), "user", "request", false);
  }
  const Json* m = member(line, "message");
  const Json& msg = m ? *m : null_json();
  const Json* role_v = member(msg, "role");
  const Json* type_v = member(line, "type");
  // The message's role must equal the line's type. If both are missing they compare equal as null,
  // and the role check just below drops the line.
  if ((role_v ? *role_v : null_json()) != (type_v ? *type_v : null_json())) return std::nullopt;
  const std::string* role = string_member(msg, "role");
  if (!role) return std::nullopt;
  const Json* content = member(msg, "content");
  const Json& c = content ? *content : null_json();
  if (*role == "assistant") {
    // A question put through the tool takes the place of the message's other text. If its input
    // holds no usable question, the whole line gives nothing.
    if (c.is_array())
      if (const Json* ask = find_ask_user_question(c)) {
        const Json* input = member(*ask, "input");
        return question_from_input(input ? *input : null_json(), false);
      }
    // Another stop reason, or none, leaves the phase "unknown".
    const bool final = string_is(msg, "stop_reason", "end_turn") || string_is(msg, "stop_reason", "stop_sequence");
    return candidate(content_text(c, "text"), "assistant", final ? "final_answer" : "unknown", false);
  }
  if (*role == "user") return candidate(content_text(c, "text"), "user", "request", false);
  return std::nullopt;
}

// The phase rule of Codex messages; none drops the message.
std::optional<std::string> codex_phase(const Json& p, std::string_view role) {
  // A user message is a request whatever phase the payload states.
  if (role == "user") return "request";
  const std::string* phase = string_member(p, "phase");
  if (!phase) return "unknown";
  if (*phase == "commentary" || *phase == "final_answer") return *phase;
  return std::nullopt;
}

std::optional<MessageCandidate> codex_rules(const Json& line) {
  const Json* pp = member(line, "payload");
  const Json& p = pp ? *pp : null_json();
  // A missing or null recipient passes, as does "all"; a message addressed to anyone else is
  // dropped.
  if (const Json* r = member(p, "recipient"); r && !r->is_null() && *r != "all") return std::nullopt;
  if (const std::string* ch = string_member(p, "channel"); ch && *ch != "commentary" && *ch != "final")
    return std::nullopt;
  const std::string* line_type = string_member(line, "type");
  const std::string* p_type = string_member(p, "type");
  if (!line_type || !p_type) return std::nullopt;

  // Shared by the response-item and event branches, so both forms of a message get their phase by
  // the same rule and can be matched later.
  auto with_phase = [&](std::optional<std::string> text, std::string_view role, bool flag)
      -> std::optional<MessageCandidate> {
    if (!text) return std::nullopt;
    auto phase = codex_phase(p, role);
    if (!phase) return std::nullopt;
    return MessageCandidate{std::move(*text), std::string(role), std::move(*phase), flag};
  };

  if (*line_type == "response_item") {
    if (*p_type == "message") {
      const std::string* role = string_member(p, "role");
      const Json* content = member(p, "content");
      const Json& c = content ? *content : null_json();
      // The part type differs by role: user text sits in "input_text" parts, assistant text in
      // "output_text" parts.
      if (role && *role == "user") return with_phase(content_text(c, "input_text"), "user", true);
      if (role && *role == "assistant") return with_phase(content_text(c, "output_text"), "assistant", true);
      return std::nullopt;
    }
    if (*p_type == "function_call" || *p_type == "custom_tool_call") {
      const std::string* name = string_member(p, "name");
      if (!name || std::find(CODEX_QUESTION_TOOLS.begin(), CODEX_QUESTION_TOOLS.end(), *name) ==
                       CODEX_QUESTION_TOOLS.end())
        return std::nullopt;
      const Json* input = member(p, "arguments");
      if (!input) input = member(p, "input");
      if (!input) return std::nullopt;
      // Arguments may arrive as JSON packed in a string. The last argument turns exceptions off,
      // so broken JSON comes back as a discarded value and the call is dropped.
      if (input->is_string()) {
        Json parsed = Json::parse(input->get_ref<const std::string&>(), nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        return question_from_input(parsed, true);
      }
      return question_from_input(*input, true);
    }
    return std::nullopt;
  }
  if (*line_type == "event_msg") {
    if (*p_type == "user_message" || *p_type == "agent_message") {
      const std::string* text = string_member(p, "message");
      if (!text) text = string_member(p, "text");
      if (!text) return std::nullopt;
      // The flag is false here and true for response items; that difference is what lets the main
      // loop recognise the two reports of one message.
      return with_phase(*text, *p_type == "user_message" ? "user" : "assistant", false);
    }
    if (*p_type == "request_user_input" || *p_type == "request_user_input_async" ||
        *p_type == "user_input_requested")
      return question_from_input(p, false);
  }
  return std::nullopt;
}

std::optional<MessageCandidate> antigravity_rules(const Json& line) {
  const std::string* content = string_member(line, "content");
  const std::string* source = string_member(line, "source");
  const std::string* type = string_member(line, "type");
  // All three must be present as strings, or the line is dropped.
  if (!content || !source || !type) return std::nullopt;
  const std::string_view text = unicode::trim(*content);
  if (*source == "MODEL" && *type == "PLANNER_RESPONSE") {
    if (string_is(line, "status", "ERROR")) return std::nullopt;
    const Json* calls = member(line, "tool_calls");
    const bool no_calls = !calls || calls->is_null() || (calls->is_array() && calls->empty());
    // An answer is final only if it is done, calls no tools and has its whole content; otherwise
    // it counts as commentary.
    const bool final = string_is(line, "status", "DONE") && no_calls && !content_was_truncated(line);
    return candidate(std::string(text), "assistant", final ? "final_answer" : "commentary", false);
  }
  if (*source == "USER_EXPLICIT" && *type == "USER_INPUT") {
    constexpr std::string_view OPEN = "<USER_REQUEST>", CLOSE = "</USER_REQUEST>";
    // Unwrapping is needed for the message to survive, since "<user_request>" is among the
    // FILTER_MARKERS. "<USER_REQUEST> fix it </USER_REQUEST> more" gives "fix it"; what follows
    // the closing tag is ignored, and without a closing tag the line is dropped.
    if (text.size() > 13 && text.starts_with(OPEN)) {
      const std::string_view rest = text.substr(OPEN.size());
      const auto end = rest.find(CLOSE);
      if (end == std::string_view::npos) return std::nullopt;
      return candidate(std::string(unicode::trim(rest.substr(0, end))), "user", "request", false);
    }
    return candidate(std::string(text), "user", "request", false);
  }
  return std::nullopt;
}

std::optional<MessageCandidate> grok_cursor_rules(const Json& line, bool cursor) {
  if (is_true(line, "isMeta") || is_true(line, "isSidechain") || is_true(line, "isCompactSummary") ||
      member(line, "synthetic_reason"))
    return std::nullopt;
  const Json* m = member(line, "message");
  // Without a "message" member the line itself is read as the message.
  const Json& msg = m ? *m : line;
  std::string role;
  // For Grok the line's type is the role. For Cursor the type is only checked, if present, and the
  // role comes from the line or else from the message.
  if (!cursor) {
    const std::string* t = string_member(line, "type");
    if (!t) return std::nullopt;
    role = *t;
  } else {
    if (const std::string* t = string_member(line, "type"); t && *t != "user" && *t != "assistant" && *t != "message")
      return std::nullopt;
    const std::string* r = string_member(line, "role");
    if (!r) r = string_member(msg, "role");
    if (!r) return std::nullopt;
    role = *r;
  }
  // A role inside the message may be absent, but it must not contradict the one chosen above.
  if (const std::string* mr = string_member(msg, "role"); mr && *mr != role) return std::nullopt;
  std::string phase;
  if (role == "user") {
    phase = "request";
  } else if (role == "assistant") {
    const std::string* stop = string_member(msg, "stop_reason");
    const Json* calls = member(msg, "tool_calls");
    // A stop reason alone is not enough: a message that also carries tool calls is not the final
    // answer.
    const bool final = stop && (*stop == "stop" || *stop == "stop_sequence" || *stop == "end_turn") &&
                       (!calls || calls->is_null());
    phase = final ? "final_answer" : "unknown";
  } else {
    return std::nullopt;
  }
  const Json* content = member(msg, "content");
  return candidate(content_text(content ? *content : null_json(), "text"), role, phase, false);
}

std::optional<MessageCandidate> workbuddy_rules(const Json& line, std::string_view session_key) {
  constexpr std::string_view PREFIX = "workbuddy:";
  if (!session_key.starts_with(PREFIX)) return std::nullopt;
  const std::string_view id = session_key.substr(PREFIX.size());
  simdjson::dom::parser parser;
  // parse_workbuddy_record takes a simdjson element, so the line is written out and parsed again.
  // The padded copy is there because simdjson reads beyond the end of its input, and rec is valid
  // only while parser lives.
  const simdjson::padded_string text(line.dump());
  simdjson::dom::element rec;
  if (parser.parse(text).get(rec) != simdjson::SUCCESS) return std::nullopt;
  namespace wb = core_ingest::parsers::workbuddy;
  auto record = wb::parse_workbuddy_record(rec, id);
  if (!record) return std::nullopt;
  if (auto* u = std::get_if<wb::UserText>(&*record)) return candidate(u->text, "user", "request", false);
  if (auto* a = std::get_if<wb::AssistantText>(&*record)) {
    const std::string* status = string_member(line, "status");
    // A line without a status counts as completed.
    return candidate(a->text, "assistant", !status || *status == "completed" ? "final_answer" : "unknown", false);
  }
  return std::nullopt;
}

// Used to skip blank lines before parsing, so that they do not count as lines that failed to
// parse.
bool ascii_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v';
  });
}

// The message time of a line; 0 when absent.
int64_t message_time(const Json& line, bool antigravity) {
  auto usable = [&](std::string_view key) -> const Json* {
    const Json* v = member(line, key);
    // A negative number counts as absent, so with timestamp -1 and createdAt 5 the second is used.
    if (!v || (v->is_number() && v->get<double>() < 0)) return nullptr;
    return v;
  };
  const Json* v = usable(antigravity ? "created_at" : "timestamp");
  if (!v) v = usable("createdAt");
  return core_ingest::parsers::parse_timestamp_ms(v);
}

bool phases_fold(std::string_view a, std::string_view b) {
  // "unknown" folds with "final_answer", but "commentary" does not. A "question" folds only with
  // another "question".
  if (a == b) return true;
  return a != "question" && b != "question" && (a == "unknown" || b == "unknown");
}

}  // namespace

// ---- shared helpers ---------------------------------------------------------------

std::optional<std::string> content_text(const Json& value, std::string_view part_type) {
  // Plain string content is returned whole, whatever part_type asks for.
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return std::nullopt;
  std::string out;
  bool first = true;
  // Runs as a separate pass, so that a tool result anywhere rejects the whole content, even after
  // text parts.
  for (const Json& part : value) {
    if (string_is(part, "type", "tool_result")) return std::nullopt;
  }
  for (const Json& part : value) {
    if (!string_is(part, "type", part_type)) continue;
    const std::string* t = string_member(part, "text");
    if (!t) continue;
    // The flag, rather than a test for empty output, keeps the line break after a first part whose
    // text is empty.
    if (!first) out += '\n';
    out += *t;
    first = false;
  }
  // An array with no matching part gives an empty string, not a missing one; keep_message drops it
  // later.
  return out;
}

// Accepts three shapes: one field name, a list of names or of objects with a "field", or an object
// keyed by field name.
bool content_was_truncated(const Json& line) {
  const Json* f = member(line, "truncated_fields");
  if (!f) return false;
  if (f->is_string()) return *f == "content";
  if (f->is_array()) {
    return std::any_of(f->begin(), f->end(), [](const Json& e) {
      return (e.is_string() && e == "content") || string_is(e, "field", "content");
    });
  }
  if (f->is_object()) {
    const Json* c = member(*f, "content");
    if (!c) return false;
    // {"content": false} means not truncated, while any value that is not a boolean, such as a
    // count, means truncated.
    return c->is_boolean() ? c->get<bool>() : true;
  }
  return false;
}

const Json* find_ask_user_question(const Json& parts) {
  if (!parts.is_array()) return nullptr;
  for (const Json& p : parts)
    if (string_is(p, "type", "tool_use") && string_is(p, "name", "AskUserQuestion")) return &p;
  return nullptr;
}

std::optional<MessageCandidate> question_from_input(const Json& input, bool from_response_item) {
  const Json* qs = member(input, "questions");
  if (!qs || !qs->is_array() || qs->empty()) return std::nullopt;
  std::vector<std::string> kept;
  for (const Json& q : *qs) {
    const std::string* question = string_member(q, "question");
    // One entry without question text rejects the whole set, whereas a blank or secret one below
    // is skipped together with its options.
    if (!question) return std::nullopt;
    const std::string_view text = unicode::trim(*question);
    if (text.empty() || is_true(q, "is_secret") || is_true(q, "isSecret")) continue;
    std::string block(text);
    if (const Json* options = member(q, "options"); options && options->is_array()) {
      for (const Json& opt : *options) {
        // An option may be a bare string or an object with a "label"; one with neither is left
        // out.
        const std::string* label = opt.is_string() ? opt.get_ptr<const std::string*>() : string_member(opt, "label");
        if (!label) continue;
        const std::string_view l = unicode::trim(*label);
        if (l.empty()) continue;
        // The question "Pick one" with options A and B becomes three lines: the question, then a
        // bullet line for each option.
        block += "\n• ";
        block += l;
      }
    }
    kept.push_back(std::move(block));
  }
  if (kept.empty()) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) text += "\n\n";
    text += kept[i];
  }
  return MessageCandidate{std::move(text), "assistant", "question", from_response_item};
}

bool keep_message(MessageCandidate& c, std::string_view agent, const core_model::signals::AutoPromptRules& rules) {
  // Markers are searched anywhere in the text and for both roles, so an assistant message that
  // merely quotes one is dropped too. Lower-casing means the list must stay in lower case.
  const std::string lower = unicode::ascii_lower(c.text);
  for (auto marker : FILTER_MARKERS)
    if (lower.find(marker) != std::string::npos) return false;
  if (unicode::trim(c.text).empty()) return false;
  // The remaining checks and the cleaning concern user text only; assistant text passes unchanged.
  if (c.role != "user") return true;
  if (rules.is_injected_user_text(c.text) || core_ingest::triage::is_automated_prompt(c.text) ||
      rules.classify_prompt_session(agent, c.text, 1))
    return false;
  // Replaces the candidate's text, so the hash and key made afterwards rest on the cleaned form.
  // The maximum size means no cut is made here.
  c.text = core_ingest::triage::clean_user_text(c.text, std::numeric_limits<std::size_t>::max());
  return !c.text.empty();
}

LiveMessage build_live_message(const MessageCandidate& c, std::string message_key, int64_t ts_ms, bool truncated) {
  LiveMessage m;
  m.message_key = std::move(message_key);
  m.role = c.role;
  m.phase = c.phase;
  m.ts_ms = ts_ms;
  // Redaction sees the whole text before the cut, since a cut could split a passage it needs to
  // recognise.
  m.text = core_model::redact::redact_memory(unicode::trim(c.text));
  // Cut after the 4,096th character, never inside a UTF-8 sequence.
  std::size_t chars = 0, i = 0;
  // i moves by whole sequences while chars counts characters, so i may end well beyond
  // MAX_MESSAGE_CHARS bytes.
  while (i < m.text.size() && chars < MAX_MESSAGE_CHARS) {
    i += unicode::decode(m.text, i).len;
    ++chars;
  }
  if (i < m.text.size()) {
    m.text.resize(i);
    // The flag may already be true because the transcript itself was truncated; a cut here only
    // adds to that.
    truncated = true;
  }
  m.truncated = truncated;
  return m;
}

// ---- the window ---------------------------------------------------------------------

ExtractedMessages read_transcript_messages(std::string_view session_key, uint64_t window_start,
                                           std::string_view bytes, std::string_view file_identity) {
  ExtractedMessages out;
  // "codex:abc" gives the prefix "codex" and the id "abc". A key without a colon has an empty
  // prefix, so it ends as "status_only" below.
  const auto colon = session_key.find(':');
  const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : session_key.substr(0, colon);
  std::string agent;
  if (prefix == "claude") agent = "claude-code";
  else if (prefix == "codex" || prefix == "antigravity" || prefix == "grok" || prefix == "cursor" ||
           prefix == "workbuddy")
    agent = std::string(prefix);
  if (agent.empty()) {
    out.coverage = "status_only";
    return out;
  }
  // The colon is known to exist here, because an agent is set only when a prefix was found.
  const std::string_view session_id = session_key.substr(colon + 1);
  const auto& rules = default_rules();

  struct Last {
    std::string hash;
    bool from_response_item;
  };
  // Describes the last stored message as a possible half of a pair; empty when the next message
  // must not be folded into it.
  std::optional<Last> last;
  std::set<std::string> queued_ids;
  // Built into messages only once the window is done: redaction is the
  // costly step, and most candidates of a large window are evicted.
  struct Stored {
    uint64_t offset;
    MessageCandidate candidate;
    std::string key;
    int64_t ts;
    bool truncated;
  };
  std::deque<Stored> stored;
  // A window that starts past the beginning leaves earlier lines unread, so it is partial from the
  // outset.
  bool partial = window_start > 0;
  bool evicted = false;
  uint64_t first_line_offset = window_start;

  JsonLineReader reader;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t nl = bytes.find('\n', at);
    const bool complete = nl != std::string_view::npos;
    // The newline belongs to its line: one found at 9 makes the next line start at 10. A last line
    // without a newline runs to the end of the window.
    const std::size_t end = complete ? nl + 1 : bytes.size();
    const std::string_view seg = bytes.substr(at, end - at);
    const uint64_t offset = window_start + at;
    const bool first = at == 0;
    at = end;
    if (first && window_start > 0) {
      // The tail of a line that began before the window.
      if (complete && end != bytes.size()) first_line_offset = window_start + end;
      continue;
    }
    if (ascii_blank(seg)) continue;
    Json line = reader.parse(seg);
    if (line.is_discarded()) {
      // This also covers a last line that is still being written.
      partial = true;
      continue;
    }
    // A turn boundary ends pairing, so the same text sent again in a new turn is kept as a message
    // of its own.
    if (const Json* p = member(line, "payload")) {
      const std::string* t = string_member(*p, "type");
      if (t && (*t == "task_started" || *t == "task_complete" || *t == "turn_started" || *t == "turn_complete"))
        last.reset();
    }
    std::optional<MessageCandidate> c;
    if (agent == "claude-code") c = claude_rules(line, session_id, queued_ids);
    else if (agent == "codex") c = codex_rules(line);
    else if (agent == "antigravity") c = antigravity_rules(line);
    else if (agent == "grok") c = grok_cursor_rules(line, false);
    else if (agent == "cursor") c = grok_cursor_rules(line, true);
    else c = workbuddy_rules(line, session_key);
    if (!c || !keep_message(*c, agent, rules)) continue;

    std::string hash = core_model::types::sha256_hex(unicode::trim(c->text));
    // Folding needs the two different sources, equal trimmed text, the same role and compatible
    // phases. Two equal messages from the same source both stay.
    if (last && last->from_response_item != c->from_response_item && last->hash == hash && !stored.empty() &&
        stored.back().candidate.role == c->role && phases_fold(stored.back().candidate.phase, c->phase)) {
      // One turn reported twice (event and response item): keep one.
      if (stored.back().candidate.phase == "unknown") stored.back().candidate.phase = c->phase;
      // The pair is complete, so a third copy starts afresh as a new message.
      last.reset();
      continue;
    }
    // The offset counts from the start of the file, not of the window, so the same line read
    // through another window gets the same key.
    std::string id_text(session_key);
    id_text += ':';
    id_text += file_identity;
    id_text += ':';
    id_text += std::to_string(offset);
    id_text += ':';
    id_text += hash;
    std::string key = core_model::types::sha256_hex(id_text);
    // Must come after id_text has copied the hash, which is moved away here.
    last = Last{std::move(hash), c->from_response_item};
    const int64_t ts = message_time(line, agent == "antigravity");
    // Dropping from the front keeps the newest messages, and stored.back() still matches last.
    if (stored.size() >= MAX_PAGE_MESSAGES) {
      stored.pop_front();
      partial = evicted = true;
    }
    stored.push_back(Stored{offset, std::move(*c), std::move(key), ts, content_was_truncated(line)});
  }

  out.coverage = partial ? "partial" : "available";
  if (stored.empty()) {
    // Without dropped messages, the offset reported is the first whole line of the window, even if
    // the earliest lines gave no message.
    out.oldest_offset = bytes.empty() ? window_start : first_line_offset;
  } else if (evicted || (window_start > 0 && stored.size() == MAX_PAGE_MESSAGES)) {
    // Messages dropped from the front lie before this offset, so pointing at the oldest one kept
    // leaves them outside the range reported as read. A page that is exactly full in a later
    // window is treated the same way.
    out.oldest_offset = stored.front().offset;
  } else {
    out.oldest_offset = first_line_offset;
  }
  out.items.reserve(stored.size());
  for (auto& s : stored) out.items.push_back(build_live_message(s.candidate, std::move(s.key), s.ts, s.truncated));
  return out;
}

}  // namespace core_ingest::live
