// WorkBuddy transcripts: one file, one session named by the file stem.
#include "core_ingest/parsers/workbuddy.hpp"

#include <array>

#include "core_model/signals.hpp"
#include "core_model/unicode.hpp"
#include "parsers/events.hpp"
#include "parsers/dom.hpp"
#include "parsers/workbuddy_records.hpp"

namespace core_ingest::parsers::workbuddy {
namespace unicode = core_model::unicode;
using core_model::types::EventKind;
using detail::make_event;
using dom::element;
using dom::element_type;

namespace {

// Also the cursor's agent name and the `agent_id` of the batch, so the events, cursor and session
// of one file agree.
constexpr std::string_view kAgent = "workbuddy";
// Compared exactly and case-sensitively with a record's "status"; a status outside this list does
// not mark the record as aborted.
constexpr std::array<std::string_view, 4> kAbortedStatus = {"error", "failed", "cancelled", "incomplete"};

// State carried from line to line while one file is read. `rules` is borrowed from the caller and
// must be set before the first line, because `handle_line` dereferences it without a null check.
struct WorkbuddyParseState {
  std::string stem;
  std::string session_id;
  std::string source_path;
  std::optional<std::string> directory;
  // Stays 0 until the first typed message; `push` gives events before that turn 1.
  uint32_t turn = 0;
  std::vector<EventCore> events;
  // Never cleared once set: a single main-chain record of another session makes the whole file
  // yield no batch.
  bool foreign_session_seen = false;
  triage::ExtraSignals signals;
  const core_model::signals::AutoPromptRules* rules = nullptr;
};

// The "text" strings of the content parts of `part_type`, joined by "\n".
std::optional<std::string> joined_parts(const element& rec, std::string_view part_type) {
  auto content = dom::get(rec, "content");
  if (!dom::is_array(content)) return std::nullopt;
  std::string out;
  // A flag rather than a test for empty `out`, so that an empty first part still gets its
  // separator: "" and "a" join to "\na".
  bool first = true;
  for (element part : dom::arr(*content)) {
    if (dom::str(part, "type") != part_type) continue;
    auto t = dom::str(part, "text");
    if (!t) continue;
    if (!first) out += '\n';
    out += *t;
    first = false;
  }
  // Blank text counts as no text, yet text that passes is returned untrimmed.
  if (unicode::trim(out).empty()) return std::nullopt;
  return out;
}

void handle_line(WorkbuddyParseState& st, simdjson::dom::parser& parser, uint64_t off, uint64_t len,
                 std::string_view text) {
  // `rec` and the string views read from it point into `parser` and last only until its next
  // parse, so whatever outlives this call is copied into a `std::string`.
  element rec;
  if (parser.parse(text.data(), text.size()).get(rec) != simdjson::SUCCESS) return;
  // Tested before the session id, so a side chain carrying another id is skipped without marking
  // the file as foreign.
  if (dom::is_true(rec, "isSidechain")) return;
  // A record without a "sessionId" passes this test but is then turned down by
  // `parse_workbuddy_record`, which needs an equal id.
  if (auto sid = dom::str(rec, "sessionId"); sid && *sid != st.stem) {
    st.foreign_session_seen = true;
    return;
  }
  auto r = parse_workbuddy_record(rec, st.stem);
  if (!r) return;
  // The first accepted record with a "cwd" decides the directory; later changes of directory are
  // ignored.
  if (!st.directory) {
    if (auto cwd = dom::str(rec, "cwd")) st.directory = std::string(*cwd);
  }

  const int64_t ts = dom::timestamp_ms(dom::get(rec, "timestamp"));
  const detail::RawPlace at{st.source_path, off, len};
  // The returned reference points into `st.events` and is valid only until the next push, so
  // callers finish setting fields on it first.
  auto push = [&](EventKind kind, std::string summary) -> EventCore& {
    // Sequence numbers start at 1 and have no gaps, since skipped records never get here.
    const auto seq = static_cast<int64_t>(st.events.size() + 1);
    st.events.push_back(make_event(kAgent, kind, seq, std::max<uint32_t>(st.turn, 1), ts, std::move(summary), at));
    return st.events.back();
  };
  auto& sig = st.signals;

  if (auto* u = std::get_if<UserText>(&*r)) {
    // Interrupt markers arrive as user messages. They are tested first, so they become system
    // events and never open a turn.
    if (core_model::signals::is_user_interrupt_text(u->text)) {
      ++sig.interrupt_count;
      sig.last_turn_interrupted = true;
      push(EventKind::system, triage::truncate_chars(u->text, 160));
    } else if (triage::is_automated_prompt(u->text) || st.rules->is_injected_user_text(u->text)) {
      // Kept as a user event but without a new turn or input bytes; triage skips events whose
      // origin is "injected".
      push(EventKind::user, triage::clean_user_text(u->text, detail::kSummaryChars)).user_origin = "injected";
    } else {
      // Raised before the push, so the message itself carries the number of the turn it opens.
      ++st.turn;
      // A new typed message ends the interrupted state; the flag therefore survives only when no
      // typed message follows the interrupt.
      sig.last_turn_interrupted = false;
      // Measures the full text, not the shortened summary, because token estimates are made from
      // these byte totals.
      sig.input_text_bytes += static_cast<int64_t>(u->text.size());
      push(EventKind::user, triage::clean_user_text(u->text, detail::kSummaryChars));
    }
  } else if (auto* a = std::get_if<AssistantText>(&*r)) {
    sig.output_text_bytes += static_cast<int64_t>(a->text.size());
    push(EventKind::assistant, triage::truncate_chars(a->text, detail::kSummaryChars));
  } else if (auto* c = std::get_if<ToolCall>(&*r)) {
    push(EventKind::tool_call, triage::truncate_chars(c->name, 100)).tool_name = c->name;
  } else if (auto* res = std::get_if<ToolResult>(&*r)) {
    EventCore& e = push(EventKind::tool_result, res->is_error ? "工具执行出错" : "工具已返回");
    e.is_error = res->is_error;
    e.tool_name = res->name;
  } else {
    EventCore& e = push(EventKind::error, "本轮未完成");
    e.is_error = true;
  }
}

}  // namespace

// Accepts a record only if its id equals `wanted_id`; a missing id fails too. Any string in
// "synthetic_reason", even an empty one, rules the record out.
std::optional<WorkbuddyRecord> parse_workbuddy_record(const element& rec, std::string_view wanted_id) {
  if (dom::str(rec, "sessionId") != wanted_id) return std::nullopt;
  if (dom::is_true(rec, "isSidechain") || dom::is_true(rec, "isMeta") || dom::str(rec, "synthetic_reason") ||
      dom::is_true(rec, "isCompactSummary"))
    return std::nullopt;
  // Matters only for tool results and assistant messages; calls and user messages are classified
  // the same whether aborted or not.
  bool aborted = false;
  if (auto status = dom::str(rec, "status")) {
    for (auto s : kAbortedStatus) aborted = aborted || *status == s;
  }
  if (!aborted) {
    auto pd = dom::get(rec, "providerData");
    aborted = pd && dom::is_true(*pd, "isPartialAborted");
  }
  const std::string_view type = dom::str(rec, "type").value_or("");
  if (type == "function_call") {
    auto name = dom::str(rec, "name");
    // A call must have a name, while a result without one is still accepted with `name` unset.
    if (!name) return std::nullopt;
    return ToolCall{std::string(*name)};
  }
  if (type == "function_call_result") {
    ToolResult r;
    if (auto name = dom::str(rec, "name")) r.name = std::string(*name);
    auto output = dom::get(rec, "output");
    r.is_error = aborted || (output && dom::is_true(*output, "isError"));
    return r;
  }
  if (type == "message") {
    const std::string_view role = dom::str(rec, "role").value_or("");
    if (role == "user") {
      if (auto t = joined_parts(rec, "input_text")) return UserText{std::move(*t)};
      return std::nullopt;
    }
    if (role == "assistant") {
      // Comes before the text is read, so an aborted reply yields an error event and its partial
      // output is dropped.
      if (aborted) return AbortedTurn{};
      if (auto t = joined_parts(rec, "output_text")) return AssistantText{std::move(*t)};
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Has three results: an error when reading or the cursor fails, an empty optional when the file
// holds no usable session, and otherwise the finished batch.
std::expected<std::optional<ParsedSessionBatch>, IngestError> parse_workbuddy_file_with_rules(
    const std::filesystem::path& path, const core_model::signals::AutoPromptRules& rules, uint64_t end_offset) {
  const std::string stem = path.stem().native();
  // The stem becomes part of the session id, so an unusable one is turned down before the file is
  // opened.
  if (stem.empty() || !unicode::is_valid_utf8(stem)) return std::optional<ParsedSessionBatch>();
  WorkbuddyParseState st;
  st.stem = stem;
  st.session_id = "workbuddy:" + stem;
  st.source_path = path_text(path);
  st.rules = &rules;

  simdjson::dom::parser parser;
  auto end = read_jsonl_from(
      path, 0, [&](uint64_t off, uint64_t len, std::string_view text) { handle_line(st, parser, off, len, text); },
      end_offset);
  if (!end) return std::unexpected(end.error());
  if (st.foreign_session_seen || st.events.empty()) return std::optional<ParsedSessionBatch>();

  // Built from the offset where reading stopped, so the cursor matches the lines that were parsed.
  auto cursor = ingest_cursor_for_file(path, kAgent, *end);
  if (!cursor) return std::unexpected(cursor.error());
  // Nanoseconds to milliseconds, rounded down: 1,700,000,000,123,456,789 gives 1,700,000,000,123.
  const int64_t fallback = cursor->mtime_ns / 1'000'000;
  return std::optional<ParsedSessionBatch>(finalize_session_batch({.session_id = std::move(st.session_id),
                                                                   .agent_id = std::string(kAgent),
                                                                   .source_path = std::move(st.source_path),
                                                                   .directory = std::move(st.directory),
                                                                   .events = std::move(st.events),
                                                                   .fallback_time_ms = fallback,
                                                                   .cursor = std::move(*cursor),
                                                                   .extra = std::move(st.signals)},
                                                                  rules));
}

}  // namespace core_ingest::parsers::workbuddy
