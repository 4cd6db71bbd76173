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
#include "parsers/sj.hpp"

namespace core_ingest::parsers::codex::detail {
namespace uni = core_model::unicode;
using core_model::signals::is_user_interrupt_text;
using core_model::types::EventKind;
using sj::element;
using sj::element_type;
using triage::truncate_chars;

namespace {

constexpr std::string_view kInterruptSummary = "<turn_aborted>";

// Session sources that mean a person is at the keyboard.
constexpr std::array<std::string_view, 5> kInteractiveSources = {"cli", "app", "tui", "vscode",
                                                                 "desktop"};

struct LineCtx {
  uint64_t offset;
  uint64_t length;
  int64_t ts;
};

void push_event(CodexParseState& st, const LineCtx& line, EventKind kind, std::string summary,
                uint32_t turn_for_order, std::optional<std::string> tool_name = std::nullopt,
                std::optional<std::string> origin = std::nullopt, bool is_error = false) {
  EventCore e = parsers::detail::make_event(kAgent, kind, static_cast<int64_t>(st.seq), turn_for_order, line.ts,
                                   std::move(summary), {st.source_path, line.offset, line.length});
  e.tool_name = std::move(tool_name);
  e.is_error = is_error;
  e.user_origin = std::move(origin);
  st.events.push_back(std::move(e));
}

uint32_t other_turn(const CodexParseState& st) { return std::max<uint32_t>(st.turn, 1); }

void push_interrupt(CodexParseState& st, const LineCtx& line) {
  ++st.signals.interrupt_count;
  st.signals.last_turn_interrupted = true;
  ++st.seq;
  push_event(st, line, EventKind::system, std::string(kInterruptSummary), other_turn(st));
}

void record_codex_user_text(CodexParseState& st, const LineCtx& line, std::string_view text) {
  if (is_user_interrupt_text(text)) {
    push_interrupt(st, line);
    return;
  }
  if (st.rules->is_injected_user_text(text)) {
    std::string s = uni::collapse_white_space(text);
    if (!s.empty()) {
      ++st.seq;
      push_event(st, line, EventKind::user, truncate_chars(s, 220), other_turn(st), std::nullopt,
                 "injected");
    }
    return;
  }
  if (triage::is_automated_prompt(text)) {
    st.signals.has_automated_prompt = true;
    return;
  }
  st.signals.input_text_bytes += static_cast<int64_t>(text.size());
  std::string cleaned = triage::clean_user_text(text, 220);
  if (cleaned.empty()) return;
  if (st.last_prompt && st.last_prompt->first == cleaned) {
    const int64_t prev = st.last_prompt->second;
    const int64_t diff = prev > line.ts ? prev - line.ts : line.ts - prev;
    if (diff <= 2'000) return;
  }
  st.last_prompt.emplace(cleaned, line.ts);
  const uint32_t t = st.turn + 1;
  ++st.seq;
  st.turn = t;
  st.signals.last_turn_interrupted = false;
  if (st.goal.empty()) st.goal = cleaned;
  push_event(st, line, EventKind::user, std::move(cleaned), t, std::nullopt, "typed");
}

int64_t nonneg(const element& usage, std::string_view key) { return sj::nonneg_int(usage, key); }

Tokens codex_usage_tokens(const element& usage) {
  const int64_t input = nonneg(usage, "input_tokens");
  const int64_t cached =
      std::max(nonneg(usage, "cached_input_tokens"), nonneg(usage, "cache_read_input_tokens"));
  const int64_t written =
      std::max(nonneg(usage, "cache_write_input_tokens"), nonneg(usage, "cache_creation_input_tokens"));
  const int64_t output = nonneg(usage, "output_tokens");
  return {input - cached, output, cached + written};
}

void handle_session_meta(CodexParseState& st, const element& payload) {
  auto id = sj::get(payload, "id");
  if (!id) id = sj::get(payload, "session_id");
  if (auto s = sj::as_str(id); s && !s->empty()) st.session_id = "codex:" + std::string(*s);
  if (auto cwd = sj::str(payload, "cwd")) st.directory = std::string(*cwd);
  auto source = sj::get(payload, "source");
  if (!source) return;
  if (source->type() == element_type::OBJECT) {
    auto sub = sj::get(*source, "subagent");
    if (!sub) return;
    st.is_subagent = true;
    std::string hint = "subagent";
    if (auto text = sj::as_str(sub)) {
      if (uni::to_lower(*text).find("review") != std::string::npos) hint = "cross_review";
    } else if (auto other = sj::str(*sub, "other")) {
      const std::string l = uni::to_lower(*other);
      if (l.find("guardian") != std::string::npos) {
        hint = "guardian";
      } else if (l.find("review") != std::string::npos) {
        hint = "cross_review";
      }
    }
    st.signals.auto_kind_hint = std::move(hint);
    return;
  }
  if (auto text = sj::as_str(source)) {
    const std::string s = uni::ascii_lower(uni::trim(*text));
    if (s.empty()) return;
    if (std::find(kInteractiveSources.begin(), kInteractiveSources.end(), s) != kInteractiveSources.end())
      return;
    st.signals.automated_source = true;
    st.signals.auto_kind_hint = s == "exec" ? "exec" : "other";
  }
}

// "message" when the key exists (its text or empty), else "text", else empty.
std::string_view message_text(const element& payload) {
  if (auto m = sj::get(payload, "message")) return sj::as_str(m).value_or("");
  return sj::str(payload, "text").value_or("");
}

void push_assistant(CodexParseState& st, const LineCtx& line, std::string_view text) {
  st.signals.output_text_bytes += static_cast<int64_t>(text.size());
  std::string s = uni::collapse_white_space(text);
  if (s.empty()) return;
  ++st.seq;
  st.signals.last_turn_interrupted = false;
  push_event(st, line, EventKind::assistant, truncate_chars(s, 220), other_turn(st));
}

void handle_event_msg(CodexParseState& st, const LineCtx& line, const element& payload) {
  const auto type = sj::str(payload, "type").value_or("");
  if (type == "turn_aborted") {
    push_interrupt(st, line);
  } else if (type == "user_message") {
    record_codex_user_text(st, line, message_text(payload));
  } else if (type == "agent_message") {
    push_assistant(st, line, message_text(payload));
  } else if (type == "token_count") {
    std::optional<element> usage;
    auto info = sj::get(payload, "info");
    if (sj::is_object(info)) {
      auto total = sj::get(*info, "total_token_usage");
      if (sj::is_object(total)) {
        const Tokens u = codex_usage_tokens(*total);
        if (u.any_positive()) {
          Tokens t = st.total_usage.value_or(Tokens{});
          t.max_with(u);
          st.total_usage = t;
        }
        return;
      }
      usage = sj::get(*info, "last_token_usage");
    } else {
      usage = sj::get(payload, "usage");
    }
    if (!sj::is_object(usage)) return;
    const Tokens u = codex_usage_tokens(*usage);
    if (!u.any_positive()) return;
    st.usage_sums.input += u.input;
    st.usage_sums.output += u.output;
    st.usage_sums.cache += u.cache;
    st.usage_sums_seen = true;
  }
}

void handle_response_item(CodexParseState& st, const LineCtx& line, const element& payload) {
  const auto type = sj::str(payload, "type").value_or("");
  if (type == "message") {
    const auto role = sj::str(payload, "role").value_or("");
    if (role == "assistant") {
      push_assistant(st, line, sj::content_text(sj::get(payload, "content")));
    } else if (role == "user") {
      record_codex_user_text(st, line, sj::content_text(sj::get(payload, "content")));
    }
  } else if (type == "function_call" || type == "custom_tool_call") {
    ++st.seq;
    st.signals.last_turn_interrupted = false;
    std::string name(sj::str(payload, "name").value_or("tool"));
    auto args_el = sj::get(payload, "arguments");
    if (!args_el) args_el = sj::get(payload, "input");
    const std::string_view args = sj::as_str(args_el).value_or("");
    st.signals.output_text_bytes += static_cast<int64_t>(args.size());
    std::string summary = truncate_chars(name + " " + std::string(args), 200);
    push_event(st, line, EventKind::tool_call, std::move(summary), other_turn(st), std::move(name));
  } else if (type == "function_call_output" || type == "custom_tool_call_output") {
    ++st.seq;
    const std::string_view out = sj::str(payload, "output").value_or("");
    st.signals.input_text_bytes += static_cast<int64_t>(out.size());
    push_event(st, line, EventKind::tool_result, truncate_chars(uni::collapse_white_space(out, 221), 220),
               other_turn(st), std::nullopt, std::nullopt, triage::looks_like_error(out));
  }
}

void handle_token_usage_record(CodexParseState& st, const LineCtx& line, const element& payload) {
  auto usage = sj::get(payload, "usage");
  if (!sj::is_object(usage)) return;
  const Tokens u = codex_usage_tokens(*usage);
  if (!u.any_positive()) return;
  std::string key;
  if (auto id = sj::str(payload, "response_id"); id && !id->empty()) {
    key = std::string(*id);
  } else {
    key = "line:" + std::to_string(line.offset);
  }
  st.usage_by_response[key].max_with(u);
}

}  // namespace

void handle_codex_line(CodexParseState& st, simdjson::dom::parser& parser, uint64_t offset,
                       uint64_t length, std::string_view text) {
  element record;
  if (parser.parse(text.data(), text.size(), true).get(record) != simdjson::SUCCESS) return;
  const LineCtx line{offset, length, sj::timestamp_ms(sj::get(record, "timestamp"))};
  const auto type = sj::str(record, "type").value_or("");
  auto payload = sj::get(record, "payload");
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
  if (st.total_usage) {
    totals = st.total_usage;
  } else if (!st.usage_by_response.empty()) {
    Tokens sum;
    for (const auto& [key, t] : st.usage_by_response) {
      sum.input += t.input;
      sum.output += t.output;
      sum.cache += t.cache;
    }
    totals = sum;
  } else if (st.usage_sums_seen) {
    totals = st.usage_sums;
  }
  if (totals) {
    st.signals.has_usage = true;
    st.signals.input_tokens = totals->input;
    st.signals.output_tokens = totals->output;
    st.signals.cache_tokens = totals->cache;
  }
}

}  // namespace core_ingest::parsers::codex::detail
