// Per-source dispatch and the order-preserving parallel parse.
#include "engine/dispatch.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <cstdio>

#include "core_ingest/parsers/claude.hpp"
#include "core_ingest/parsers/codex.hpp"
#include "core_ingest/parsers/cursor.hpp"
#include "core_ingest/parsers/grok.hpp"
#include "core_ingest/parsers/workbuddy.hpp"
#include "core_model/unicode.hpp"

namespace core_ingest::engine {
namespace fs = std::filesystem;
namespace {

using parsers::ParsedSessionBatch;
using Parsed = std::expected<std::optional<ParsedSessionBatch>, IngestError>;

// The short description of an error's kind ("permission denied").
std::string kind_text(const IngestError& e) {
  // A zero error code would give the text for success, so the detail text stands in when no code
  // is set.
  return core_model::unicode::to_lower(e.code ? e.code.message() : e.detail);
}

// Passes the result through untouched, so callers can still tell a failure from a source without a
// session. A null `complaint` keeps the failure silent.
Parsed settle(Parsed r, const char* complaint) {
  if (!r && complaint) std::fprintf(stderr, "%s%s\n", complaint, kind_text(r.error()).c_str());
  return r;
}

struct KindInfo {
  SourceKind kind;
  std::string_view agent;
};
// A kind left out of this table gets an empty agent id from `agent_of`, which `quiet_cursor` would
// then store, so a new kind needs a row here.
constexpr KindInfo kAgents[] = {{SourceKind::ClaudeCode, "claude-code"}, {SourceKind::Codex, "codex"},
                                {SourceKind::Antigravity, "antigravity"}, {SourceKind::GrokSessionDir, "grok"},
                                {SourceKind::Cursor, "cursor"},        {SourceKind::WorkBuddy, "workbuddy"}};

std::string_view agent_of(SourceKind k) {
  for (const auto& a : kAgents) {
    if (a.kind == k) return a.agent;
  }
  return {};
}

// The result points into the index, so the index has to outlive the parse that uses it. Null means
// there is no metadata for this conversation.
const parsers::antigravity::AgConvMeta* index_entry(const ParseContext& ctx, const std::filesystem::path& p) {
  if (!ctx.antigravity_index || ctx.antigravity_index->empty()) return nullptr;
  auto it = ctx.antigravity_index->find(parsers::antigravity::conversation_id_of(p).value_or(""));
  return it == ctx.antigravity_index->end() ? nullptr : &it->second;
}

// Batches of one contiguous piece of the input, chained with its neighbours.
struct Pieces {
  // One inner list per processed range, so joining two bodies moves whole lists rather than single
  // batches.
  std::vector<std::vector<ParsedSessionBatch>> lists;
  std::vector<std::vector<core_model::types::IngestCursor>> quiet;
};

// Has three outcomes: an error, an empty optional (read fine, no session) or a batch.
// `parse_source_outcome` relies on the first two staying distinct.
Parsed parse_one(const ParseContext& ctx, const PendingSource& src) {
  const auto& rules = *ctx.rules;
  const auto& path = src.source.path;
  // Up to the size change detection saw: a file that keeps growing while we
  // read it would otherwise keep the run reading; the rest is the next run's.
  const uint64_t end = src.seen ? src.seen->size : parsers::kReadToEnd;
  // There is no default case, so a compiler that checks enum switches can point out a kind that
  // lacks a parser here.
  switch (src.source.kind) {
    case SourceKind::ClaudeCode:
      return settle(parsers::claude::parse_claude_code_file_with_rules(path, src.start_offset, rules, end),
                    "Claude Code transcript unavailable: ");
    case SourceKind::Codex:
      return settle(parsers::codex::parse_codex_file_with_rules(path, src.start_offset, rules, end),
                    "Codex transcript unavailable: ");
    case SourceKind::Antigravity:
      // Antigravity and Grok failures print nothing, but the error still reaches the caller.
      return settle(parsers::antigravity::parse_antigravity_file_with_rules(path, src.start_offset,
                                                                           index_entry(ctx, path), rules, end),
                    nullptr);
    case SourceKind::GrokSessionDir:
      return settle(parsers::grok::parse_grok_session_dir_with_rules(path, src.start_offset, rules, end), nullptr);
    case SourceKind::Cursor:
      // Cursor and WorkBuddy parsers take no start offset, so `src.start_offset` has no effect on
      // these two kinds.
      return settle(parsers::cursor::parse_cursor_file_with_rules(path, rules, end), "Cursor transcript unavailable: ");
    case SourceKind::WorkBuddy:
      return settle(parsers::workbuddy::parse_workbuddy_file_with_rules(path, rules, end),
                    "WorkBuddy transcript unavailable: ");
  }
  // Reached by a kind outside the cases. It counts as read without a session, not as a failure.
  return std::optional<ParsedSessionBatch>();
}

// The cursor of a source that gave no session, with its pre-parse stamp.
core_model::types::IngestCursor quiet_cursor(const PendingSource& src) {
  // A Grok source is a folder, so its cursor is keyed by the chat file inside it; other kinds use
  // the source path itself.
  const fs::path key = src.source.kind == SourceKind::GrokSessionDir ? src.source.path / "chat_history.jsonl"
                                                                      : src.source.path;
  core_model::types::IngestCursor c;
  c.source_path = parsers::path_text(key);
  c.agent_id = std::string(agent_of(src.source.kind));
  // `src.seen` must be set; `parse_source_outcome` checks it first. The stamp comes from
  // detection, not from a new stat: if the file had 500 bytes then and 620 after the parse, the
  // cursor says 500 and the added bytes still show as a difference.
  c.inode = src.seen->inode;
  c.byte_offset = src.seen->size;
  c.mtime_ns = src.seen->mtime_ns;
  c.updated_at_ms = core_model::types::now_ms();
  return c;
}

// Parses one contiguous piece after another; neighbours are chained in order.
class Collector {
 public:
  Collector(std::vector<PendingSource>& sources, const ParseContext& ctx, bool want_quiet)
      : sources_(&sources), ctx_(&ctx), want_quiet_(want_quiet) {}
  // The splitting constructor starts with empty `pieces`. Copying the other body's results would
  // put them in the output twice after `join`.
  Collector(Collector& other, tbb::split)
      : sources_(other.sources_), ctx_(other.ctx_), want_quiet_(other.want_quiet_) {}

