// The frame shared by the parsers of agents that write one JSON-lines file
// per session: name the session after the file, feed every line to the
// agent's line handler, and finalise the batch.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "core_ingest/parsers/mod.hpp"
#include "core_model/unicode.hpp"
#include "parsers/events.hpp"

namespace core_ingest::parsers::detail {

// "<prefix>:<file stem>", with `fallback` for a stem that is empty or not text.
inline std::string session_key_from_stem(const std::filesystem::path& path, std::string_view prefix,
                                         std::string_view fallback) {
  const std::string stem = path.stem().native();
  std::string key(prefix);
  key += ':';
  key += (stem.empty() || !core_model::unicode::is_valid_utf8(stem)) ? std::string(fallback) : stem;
  return key;
}

// The calling thread's line parser, kept from file to file so its buffers are
// allocated once per thread rather than once per file; a nested lease on the
// same thread gets a parser of its own. Buffers grown past a few MiB by one
// huge line are given back when the lease ends.
class ThreadParser {
 public:
  ThreadParser() {
    if (!slot().busy) {
      slot().busy = true;
      shared_ = true;
    }
  }
  ~ThreadParser() {
    if (!shared_) return;
    if (slot().parser.capacity() > kKeepBytes) slot().parser = simdjson::dom::parser();
    slot().busy = false;
  }
  ThreadParser(const ThreadParser&) = delete;
  ThreadParser& operator=(const ThreadParser&) = delete;

  simdjson::dom::parser& parser() { return shared_ ? slot().parser : own_; }

 private:
  static constexpr std::size_t kKeepBytes = 4u << 20;
  struct Slot {
    simdjson::dom::parser parser;
    bool busy = false;
  };
  static Slot& slot() {
    thread_local Slot s;
    return s;
  }
  bool shared_ = false;
  simdjson::dom::parser own_;
};

// `st` carries the agent's parse state (rules, source_path, session_id,
// directory, goal, events, signals); `handle(st, parser, offset, length,
// text)` takes one line, `finish(st)` runs after the last one, and
// `is_subagent(st)` tells the finalisation whether the session is a sub-agent's.
// The file is read up to `end_offset`.
template <class State, class Handle, class Finish, class IsSubagent>
std::expected<std::optional<ParsedSessionBatch>, IngestError> parse_line_file(
    const std::filesystem::path& path, uint64_t start_offset, const core_model::signals::AutoPromptRules& rules,
    std::string_view agent, State& st, Handle handle, Finish finish, IsSubagent is_subagent,
    uint64_t end_offset = kReadToEnd) {
  ThreadParser lease;
  simdjson::dom::parser& parser = lease.parser();
  auto end = read_jsonl_from(
      path, start_offset, [&](uint64_t off, uint64_t len, std::string_view text) { handle(st, parser, off, len, text); },
      end_offset);
  if (!end) return std::unexpected(end.error());

  finish(st);
  if (start_offset == 0 && st.events.empty()) return std::optional<ParsedSessionBatch>();

  auto cursor = ingest_cursor_for_file(path, agent, *end);
  if (!cursor) return std::unexpected(cursor.error());
  const int64_t fallback = mtime_floor_ms(cursor->mtime_ns);
  const bool subagent = is_subagent(st);
  return std::optional<ParsedSessionBatch>(finalize_session_batch({.session_id = std::move(st.session_id),
                                                                   .agent_id = std::string(agent),
                                                                   .source_path = std::move(st.source_path),
                                                                   .directory = std::move(st.directory),
                                                                   .is_subagent = subagent,
                                                                   .events = std::move(st.events),
                                                                   .goal_hint = std::move(st.goal),
                                                                   .fallback_time_ms = fallback,
                                                                   .cursor = std::move(*cursor),
                                                                   .extra = std::move(st.signals)},
                                                                  rules));
}

}  // namespace core_ingest::parsers::detail
