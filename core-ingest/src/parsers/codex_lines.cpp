// Codex rollout parser: the rules of one line.
#include "parsers/codex_lines.hpp"
#include "parsers/events.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "core_ingest/triage.hpp"
#include "core_model/dotted.hpp"
#include "core_model/signals.hpp"
#include "core_model/unicode.hpp"
#include "parsers/dom.hpp"

namespace core_ingest::parsers::codex::detail {
namespace unicode = core_model::unicode;
using core_model::signals::is_user_interrupt_text;
using core_model::types::EventKind;
using dom::element;
using dom::element_type;
using parsers::detail::kSummaryChars;
using parsers::detail::other_turn;
using parsers::detail::push_event;
using triage::truncate_chars;

namespace {

// Turns one Codex rollout line into events and signals on a CodexParseState. handle_codex_line
// parses the record and sends its payload, by record type, to the session, event, response-item or
// token-usage handler. User and assistant text can arrive as an event or as a response item, and
// both routes share the same recording functions. Usage arrives in three forms that are stored
// apart while lines are read; finish_usage then picks one of them, so it has to run after the last
// line.
constexpr std::string_view kInterruptSummary = "<turn_aborted>";

// Session sources that mean a person is at the keyboard.
constexpr std::array<std::string_view, 5> kInteractiveSources = {"cli", "app", "tui", "vscode",
                                                                 "desktop"};

using LineCtx = parsers::detail::LineAt;

void push_interrupt(CodexParseState& st, const LineCtx& line) {
  parsers::detail::push_interrupt(st, line, kInterruptSummary);
}

// Reached from both user_message events and response items with the user role, so one prompt
// written in both forms must end up as a single turn; the last_prompt check sees to that.
void record_codex_user_text(CodexParseState& st, const LineCtx& line, std::string_view text) {
  if (parsers::detail::push_interrupt_or_injected(st, line, text, kInterruptSummary)) return;
  auto typed = parsers::detail::typed_prompt(st.signals, text);
  if (!typed) return;
  std::string cleaned = std::move(*typed);
  // Compares with the last accepted prompt only, and a dropped repeat does not renew its time.
  // With a prompt accepted at 1,000, a repeat at 2,500 is dropped, but one at 3,500 is 2,500 away
  // and opens a new turn.
  if (st.last_prompt && st.last_prompt->first == cleaned &&
      parsers::detail::time_distance(st.last_prompt->second, line.ts) <= 2'000)
    return;
  // Keeps a copy, because cleaned is moved into the event below.
  st.last_prompt.emplace(cleaned, line.ts);
  const uint32_t t = st.turn + 1;
  ++st.seq;
  st.turn = t;
  st.signals.last_turn_interrupted = false;
  if (st.goal.empty()) st.goal = cleaned;
  push_event(st, line, EventKind::user, std::move(cleaned), t, std::nullopt, "typed");
}

int64_t nonneg(const element& usage, std::string_view key) { return dom::nonneg_int(usage, key); }

// Splits the counts so that cached input is not counted twice: input_tokens is taken to include
// it. Input 1,000, cached 800, written 50 and output 200 give input 200, output 200 and cache 850.
Tokens codex_usage_tokens(const element& usage) {
  const int64_t input = nonneg(usage, "input_tokens");
  // The two keys are read as two names of one count, so the larger is taken; adding them would
  // double a record that carries both.
  const int64_t cached =
      std::max(nonneg(usage, "cached_input_tokens"), nonneg(usage, "cache_read_input_tokens"));
  const int64_t written =
      std::max(nonneg(usage, "cache_write_input_tokens"), nonneg(usage, "cache_creation_input_tokens"));
  const int64_t output = nonneg(usage, "output_tokens");
  // Both counts are non-negative, so only the sum can leave the range.
  return {input - cached, output, core_model::sat_add(cached, written)};
}

void handle_session_meta(CodexParseState& st, const element& payload) {
  auto id = dom::get(payload, "id");
  if (!id) id = dom::get(payload, "session_id");
  // Replaces the id the state started with; an empty or non-string id leaves that one in place.
  if (auto s = dom::as_str(id); s && !s->empty()) st.session_id = "codex:" + std::string(*s);
  if (auto cwd = dom::str(payload, "cwd")) st.directory = std::string(*cwd);
  auto source = dom::get(payload, "source");
  if (!source) return;
  // The source is either an object, which matters only if it names a sub-agent, or a plain string
  // naming the front end.
  if (source->type() == element_type::OBJECT) {
    auto sub = dom::get(*source, "subagent");
    if (!sub) return;
    st.is_subagent = true;
    // The general hint stands unless the text below points to something more specific.
    std::string hint = "subagent";
    if (auto text = dom::as_str(sub)) {
      if (unicode::to_lower(*text).find("review") != std::string::npos) hint = "cross_review";
    } else if (auto other = dom::str(*sub, "other")) {
      const std::string l = unicode::to_lower(*other);
      // Tested before "review", so a text containing both words is hinted as guardian.
      if (l.find("guardian") != std::string::npos) {
        hint = "guardian";
      } else if (l.find("review") != std::string::npos) {
        hint = "cross_review";
      }
    }
    st.signals.auto_kind_hint = std::move(hint);
    return;
  }
  if (auto text = dom::as_str(source)) {
    // Trimmed and lowered first, so " CLI " still matches "cli".
    const std::string s = unicode::ascii_lower(unicode::trim(*text));
    if (s.empty()) return;
    if (std::find(kInteractiveSources.begin(), kInteractiveSources.end(), s) != kInteractiveSources.end())
      return;
    // Reached by every non-empty source string outside the interactive list. Only "exec" keeps its
    // own hint, the rest share "other".
    st.signals.automated_source = true;
    st.signals.auto_kind_hint = s == "exec" ? "exec" : "other";
  }
}

// "message" when the key exists (its text or empty), else "text", else empty.
std::string_view message_text(const element& payload) {
  if (auto m = dom::get(payload, "message")) return dom::as_str(m).value_or("");
  return dom::str(payload, "text").value_or("");
}

void push_assistant(CodexParseState& st, const LineCtx& line, std::string_view text) {
  // Counts the raw text before collapsing, so a blank message adds its bytes but no event.
  st.signals.output_text_bytes += static_cast<int64_t>(text.size());
  // One character over the limit is requested so that truncate_chars can see that the text was
  // longer.
  std::string s = unicode::collapse_white_space(text, kSummaryChars + 1);
  if (s.empty()) return;
  ++st.seq;
  st.signals.last_turn_interrupted = false;
  push_event(st, line, EventKind::assistant, truncate_chars(s, kSummaryChars), other_turn(st));
}

void handle_event_msg(CodexParseState& st, const LineCtx& line, const element& payload) {
  const auto type = dom::str(payload, "type").value_or("");
  if (type == "turn_aborted") {
    push_interrupt(st, line);
  } else if (type == "user_message") {
    record_codex_user_text(st, line, message_text(payload));
  } else if (type == "agent_message") {
    push_assistant(st, line, message_text(payload));
  } else if (type == "token_count") {
    // Looks for running totals first, then for the last turn's usage inside info, and reads a
    // usage object on the payload itself only when info is not an object.
    std::optional<element> usage;
    auto info = dom::get(payload, "info");
    if (dom::is_object(info)) {
      auto total = dom::get(*info, "total_token_usage");
      if (dom::is_object(total)) {
        const Tokens u = codex_usage_tokens(*total);
        if (u.any_positive()) {
          Tokens t = st.total_usage.value_or(Tokens{});
          // Totals are cumulative, so the largest value of each field is kept: 100, 250 and 180
          // leave 250.
          t.max_with(u);
          st.total_usage = t;
        }
        // Returns even when the totals were all zero, so a last_token_usage next to a total is not
        // added to the sums.
        return;
      }
      usage = dom::get(*info, "last_token_usage");
    } else {
      usage = dom::get(payload, "usage");
    }
    if (!dom::is_object(usage)) return;
    const Tokens u = codex_usage_tokens(*usage);
    if (!u.any_positive()) return;
    // These are amounts for single turns, so they add up: 100 and then 50 give 150.
    st.usage_sums.add(u);
    st.usage_sums_seen = true;
  }
}

void handle_response_item(CodexParseState& st, const LineCtx& line, const element& payload) {
  const auto type = dom::str(payload, "type").value_or("");
  if (type == "message") {
    const auto role = dom::str(payload, "role").value_or("");
    if (role == "assistant") {
      push_assistant(st, line, dom::content_text(dom::get(payload, "content")));
    } else if (role == "user") {
      record_codex_user_text(st, line, dom::content_text(dom::get(payload, "content")));
    }
  } else if (type == "function_call" || type == "custom_tool_call") {
    ++st.seq;
    st.signals.last_turn_interrupted = false;
    std::string name(dom::str(payload, "name").value_or("tool"));
    auto args_el = dom::get(payload, "arguments");
    // input is consulted only when the payload has no arguments key. A value that is not a string
    // counts as empty text.
    if (!args_el) args_el = dom::get(payload, "input");
    const std::string_view args = dom::as_str(args_el).value_or("");
    st.signals.output_text_bytes += static_cast<int64_t>(args.size());
    // Must be built before name is moved into the event below.
    std::string summary = truncate_chars(name + " " + std::string(args), 200);
    push_event(st, line, EventKind::tool_call, std::move(summary), other_turn(st), std::move(name));
  } else if (type == "function_call_output" || type == "custom_tool_call_output") {
    ++st.seq;
    const std::string_view out = dom::str(payload, "output").value_or("");
    st.signals.input_text_bytes += static_cast<int64_t>(out.size());
    // No error flag is read from the payload; the output text alone decides.
    push_event(st, line, EventKind::tool_result, parsers::detail::collapsed_summary(out),
               other_turn(st), std::nullopt, std::nullopt, triage::looks_like_error(out));
  }
}

void handle_token_usage_record(CodexParseState& st, const LineCtx& line, const element& payload) {
  auto usage = dom::get(payload, "usage");
  if (!dom::is_object(usage)) return;
  const Tokens u = codex_usage_tokens(*usage);
  if (!u.any_positive()) return;
  std::string key;
  if (auto id = dom::str(payload, "response_id"); id && !id->empty()) {
    key = std::string(*id);
  } else {
    // Without a response id the line's offset serves as key, so such records are summed and not
    // merged.
    key = "line:" + std::to_string(line.offset);
  }
  // Repeated records of one response keep the largest value of each field instead of being added.
  st.usage_by_response[key].max_with(u);
}

}  // namespace

void handle_codex_line(CodexParseState& st, simdjson::dom::parser& parser, uint64_t offset,
                       uint64_t length, std::string_view text) {
  element record;
  // A line that is not valid JSON is skipped without touching the state. The elements of a parsed
  // one stay valid only until the parser is used again.
  if (parser.parse(text.data(), text.size(), true).get(record) != simdjson::SUCCESS) return;
  const LineCtx line{offset, length, dom::timestamp_ms(dom::get(record, "timestamp"))};
  const auto type = dom::str(record, "type").value_or("");
  auto payload = dom::get(record, "payload");
  if (!payload) return;
  if (type == "session_meta") {
    handle_session_meta(st, *payload);
  } else if (type == "event_msg") {
    handle_event_msg(st, line, *payload);
  } else if (type == "response_item") {
    handle_response_item(st, line, *payload);
  } else if (type == "token_usage_record") {
    handle_token_usage_record(st, line, *payload);
  }
}

void finish_usage(CodexParseState& st) {
  std::optional<Tokens> totals;
  // The three forms can describe the same tokens, so they are never combined. With a recorded
  // total of 900 and turn sums of 700 the result is 900.
  if (st.total_usage) {
    totals = st.total_usage;
  } else if (!st.usage_by_response.empty()) {
    Tokens sum;
    for (const auto& [key, t] : st.usage_by_response) sum.add(t);
    totals = sum;
  } else if (st.usage_sums_seen) {
    totals = st.usage_sums;
  }
  if (totals) {
    st.signals.has_usage = true;
    // Assigns instead of adding, so a second call gives the same numbers.
    st.signals.input_tokens = totals->input;
    st.signals.output_tokens = totals->output;
    st.signals.cache_tokens = totals->cache;
  }
}

}  // namespace core_ingest::parsers::codex::detail