  // oneTBB may call one body several times with successive ranges, so results are appended to
  // `pieces` and earlier ones are kept.
  void operator()(const tbb::blocked_range<std::size_t>& r) {
    std::vector<ParsedSessionBatch> mine;
    std::vector<core_model::types::IngestCursor> none;
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      // Ranges do not overlap, so workers can move elements out of the shared vector without a
      // lock.
      PendingSource src = std::move((*sources_)[i]);
      SourceOutcome o = parse_source_outcome(*ctx_, src, want_quiet_);
      if (o.batch) mine.push_back(std::move(*o.batch));
      if (o.quiet) none.push_back(std::move(*o.quiet));
    }
    if (!mine.empty()) pieces.lists.push_back(std::move(mine));
    if (!none.empty()) pieces.quiet.push_back(std::move(none));
  }

  // oneTBB joins a body with the one covering the input right after it, so appending on the right
  // keeps input order: lists for sources 0-1 joined with lists for 2-3 give 0, 1, 2, 3.
  void join(Collector& right) {
    for (auto& l : right.pieces.lists) pieces.lists.push_back(std::move(l));
    for (auto& q : right.pieces.quiet) pieces.quiet.push_back(std::move(q));
  }

  Pieces pieces;

 private:
  std::vector<PendingSource>* sources_;
  const ParseContext* ctx_;
  bool want_quiet_;
};

}  // namespace

SourceOutcome parse_source_outcome(const ParseContext& ctx, const PendingSource& src, bool want_quiet) {
  SourceOutcome o;
  auto b = parse_one(ctx, src);
  // The outer test is for a failed read, the inner one for a missing session. A failure falls
  // through both branches and leaves the outcome empty.
  if (b && *b) {
    o.batch = std::move(**b);
  } else if (b && want_quiet && src.seen) {
    o.quiet = quiet_cursor(src);
  }
  return o;
}

std::optional<ParsedSessionBatch> parse_source(const ParseContext& ctx, PendingSource src) {
  auto r = parse_one(ctx, src);
  // Failure and no session become the same empty result here; `parse_source_outcome` is the call
  // that keeps them apart.
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::vector<ParsedSessionBatch> parse_sources_parallel(std::vector<PendingSource> sources,
                                                       const ParseContext& ctx,
                                                       std::vector<core_model::types::IngestCursor>* quiet) {
  if (sources.empty()) return {};
  // The body form, not the functional one: the functional form copies the
  // running value into every call, which here would copy the batches so far.
  Collector collect(sources, ctx, quiet != nullptr);
  // The grain size of 1 lets the scheduler split down to single sources, which helps when one
  // transcript is far larger than its neighbours. The call returns after the joins, with the full
  // result in `collect`.
  tbb::parallel_reduce(tbb::blocked_range<std::size_t>(0, sources.size(), 1), collect);
  Pieces& all = collect.pieces;
  std::size_t total = 0;
  for (const auto& l : all.lists) total += l.size();
  std::vector<ParsedSessionBatch> out;
  out.reserve(total);
  for (auto& l : all.lists) {
    for (auto& b : l) out.push_back(std::move(b));
    // Swapping with a temporary gives the buffer back at once; `clear()` would keep its capacity
    // until the end.
    std::vector<ParsedSessionBatch>().swap(l);  // release each piece as soon as it is moved
  }
  if (quiet) {
    for (auto& q : all.quiet) {
      // Appends, so cursors the caller already had in `quiet` stay.
      for (auto& c : q) quiet->push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace core_ingest::engine
