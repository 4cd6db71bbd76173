// Cursor agent transcripts and composer conversations of state.vscdb.
#include "core_ingest/parsers/cursor.hpp"

#include <array>
#include <map>

#include <sqlite3.h>

#include "core_model/saturating.hpp"
#include "core_model/signals.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "parsers/events.hpp"
#include "parsers/dom.hpp"

namespace core_ingest::parsers::cursor {
namespace unicode = core_model::unicode;
namespace sql = core_store::db::sqlite;
using core_model::signals::is_user_interrupt_text;
using core_model::types::EventKind;
using detail::kSummaryChars;
using detail::make_event;
using dom::element;
using dom::element_type;

namespace {

constexpr std::string_view kAgent = "cursor";
// The order is the priority: the first key present in the input supplies the argument shown.
constexpr std::array<std::string_view, 4> kToolArgKeys = {"path", "pattern", "command", "glob_pattern"};
constexpr std::array<std::string_view, 3> kFailedToolStatus = {"failed", "error", "rejected"};

// Reader state shared by both readers.
struct Reader {
  // Only a view, so the caller's string must outlive the Reader.
  std::string_view session_id;
  uint32_t turn = 0;
  // The last sequence number handed out; the first event gets 1.
  uint64_t counter = 0;
  CursorParseOutput out;

