// Grok session folders: signals.json, summary.json and chat_history.jsonl.
#include "core_ingest/parsers/grok.hpp"

#include "core_model/file_read.hpp"
#include "core_model/signals.hpp"
#include "core_model/unicode.hpp"
#include "parsers/usage.hpp"
#include "parsers/events.hpp"
#include "parsers/dom.hpp"

namespace core_ingest::parsers::grok {
namespace unicode = core_model::unicode;
using core_model::types::EventKind;
using detail::kSummaryChars;
using detail::make_event;
using detail::RawPlace;
using dom::element;
using dom::element_type;

namespace {

constexpr std::string_view kAgent = "grok";

// Far above any real signals.json or summary.json.
constexpr std::size_t kSideFileLimit = 16u << 20;

// A side file's text; nothing when it is missing, not a regular file or too large.
std::optional<std::string> read_whole(const std::filesystem::path& p) {
  // The reason for a failure is dropped, since both side files are optional and the callers carry
  // on without them.
  auto text = core_model::file_read::read_regular_file(p, kSideFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A signals.json counter: an integer that fits 64 bits, else 0.
int64_t counter(const element& doc, std::string_view key) {
  auto v = dom::get(doc, key);
  // simdjson uses UINT64 only for integers above INT64_MAX, so this one check accepts every
  // integer that fits. Unlike `nonneg_int`, negative values pass through.
  if (!v || v->type() != element_type::INT64) return 0;
  return v->get_int64().value_unsafe();
}

}  // namespace

// Gives the starting signals of a session, to which the chat lines then add. A missing file or
// invalid JSON leaves the defaults, and a single bad member gives 0 or false without affecting the
// rest.
triage::ExtraSignals read_grok_signals(const std::filesystem::path& dir) {
  triage::ExtraSignals sig;
  auto text = read_whole(dir / "signals.json");
  if (!text) return sig;
  // Must outlive `doc`, whose values point into the parser's own memory.
  simdjson::dom::parser parser;
  element doc;
  if (parser.parse(*text).get(doc) != simdjson::SUCCESS) return sig;
  sig.turn_count = counter(doc, "turnCount");
  sig.agent_error_count = counter(doc, "errorCount");
  sig.tool_error_count = counter(doc, "toolFailureCount");
  sig.cancellation_count = counter(doc, "cancellationCount");
  sig.correction_count = counter(doc, "regenerationCount");
  sig.has_reverted = dom::is_true(doc, "hasReverted");
  return sig;
}

namespace {

// Both outputs keep the caller's values when the file is missing or does not parse.
void read_summary(const std::filesystem::path& dir, int64_t& time_ms, std::string& title) {
  auto text = read_whole(dir / "summary.json");
  if (!text) return;
  simdjson::dom::parser parser;
  element doc;
  if (parser.parse(*text).get(doc) != simdjson::SUCCESS) return;
  auto updated = dom::get(doc, "updated_at");
  // `created_at` is read only when `updated_at` is missing; an `updated_at` of an unusable type,
  // such as null, gives 0 without a second try.
  time_ms = dom::timestamp_ms(updated ? updated : dom::get(doc, "created_at"));
  std::optional<element> src = dom::get(doc, "session_summary");
  // A missing `info` passes through the optional overload of `get` as absent, so the nested lookup
  // needs no check.
  if (!src) src = dom::get(dom::get(doc, "info"), "title");
  if (auto t = dom::as_str(src)) title = triage::clean_user_text(*t, 200);
}

// Turns one chat line into at most one event and updates the signals. A line that is not valid
// JSON is skipped and the read goes on. `seq` goes up only right before an event is added, so a
// dropped record leaves no gap in the numbers.
void handle_line(GrokChatState& st, simdjson::dom::parser& parser, uint64_t off, uint64_t len,
                 std::string_view text) {
  element rec;
  if (parser.parse(text.data(), text.size()).get(rec) != simdjson::SUCCESS) return;
  const std::string_view type = dom::str(rec, "type").value_or("");
  // An undated line reads as 0 and so takes the summary's time, which is also the lower bound for
  // dated lines.
  const int64_t ts = std::max(dom::timestamp_ms(dom::get(rec, "timestamp")), st.summary_time_ms);
  auto& sig = st.signals;

  // Comes before the type is looked at, so records that leave no event still have their usage
  // added.
  detail::add_record_usage(sig, rec);

  const RawPlace at{st.source_path, off, len};
  // While `st.turn` is 0, events are ordered under turn 1, the number the first typed prompt then
  // takes.
  const uint32_t turn = std::max<uint32_t>(st.turn, 1);
  // User events are identified by byte offset, as in `grok:abc@512`, the others by sequence
  // number, as in `grok:abc:7`. The returned pointer goes into `st.events` and is good only until
  // the next push, so the branches set their extra fields at once.
  auto push = [&](EventKind kind, std::string summary, uint32_t t, bool by_offset) {
    EventCore e = make_event(kAgent, kind, st.seq, t, ts, std::move(summary), at);
    e.session_id = st.session_id;
    e.event_id = by_offset ? st.session_id + "@" + std::to_string(off)
                           : st.session_id + ":" + std::to_string(st.seq);
    st.events.push_back(std::move(e));
    return &st.events.back();
  };

  if (type == "tool_call" || type == "tool_use") {
    ++st.seq;
    sig.last_turn_interrupted = false;
    auto name_v = dom::get(rec, "name");
    std::string name = name_v && name_v->type() == element_type::STRING
                           ? std::string(*dom::as_str(name_v))
                           : std::string("tool");
    // `name` is copied into the summary here and moved into the tool name only on the next line.
    EventCore* e = push(EventKind::tool_call, name, turn, false);
    e->tool_name = std::move(name);
  } else if (type == "tool" || type == "tool_result") {
    ++st.seq;
    const std::string out = dom::content_text(dom::get(rec, "content"));
    // Counts the bytes before white space is collapsed, and tool output goes to the input side.
    // Unlike a tool call or an assistant reply, a result does not clear the interrupted mark.
    sig.input_text_bytes += static_cast<int64_t>(out.size());
    const std::string collapsed = unicode::collapse_white_space(out);
    EventCore* e = push(EventKind::tool_result, triage::truncate_chars(collapsed, kSummaryChars), turn, false);
    // The check is given the whole collapsed text, not the summary cut to 220 characters.
    e->is_error = triage::looks_like_error(collapsed);
  } else if (type == "assistant") {
    const std::string t = dom::content_text(dom::get(rec, "content"));
    sig.output_text_bytes += static_cast<int64_t>(t.size());
    // The limit of 221 leaves `truncate_chars` one character more than it keeps, so a longer text
    // can still be told from one that just fits.
    const std::string collapsed = unicode::collapse_white_space(t, kSummaryChars + 1);
    if (collapsed.empty()) return;
    ++st.seq;
    sig.last_turn_interrupted = false;
    push(EventKind::assistant, triage::truncate_chars(collapsed, kSummaryChars), turn, false);
  } else if (type == "user") {
    // The mere presence of the key drops the record, even with a null value.
    if (dom::get(rec, "synthetic_reason")) return;
    const std::string t = dom::content_text(dom::get(rec, "content"));
    // Tested before the typed-prompt step, which would otherwise count the text as input and could
    // open a new turn. Here an interruption only changes the signals; unlike `push_interrupt` it
    // adds no event.
    if (core_model::signals::is_user_interrupt_text(t)) {
      ++sig.interrupt_count;
      sig.last_turn_interrupted = true;
      return;
    }
    if (st.rules->is_injected_user_text(t)) {
      const std::string collapsed = unicode::collapse_white_space(t, kSummaryChars + 1);
      if (collapsed.empty()) return;
      ++st.seq;
      // Injected text stays under the current turn and leaves the interrupted mark as it is.
      push(EventKind::user, triage::truncate_chars(collapsed, kSummaryChars), turn, true)->user_origin =
          "injected";
      return;
    }
    auto clean = detail::typed_prompt(sig, t);
    // Nothing comes back for an automated prompt or a text that cleaning empties; neither opens a
    // turn.
    if (!clean) return;
    // Raised before the push, which is given `st.turn` because the local `turn` still holds the
    // old number.
    ++st.turn;
    ++st.seq;
    sig.last_turn_interrupted = false;
    // Copied before `clean` is moved below. Only the first typed prompt can fill the title, and
    // only when the summary gave none.
    if (st.title.empty()) st.title = *clean;
    push(EventKind::user, std::move(*clean), st.turn, true)->user_origin = "typed";
  }
}

}  // namespace

std::expected<uint64_t, IngestError> read_grok_chat_history(const std::filesystem::path& path,
                                                            uint64_t start_offset, GrokChatState& st,
                                                            uint64_t end_offset) {
  // One parser serves all lines and reuses its buffers. Each parse invalidates the values of the
  // line before, so `handle_line` may keep only copies in the state.
  simdjson::dom::parser parser;
  return read_jsonl_from(
      path, start_offset, [&](uint64_t off, uint64_t len, std::string_view text) { handle_line(st, parser, off, len, text); },
      end_offset);
}

// Reads the side files before the chat, since the line handler uses the summary time, title and
// signals they supply. An empty optional means there is no session to report, while an error means
// that reading the chat or making the cursor failed.
std::expected<std::optional<ParsedSessionBatch>, IngestError> parse_grok_session_dir_with_rules(
    const std::filesystem::path& dir, uint64_t start_offset,
    const core_model::signals::AutoPromptRules& rules, uint64_t end_offset) {
  const std::filesystem::path chat = dir / "chat_history.jsonl";
  std::error_code ec;
  // With `ec` a failed file query counts as "not a regular file" instead of throwing.
  if (!std::filesystem::is_regular_file(chat, ec)) return std::optional<ParsedSessionBatch>();

  GrokChatState st;
  st.rules = &rules;
  const std::string name = dir.filename().native();
  // A path with a trailing slash, such as `a/b/`, has an empty filename and gives `grok:unknown`,
  // as does a name that is not valid UTF-8.
  st.session_id = "grok:" + ((name.empty() || !unicode::is_valid_utf8(name)) ? std::string("unknown") : name);
  st.source_path = path_text(chat);
  st.signals = read_grok_signals(dir);
  read_summary(dir, st.summary_time_ms, st.title);

  auto end = read_grok_chat_history(chat, start_offset, st, end_offset);
  if (!end) return std::unexpected(end.error());
  // Only a read from the start may end here. A resumed read without events still yields a batch,
  // whose cursor carries the new end offset.
  if (start_offset == 0 && st.events.empty()) return std::optional<ParsedSessionBatch>();

  auto cursor = ingest_cursor_for_file(chat, kAgent, *end);
  if (!cursor) return std::unexpected(cursor.error());
  // Used when no event has a time: the later of the summary time and the file's time, the latter
  // cut to whole seconds, so 1,500,000,000 ns counts as 1000 ms.
  const int64_t fallback = std::max(detail::mtime_floor_ms(cursor->mtime_ns), st.summary_time_ms);
  return std::optional<ParsedSessionBatch>(finalize_session_batch({.session_id = std::move(st.session_id),
                                                                   .agent_id = std::string(kAgent),
                                                                   .source_path = std::move(st.source_path),
                                                                   .events = std::move(st.events),
                                                                   .goal_hint = std::move(st.title),
                                                                   .fallback_time_ms = fallback,
                                                                   .cursor = std::move(*cursor),
                                                                   .extra = std::move(st.signals)},
                                                                  rules));
}

}  // namespace core_ingest::parsers::grok
