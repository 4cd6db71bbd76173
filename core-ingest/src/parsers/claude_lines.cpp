// Claude Code transcript parser: the rules of one line.
#include "parsers/claude_lines.hpp"
#include "parsers/events.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include "core_ingest/session_key.hpp"
#include "core_ingest/triage.hpp"
#include "core_model/dotted.hpp"
#include "core_model/saturating.hpp"
#include "core_model/signals.hpp"
#include "core_model/unicode.hpp"
#include "parsers/dom.hpp"

namespace core_ingest::parsers::claude::detail {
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

// Turns one Claude Code transcript line into events and signals on a shared ClaudeParseState.
// handle_claude_line filters and parses the line, takes the directory and session id from it, then
// routes it to the queued-command, user-content or assistant-content handler. The handlers raise
// st.seq before they push an event, and a typed prompt also raises st.turn, so lines must come in
// file order. Token usage is only gathered per message along the way; finish_usage adds it to the
// signals and has to run once, after the last line.
constexpr std::string_view kInterruptSummary = "[Request interrupted by user]";
// Used when a compaction record's text collapses to nothing, so its event still has a summary.
constexpr std::string_view kCompactFallback = "[上下文压缩续接]";

// Lines without one of these JSON strings cannot produce anything.
constexpr std::array<std::string_view, 6> kQuickWords = {
    "\"user\"", "\"assistant\"", "\"tool_result\"", "\"tool_use\"", "\"usage\"", "\"queued_command\""};

// The line being handled: where it is, its time, and whether it is meta.
struct LineCtx : parsers::detail::LineAt {
  // Still false on the queued and compact-summary paths, which return before the record's isMeta
  // flag is read.
  bool is_meta = false;
};

void record_user_text(ClaudeParseState& st, const LineCtx& line, std::string_view text) {
  if (parsers::detail::push_interrupt_or_injected(st, line, text, kInterruptSummary)) return;
  // Meta text that gets this far makes no event and opens no turn; the automated-prompt flag is
  // its only trace.
  if (line.is_meta) {
    if (triage::is_automated_prompt(text)) st.signals.has_automated_prompt = true;
    return;
  }
  auto typed = parsers::detail::typed_prompt(st.signals, text);
  if (!typed) return;
  std::string cleaned = std::move(*typed);
  const std::size_t n = st.recent_prompts.size();
  // Walks back from the newest of up to six accepted prompts: with 8 stored, indexes 7 down to 2.
  // An equal text at a distance of 10,000 is dropped as a repeat, at 10,001 it counts as a new
  // prompt. The check comes before seq, turn and goal change, so a repeat leaves no gap in the
  // numbering.
  for (std::size_t k = 0; k < std::min<std::size_t>(n, 6); ++k) {
    const auto& [prev, prev_ts] = st.recent_prompts[n - 1 - k];
    if (prev == cleaned && parsers::detail::time_distance(prev_ts, line.ts) <= 10'000) return;
  }
  // Stores a copy, because cleaned is moved into the event below.
  st.recent_prompts.emplace_back(cleaned, line.ts);
  const uint32_t t = st.turn + 1;
  ++st.seq;
  st.turn = t;
  st.signals.last_turn_interrupted = false;
  if (st.goal.empty()) st.goal = cleaned;
  push_event(st, line, EventKind::user, std::move(cleaned), t, std::nullopt, "typed");
}

// Looks a queued-command key up in the attachment, then in the record.
std::optional<element> queued_key(const element& attachment, const element& record,
                                  std::string_view key) {
  if (auto v = dom::get(attachment, key)) return v;
  return dom::get(record, key);
}

void handle_queued(ClaudeParseState& st, const LineCtx& line, const element& record) {
  auto attachment = dom::get(record, "attachment");
  if (!dom::is_object(attachment) || dom::str(*attachment, "type") != "queued_command") return;
  const element& att = *attachment;
  const std::string_view kind = dom::as_str(dom::get(queued_key(att, record, "origin"), "kind")).value_or("");
  // Either marker is enough to drop the record, even if humanTurn is true.
  if (dom::as_str(queued_key(att, record, "commandMode")) == "task-notification" ||
      kind == "task-notification")
    return;
  auto human = queued_key(att, record, "humanTurn");
  // The type test must come first: value_unsafe does not check that the element really holds a
  // bool.
  const bool human_turn = human && human->type() == element_type::BOOL && human->get_bool().value_unsafe();
  // A record needs positive proof of a person, humanTurn true or an origin of kind "human"; one
  // with neither is dropped.
  if (!human_turn && kind != "human") return;
  auto source = dom::get(att, "source_uuid");
  if (!source) source = dom::get(att, "delivery_id");
  if (auto id = dom::as_str(source); id && !id->empty()) {
    // The id is marked as seen before the text is checked, so a later record with the same id is
    // skipped even when this one yields no event. Records without a usable id are not
    // deduplicated.
    if (!st.seen_queued_ids.emplace(*id).second) return;
  }
  const std::string text = dom::content_text(dom::get(att, "prompt"));
  if (is_user_interrupt_text(text) || triage::is_automated_prompt(text)) return;
  std::string summary = triage::clean_user_text(text, kSummaryChars);
  // Falls back to the collapsed raw text when cleaning leaves nothing; if that is empty too, the
  // record is not counted at all.
  if (summary.empty()) summary = parsers::detail::collapsed_summary(text);
  if (summary.empty()) return;
  st.signals.input_text_bytes += static_cast<int64_t>(text.size());
  ++st.signals.queued_count;
  st.signals.last_turn_interrupted = false;
  // A queued prompt takes a sequence number but leaves st.turn alone, unlike a typed one.
  ++st.seq;
  if (st.goal.empty()) st.goal = summary;
  push_event(st, line, EventKind::user, std::move(summary), other_turn(st), "queued", "queued");
}

// Keeps the largest value of each field per message id, so lines that repeat a message's usage are
// not added up. Output counts of 5, 40 and 40 under one id give 40, not 85.
void record_usage(ClaudeParseState& st, const LineCtx& line, const element& message) {
  auto usage = dom::get(message, "usage");
  if (!dom::is_object(usage)) return;
  const int64_t input = dom::nonneg_int(*usage, "input_tokens");
  const int64_t output = dom::nonneg_int(*usage, "output_tokens");
  const int64_t cache = core_model::sat_add(dom::nonneg_int(*usage, "cache_read_input_tokens"),
                                            dom::nonneg_int(*usage, "cache_creation_input_tokens"));
  // An all-zero usage leaves no map entry, so finish_usage can take an empty map to mean that no
  // usage was recorded.
  if (input <= 0 && output <= 0 && cache <= 0) return;
  std::string key;
  if (auto id = dom::str(message, "id"); id && !id->empty()) {
    key = std::string(*id);
  } else {
    // The line's offset makes the key unique within the file, so messages without an id are summed
    // instead of merged.
    key = "line:" + std::to_string(line.offset);
  }
  Usage& u = st.usage_by_message[key];
  u.input = std::max(u.input, input);
  u.output = std::max(u.output, output);
  u.cache = std::max(u.cache, cache);
}

// Gathers the text parts of one line into a single prompt, recorded after the loop. Tool results
// of the same line therefore get lower sequence numbers than the prompt.
void handle_user_content(ClaudeParseState& st, const LineCtx& line, const element& content) {
  if (content.type() != element_type::ARRAY) {
    record_user_text(st, line, dom::content_text(content));
    return;
  }
  std::vector<std::string> collected;
  for (element el : dom::arr(content)) {
    const auto type = dom::str(el, "type");
    if (type == "text") {
      const std::string_view t = dom::str(el, "text").value_or("");
      // An interruption is recorded on its own at once; joined with other text it might no longer
      // be recognised as one.
      if (is_user_interrupt_text(t)) {
        record_user_text(st, line, t);
      } else if (!unicode::trim(t).empty()) {
        collected.emplace_back(t);
      }
    } else if (type == "tool_result") {
      // Raised before the text is examined, since an interruption and a real result each take
      // exactly one number.
      ++st.seq;
      const std::string text = dom::content_text(dom::get(el, "content"));
      st.signals.input_text_bytes += static_cast<int64_t>(text.size());
      if (is_user_interrupt_text(text)) {
        // The interruption takes the result's place in the sequence.
        ++st.signals.interrupt_count;
        st.signals.last_turn_interrupted = true;
        push_event(st, line, EventKind::system, std::string(kInterruptSummary), other_turn(st));
      } else {
        // The explicit flag wins; without it the text itself decides whether the result counts as
        // an error.
        const bool err = dom::is_true(el, "is_error") || triage::looks_like_error(text);
        push_event(st, line, EventKind::tool_result, parsers::detail::collapsed_summary(text),
                   other_turn(st), std::nullopt, std::nullopt, err);
      }
    }
  }
  if (!collected.empty()) {
    // Parts "a" and "b" become "a\nb", which opens one turn, not two.
    std::string joined;
    for (std::size_t i = 0; i < collected.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += collected[i];
    }
    record_user_text(st, line, joined);
  }
}

void handle_assistant_content(ClaudeParseState& st, const LineCtx& line, const element& content) {
  if (content.type() != element_type::ARRAY) return;
  for (element el : dom::arr(content)) {
    const auto type = dom::str(el, "type");
    if (type == "text") {
      const std::string_view t = dom::str(el, "text").value_or("");
      // Counts the raw text, so a part of mere white space adds bytes but no event.
      st.signals.output_text_bytes += static_cast<int64_t>(t.size());
      // Asks for one character over the limit so that truncate_chars can tell a text that just
      // fits from one that is too long.
      std::string s = unicode::collapse_white_space(t, kSummaryChars + 1);
      if (!s.empty()) {
        ++st.seq;
        st.signals.last_turn_interrupted = false;
        push_event(st, line, EventKind::assistant, truncate_chars(s, kSummaryChars), other_turn(st));
      }
    } else if (type == "tool_use") {
      ++st.seq;
      st.signals.last_turn_interrupted = false;
      std::string name(dom::str(el, "name").value_or("tool"));
      std::string target;
      if (auto input = dom::get(el, "input")) {
        // Measured on the compact form, so spacing in the transcript's JSON does not change the
        // count.
        st.signals.output_text_bytes += static_cast<int64_t>(dom::compact(*input).size());
        // The first key present ends the search, even if its value is not a string; the target
        // then stays empty.
        for (std::string_view key : {"command", "file_path", "path", "pattern"}) {
          if (auto v = dom::get(*input, key)) {
            target = std::string(dom::as_str(v).value_or(""));
            break;
          }
        }
      }
      // Trimming removes the trailing space left when there is no target.
      std::string summary(unicode::trim(name + " " + target));
      push_event(st, line, EventKind::tool_call, truncate_chars(summary, 200), other_turn(st), name);
    } else if (type == "thinking") {
      // Thinking adds to the output bytes but makes no event.
      st.signals.output_text_bytes += static_cast<int64_t>(dom::str(el, "thinking").value_or("").size());
    }
  }
}

}  // namespace

void handle_claude_line(ClaudeParseState& st, simdjson::dom::parser& parser, uint64_t offset,
                        uint64_t length, std::string_view text) {
  // A cheap substring test that spares most of the cost of parsing lines that cannot matter. It
  // may let useless lines through, which the checks below drop, but a line it rejects does not
  // supply a directory or session id either.
  if (std::none_of(kQuickWords.begin(), kQuickWords.end(),
                   [&](std::string_view w) { return text.find(w) != std::string_view::npos; }))
    return;
  element record;
  // The true argument lets simdjson copy the text when it lacks the padding the parser needs. The
  // elements point into the parser, so they are valid only until its next parse.
  if (parser.parse(text.data(), text.size(), true).get(record) != simdjson::SUCCESS) return;
  if (!st.is_subagent_file && dom::is_true(record, "isSidechain")) return;
  // The first cwd found is kept, whereas the session id below follows the latest line that carries
  // one.
  if (!st.directory) {
    if (auto cwd = dom::str(record, "cwd")) st.directory = std::string(*cwd);
  }
  if (!st.is_subagent_file) {
    if (auto sid = dom::str(record, "sessionId"); sid && !sid->empty())
      st.session_id = session_key::join(session_key::CLAUDE, *sid);
  }
  LineCtx line{{offset, length, dom::timestamp_ms(dom::get(record, "timestamp"))}, false};
  const auto type = dom::str(record, "type");
  if (!type) return;
  if (*type == "attachment") {
    handle_queued(st, line, record);
    return;
  }
  if (*type != "user" && *type != "assistant") return;

  auto message = dom::get(record, "message");
  // Must come before the transcript-only test, so that a summary carrying both flags still gives
  // an event. It is filed as injected text and opens no turn.
  if (*type == "user" && dom::is_true(record, "isCompactSummary")) {
    const std::string content = dom::content_text(dom::get(message, "content"));
    std::string summary = parsers::detail::collapsed_summary(content);
    if (summary.empty()) summary = std::string(kCompactFallback);
    ++st.seq;
    push_event(st, line, EventKind::user, std::move(summary), other_turn(st), std::nullopt, "injected");
    return;
  }
  if (*type == "user" && dom::is_true(record, "isVisibleInTranscriptOnly")) return;
  line.is_meta = dom::is_true(record, "isMeta");
  // Done before the content is looked at, so a message without content still has its tokens
  // counted.
  if (message) record_usage(st, line, *message);
  const std::string_view role = dom::as_str(dom::get(message, "role")).value_or(*type);
  auto content = dom::get(message, "content");
  if (role == "user" && content) {
    handle_user_content(st, line, *content);
  } else if (role == "assistant" && content) {
    handle_assistant_content(st, line, *content);
  }
}

void finish_usage(ClaudeParseState& st) {
  // Leaves has_usage unset, which keeps "no usage recorded" apart from a count of zero.
  if (st.usage_by_message.empty()) return;
  st.signals.has_usage = true;
  for (const auto& [key, u] : st.usage_by_message) {
    core_model::sat_accumulate(st.signals.input_tokens, u.input);
    core_model::sat_accumulate(st.signals.output_tokens, u.output);
    core_model::sat_accumulate(st.signals.cache_tokens, u.cache);
  }
}

}  // namespace core_ingest::parsers::claude::detail