  // Events before the first prompt, while turn is still 0, are filed under turn 1.
  uint32_t order_turn() const { return std::max<uint32_t>(turn, 1); }
};

// ---- transcript ----------------------------------------------------------------

void transcript_line(Reader& r, simdjson::dom::parser& parser, const std::string& source_path,
                     uint64_t off, uint64_t len, std::string_view text) {
  element rec;
  if (parser.parse(text.data(), text.size()).get(rec) != simdjson::SUCCESS) return;
  // createdAt is used only when the record has no timestamp.
  auto ts_v = dom::get(rec, "timestamp");
  const int64_t ts = dom::timestamp_ms(ts_v ? ts_v : dom::get(rec, "createdAt"));
  auto& sig = r.out.signals;
  const detail::RawPlace at{source_path, off, len};
  // Numbers the event with the current counter, so the caller has to raise it first or two events
  // share an id. The returned reference is good only until the next push, which may reallocate the
  // vector.
  auto push = [&](EventKind kind, std::string summary) -> EventCore& {
    EventCore e = make_event(kAgent, kind, static_cast<int64_t>(r.counter), r.order_turn(), ts,
                             std::move(summary), at);
    e.session_id = std::string(r.session_id);
    e.event_id = std::string(r.session_id) + ":" + std::to_string(r.counter);
    r.out.events.push_back(std::move(e));
    return r.out.events.back();
  };

  if (dom::str(rec, "type") == "turn_ended") {
    // A turn that ended in any way other than an error leaves no trace.
    if (dom::str(rec, "status").value_or("") != "error") return;
    const std::string_view error = dom::str(rec, "error").value_or("");
    // A user's interruption is reported here as an error too; it becomes a system event and is not
    // marked as an error.
    if (is_user_interrupt_text(error)) {
      ++sig.interrupt_count;
      sig.last_turn_interrupted = true;
      ++r.counter;
      push(EventKind::system, triage::truncate_chars(error, 160));
    } else if (!error.empty()) {
      ++r.counter;
      push(EventKind::error, triage::truncate_chars(error, kSummaryChars)).is_error = true;
    }
    return;
  }

  auto message = dom::get(rec, "message");
  std::optional<std::string_view> role = dom::str(rec, "role");
  // The role may stand on the record or inside message; the record's own comes first, while for
  // the content below the message's comes first.
  if (!role) role = dom::as_str(dom::get(message, "role"));
  std::optional<element> content;
  if (message && dom::get(message, "content")) {
    content = dom::get(message, "content");
  } else {
    content = dom::get(rec, "content");
  }
  if (!role || !content) return;

  auto assistant_text = [&](std::string_view t) {
    sig.output_text_bytes += static_cast<int64_t>(t.size());
    std::string collapsed = unicode::collapse_white_space(t, kSummaryChars + 1);
    if (collapsed.empty()) return;
    ++r.counter;
    sig.last_turn_interrupted = false;
    push(EventKind::assistant, triage::truncate_chars(collapsed, kSummaryChars));
  };

  if (*role == "user") {
    const std::string t = dom::content_text(content);
    // Changes the signals only: it makes no event and uses no sequence number.
    if (is_user_interrupt_text(t)) {
      ++sig.interrupt_count;
      sig.last_turn_interrupted = true;
      return;
    }
    auto clean = detail::typed_prompt(sig, t);
    if (!clean) return;
    // Raised before the push, so that the prompt is filed under the turn it opens.
    ++r.turn;
    ++r.counter;
    sig.last_turn_interrupted = false;
    // Copies the prompt, which is moved into the event on the next line.
    if (r.out.goal.empty()) r.out.goal = *clean;
    push(EventKind::user, std::move(*clean)).user_origin = "typed";
  } else if (*role == "assistant") {
    // Content that is not a list of parts is treated as one assistant text.
    if (content->type() != element_type::ARRAY) {
      assistant_text(dom::content_text(content));
      return;
    }
    for (element item : dom::arr(*content)) {
      const std::string_view type = dom::str(item, "type").value_or("");
      if (type == "tool_use") {
        ++r.counter;
        sig.last_turn_interrupted = false;
        const std::string name(dom::str(item, "name").value_or("tool"));
        std::string arg;
        auto input = dom::get(item, "input");
        for (auto key : kToolArgKeys) {
          // The first key present ends the search, even when its value is not a string and the
          // argument stays empty.
          if (auto v = dom::get(input, key)) {
            arg = std::string(dom::as_str(v).value_or(""));
            break;
          }
        }
        const std::string summary = name + " " + arg;
        // Trimming drops the space left behind a name without an argument. The full name is kept
        // apart from the cut summary.
        push(EventKind::tool_call, triage::truncate_chars(unicode::trim(summary), 200)).tool_name = name;
      } else if (type == "text") {
        assistant_text(dom::str(item, "text").value_or(""));
      }
    }
  }
}

// ---- composer ------------------------------------------------------------------

// Database failures that mean "could not read now" rather than "not there".
bool is_partial_failure(int code) {
  // The low byte of an extended SQLite code is its primary code: SQLITE_IOERR_READ is 266, and 266
  // & 0xff is 10, SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

IngestError db_error(const sql::Error& e) { return IngestError::sqlite(e.message); }

using Fallible = std::expected<std::optional<std::string>, IngestError>;

// Has three outcomes: an error when the database could not be read now, an empty value when there
// is no row or the query fails for another reason, such as a missing table, and otherwise the
// column's text.
Fallible query_composer_value(sql::Connection& conn, const std::string& key) {
  auto st = conn.prepare("SELECT value FROM cursorDiskKV WHERE key = ?1");
  if (!st) return is_partial_failure(st.error().code) ? Fallible(std::unexpected(db_error(st.error()))) : Fallible();
  if (auto b = st->bind(1, key); !b) return Fallible();
  auto row = st->step();
  if (!row) return is_partial_failure(row.error().code) ? Fallible(std::unexpected(db_error(row.error()))) : Fallible();
  if (!*row) return Fallible();
  return sqlite_value_text(sqlite3_column_value(st->handle(), 0));
}

// composerHeaders may not exist; every failure reads as "not a sub-agent".
bool query_composer_is_subagent(sql::Connection& conn, std::string_view composer_id) {
  auto st = conn.prepare("SELECT isSubagent FROM composerHeaders WHERE composerId = ?1");
  if (!st || !st->bind(1, composer_id)) return false;
  auto row = st->step();
  // The type test makes a NULL or text value read as false instead of being converted to a number.
  if (!row || !*row || st->column_type(0) != SQLITE_INTEGER) return false;
  return st->column_int64(0) != 0;
}

std::expected<std::map<std::string, std::string>, IngestError> bubble_texts(sql::Connection& conn,
                                                                             std::string_view composer_id) {
  std::map<std::string, std::string> out;
  // The bounds cover exactly the keys that start with lo, because ';' directly follows ':' in
  // ASCII. For composer "c1" the range takes in "bubbleId:c1:b7" but not "bubbleId:c10:b7", and
  // being a plain key range it can use an index.
  const std::string lo = "bubbleId:" + std::string(composer_id) + ":";
  const std::string hi = "bubbleId:" + std::string(composer_id) + ";";
  auto st = conn.cached("SELECT key, value FROM cursorDiskKV WHERE key >= ?1 AND key < ?2");
  if (!st) {
    if (is_partial_failure(st.error().code)) return std::unexpected(db_error(st.error()));
    return out;
  }
  sql::Statement& s = **st;
  if (!s.bind(1, lo) || !s.bind(2, hi)) return out;
  for (;;) {
    auto row = s.step();
    // A step failing part way means the read is incomplete: never pass it off as whole.
    if (!row) {
      // The statement is cached and will be used again, and SQLite refuses new bindings on a
      // stepped statement until it is reset. Each exit after the first step therefore resets it.
      s.reset();
      return std::unexpected(db_error(row.error()));
    }
    if (!*row) break;
    if (s.column_type(0) != SQLITE_TEXT) continue;
    const std::string_view key = s.column_text(0);
    // Also guarantees that the substr below starts within the key.
    if (!key.starts_with(lo)) continue;
    auto value = sqlite_value_text(sqlite3_column_value(s.handle(), 1));
    if (!value) continue;
    // Stored under the bare bubble id, "b7" for "bubbleId:c1:b7", which is how the composer's
    // headers refer to it.
    out.insert_or_assign(std::string(key.substr(lo.size())), std::move(*value));
  }
  s.reset();
  return out;
}

// Walks the tree depth first, a node's own text before its children, so the pieces come out in
// reading order. They are views into the parsed tree and must be used before its parser goes away.
void collect_rich_text(const element& v, std::vector<std::string_view>& out) {
  if (v.type() == element_type::OBJECT) {
    if (auto t = dom::str(v, "text"); t && !t->empty()) out.push_back(*t);
    if (auto c = dom::get(v, "children")) collect_rich_text(*c, out);
    if (auto r = dom::get(v, "root")) collect_rich_text(*r, out);
  } else if (v.type() == element_type::ARRAY) {
    for (element el : dom::arr(v)) collect_rich_text(el, out);
  }
}

// A positive integer that fits 64 bits, else 0.
int64_t positive(const std::optional<element>& v) {
  auto n = dom::as_int(v);
  // simdjson gives the type UINT64 only to integers too large for int64_t, so those count as 0.
  if (!n || (v->type() == element_type::UINT64)) return 0;
  return *n > 0 ? *n : 0;
}

// Handles one bubble: type 1 is the user's, type 2 the assistant's, and another type contributes
// nothing but its token counts. An assistant bubble can yield up to three events: its text, a tool
// call and that tool's result.
void composer_bubble(Reader& r, const element& bubble, const std::string& key, int64_t entry_time,
                     std::string_view db_path) {
  auto& sig = r.out.signals;
  const int64_t type = dom::as_int(dom::get(bubble, "type")).value_or(0);
  auto created = dom::get(bubble, "createdAt");
  int64_t ts = dom::timestamp_ms(created ? created : dom::get(bubble, "timestamp"));
  // A bubble without a usable time of its own takes the one from its entry in the conversation
  // list.
  if (ts < 1) ts = entry_time;
  // Read before the text, so bubbles that end up without an event still add their tokens.
  if (auto tc = dom::get(bubble, "tokenCount"); dom::is_object(tc)) {
    const int64_t in = positive(dom::get(tc, "inputTokens"));
    const int64_t out = positive(dom::get(tc, "outputTokens"));
    if (in != 0 || out != 0) {
      core_model::sat_accumulate(sig.input_tokens, in);
      core_model::sat_accumulate(sig.output_tokens, out);
      sig.has_usage = true;
    }
  }
  std::string text(dom::str(bubble, "text").value_or(""));
  // The rich text is consulted only when the plain text is blank.
  if (unicode::trim(text).empty()) {
    if (auto rich = dom::str(bubble, "richText"); rich && !rich->empty()) {
      // Needs its own parser: bubble still points into the caller's, and parsing with that one
      // again would invalidate it.
      simdjson::dom::parser p;
      element tree;
      text.clear();
      if (p.parse(rich->data(), rich->size()).get(tree) == simdjson::SUCCESS) {
        std::vector<std::string_view> pieces;
        collect_rich_text(tree, pieces);
        // Joins the pieces with single spaces, so "a" and "b" give "a b".
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          if (i) text += ' ';
          text += pieces[i];
        }
      }
    }
  }

  const std::string sid(r.session_id);
  // Takes the sequence number as an argument, since tool events are numbered ahead of the counter.
  // Events of one bubble share its key, so the suffix is what keeps their ids distinct.
  auto push = [&](EventKind kind, int64_t seq, std::string id_suffix, std::string summary,
                  std::size_t byte_len) -> EventCore& {
    // A database value has no position in a file, so the offset is 0 and the length is that of the
    // source text.
    EventCore e = make_event(kAgent, kind, seq, r.order_turn(), ts, std::move(summary),
                             detail::RawPlace{db_path, 0, byte_len});
    e.session_id = sid;
    e.event_id = sid + "@kv:" + key + id_suffix;
    e.pointer.external_ref = "cursor_kv:" + key;
    r.out.events.push_back(std::move(e));
    return r.out.events.back();
  };

  if (type == 1) {
    if (is_user_interrupt_text(text)) {
      ++sig.interrupt_count;
      ++r.counter;
      sig.last_turn_interrupted = true;
      push(EventKind::system, static_cast<int64_t>(r.counter), ":intr", "[Request interrupted by user]",
           text.size());
      return;
    }
    auto clean = detail::typed_prompt(sig, text);
    if (!clean) return;
    // Copied here, before clean is moved into the event.
    if (r.out.goal.empty()) r.out.goal = *clean;
    ++r.turn;
    ++r.counter;
    sig.last_turn_interrupted = false;
    push(EventKind::user, static_cast<int64_t>(r.counter), "", std::move(*clean), text.size()).user_origin =
        "typed";
  } else if (type == 2) {
    std::string collapsed = unicode::collapse_white_space(text);
    if (!collapsed.empty()) {
      ++r.counter;
      sig.output_text_bytes += static_cast<int64_t>(text.size());
      sig.last_turn_interrupted = false;
      push(EventKind::assistant, static_cast<int64_t>(r.counter), ":asst",
           triage::truncate_chars(collapsed, kSummaryChars), text.size());
    }
    // Looked at even when the bubble had no text, since a bubble may hold just a tool call.
    auto tool = dom::get(bubble, "toolFormerData");
    if (!dom::is_object(tool)) return;
    auto name = dom::str(*tool, "name");
    if (!name || name->empty()) return;
    const std::string tool_name(*name);
    const std::string args(dom::str(*tool, "rawArgs").value_or(""));
    // The counter is not raised yet; it moves below by the number of events pushed. From 4, the
    // call gets 5 and a result gets 6, leaving the counter at 6, or at 5 without a result.
    push(EventKind::tool_call, static_cast<int64_t>(r.counter + 1), ":tc",
         triage::truncate_chars(tool_name + " " + args, 200), args.size())
        .tool_name = tool_name;
    const std::string status(dom::str(*tool, "status").value_or(""));
    const std::string result(dom::str(*tool, "result").value_or(""));
    bool failed = false;
    // The status must match exactly; only if it names no failure is the result text examined.
    for (auto s : kFailedToolStatus) failed = failed || status == s;
    if (!failed) failed = triage::looks_like_error(result);
    // A failed call gets a result event even without any output, so that the error is not lost.
    // Its summary is then the tool name and status, such as "shell failed".
    if (!result.empty() || failed) {
      std::string summary = result.empty() ? tool_name + " " + status : unicode::collapse_white_space(result);
      EventCore& e = push(EventKind::tool_result, static_cast<int64_t>(r.counter + 2), ":tr",
                          triage::truncate_chars(summary, kSummaryChars), result.size());
      e.tool_name = tool_name;
      e.is_error = failed;
      sig.input_text_bytes += static_cast<int64_t>(result.size());
      r.counter += 2;
    } else {
      r.counter += 1;
    }
    sig.output_text_bytes += static_cast<int64_t>(args.size());
    sig.last_turn_interrupted = false;
  }
}

}  // namespace

std::expected<CursorParseOutput, IngestError> parse_cursor_jsonl_events(const std::filesystem::path& path,
                                                                        std::string_view session_id,
                                                                        uint64_t start_offset,
                                                                        uint64_t end_offset) {
  Reader r;
  r.session_id = session_id;
  const std::string source_path = path_text(path);
  // One parser serves all lines and reuses its buffers; transcript_line copies what it keeps into
  // the events.
  simdjson::dom::parser parser;
  auto end = read_jsonl_from(
      path, start_offset,
      [&](uint64_t off, uint64_t len, std::string_view text) { transcript_line(r, parser, source_path, off, len, text); },
      end_offset);
  // A failed read discards the events gathered so far.
  if (!end) return std::unexpected(end.error());
  r.out.end_offset = *end;
  // Only the path tells: a transcript below a directory named "subagents" belongs to a sub-agent.
  r.out.is_subagent = source_path.find("/subagents/") != std::string::npos;
  // The explicit move is needed because a member of a local is not moved on return by itself.
  return std::move(r.out);
}

// Returns an error when the database could not be read now, and an empty value when the composer
// is absent, is not valid JSON or gives no events. Callers can thus tell a read worth repeating
// from one with nothing to find.
std::expected<std::optional<CursorParseOutput>, IngestError> read_cursor_composer(sql::Connection& conn,
                                                                                  std::string_view db_path,
                                                                                  std::string_view composer_id,
                                                                                  std::string_view session_id) {
  using Out = std::optional<CursorParseOutput>;
  QM_ASSIGN_OR_RETURN(const auto doc_text, query_composer_value(conn, "composerData:" + std::string(composer_id)));
  if (!doc_text) return Out();
  simdjson::dom::parser doc_parser;
  element doc;
  if (doc_parser.parse(*doc_text).get(doc) != simdjson::SUCCESS) return Out();

  Reader r;
  r.session_id = session_id;
  // The separate table is queried only when the document itself does not mark a sub-agent.
  r.out.is_subagent = dom::is_true(doc, "isBestOfNSubcomposer") || query_composer_is_subagent(conn, composer_id);

  // Loads all bubbles with one query; their order comes from the document below, not from the
  // keys.
  QM_ASSIGN_OR_RETURN(const auto texts, bubble_texts(conn, composer_id));

  const std::string key_prefix = "bubbleId:" + std::string(composer_id) + ":";
  // Kept apart from doc_parser, because the loop still walks elements of doc while each bubble is
  // parsed.
  simdjson::dom::parser bubble_parser;
  // A header list wins over an inline conversation even when it is empty.
  if (auto headers = dom::get(doc, "fullConversationHeadersOnly"); dom::is_array(headers)) {
    for (element h : dom::arr(*headers)) {
      auto id = dom::str(h, "bubbleId");
      if (!id) continue;
      auto started = dom::get(h, "startedAtMs");
      const int64_t entry_time = dom::timestamp_ms(started ? started : dom::get(h, "createdAt"));
      auto it = texts.find(std::string(*id));
      // A header whose bubble has no stored text is passed over.
      if (it == texts.end()) continue;
      element bubble;
      if (bubble_parser.parse(it->second).get(bubble) != simdjson::SUCCESS) continue;
      composer_bubble(r, bubble, key_prefix + std::string(*id), entry_time, db_path);
    }
  } else if (auto conv = dom::get(doc, "conversation"); dom::is_array(conv)) {
    std::size_t pos = 0;
    for (element b : dom::arr(*conv)) {
      // Bubbles without an id are named by position. pos counts every entry, so one that follows a
      // bubble with an id becomes "inline-1", and the name stays the same as long as the order
      // does.
      const std::string id = dom::str(b, "bubbleId") ? std::string(*dom::str(b, "bubbleId"))
                                                    : "inline-" + std::to_string(pos);
      ++pos;
      auto created = dom::get(b, "createdAt");
      const int64_t entry_time = dom::timestamp_ms(created ? created : dom::get(b, "timestamp"));
      composer_bubble(r, b, key_prefix + id, entry_time, db_path);
    }
  }
  // Without events the whole output is dropped, including any token counts.
  if (r.out.events.empty()) return Out();
  return Out(std::move(r.out));
}

// Turns a failed read into the same empty result as a missing composer; callers that must tell the
// two apart use read_cursor_composer.
std::optional<CursorParseOutput> parse_cursor_composer_from_vscdb(sql::Connection& conn, std::string_view db_path,
                                                                  std::string_view composer_id,
                                                                  std::string_view session_id) {
  auto r = read_cursor_composer(conn, db_path, composer_id, session_id);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::expected<std::optional<ParsedSessionBatch>, IngestError> parse_cursor_file_with_rules(
    const std::filesystem::path& path, const core_model::signals::AutoPromptRules& rules, uint64_t end_offset) {
  using Out = std::optional<ParsedSessionBatch>;
  const std::string stem = path.stem().native();
  // The stem becomes part of the session id, so it has to be non-empty, valid UTF-8.
  if (stem.empty() || !unicode::is_valid_utf8(stem)) return Out();
  std::string session_id = "cursor:" + stem;
  auto parsed = parse_cursor_jsonl_events(path, session_id, 0, end_offset);
  if (!parsed) return std::unexpected(parsed.error());
  // Sub-agent transcripts do not become sessions of their own.
  if (parsed->events.empty() || parsed->is_subagent) return Out();
  auto cursor = ingest_cursor_for_file(path, kAgent, parsed->end_offset);
  if (!cursor) return std::unexpected(cursor.error());
  // This path and the time below are taken out first, because cursor is moved into the batch.
  std::string source_path = cursor->source_path;
  // Nanoseconds to milliseconds: 5,250,000,000 becomes 5,250.
  const int64_t fallback = cursor->mtime_ns / 1'000'000;
  return Out(finalize_session_batch({.session_id = std::move(session_id),
                                     .agent_id = std::string(kAgent),
                                     .source_path = std::move(source_path),
                                     .events = std::move(parsed->events),
                                     .goal_hint = std::move(parsed->goal),
                                     .fallback_time_ms = fallback,
                                     .cursor = std::move(*cursor),
                                     .extra = std::move(parsed->signals)},
                                    rules));
}

}  // namespace core_ingest::parsers::cursor
