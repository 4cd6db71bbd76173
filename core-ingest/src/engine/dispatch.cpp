// Per-source dispatch and the order-preserving parallel parse.
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <cstdio>

#include "core_ingest/parsers/claude.hpp"
#include "core_ingest/parsers/codex.hpp"
#include "core_ingest/parsers/cursor.hpp"
#include "core_ingest/parsers/grok.hpp"
#include "core_ingest/parsers/workbuddy.hpp"
#include "core_ingest/run.hpp"
#include "core_model/unicode.hpp"

namespace core_ingest::engine {
namespace {

using parsers::ParsedSessionBatch;
using Parsed = std::expected<std::optional<ParsedSessionBatch>, IngestError>;

// The short description of an error's kind ("permission denied").
std::string kind_text(const IngestError& e) {
  return core_model::unicode::to_lower(e.code ? e.code.message() : e.detail);
}

std::optional<ParsedSessionBatch> settle(Parsed r, const char* complaint) {
  if (r) return std::move(*r);
  if (complaint) std::fprintf(stderr, "%s%s\n", complaint, kind_text(r.error()).c_str());
  return std::nullopt;
}

const parsers::antigravity::AgConvMeta* index_entry(const ParseContext& ctx, const std::filesystem::path& p) {
  if (!ctx.antigravity_index || ctx.antigravity_index->empty()) return nullptr;
  auto it = ctx.antigravity_index->find(parsers::antigravity::conversation_id_of(p).value_or(""));
  return it == ctx.antigravity_index->end() ? nullptr : &it->second;
}

// Batches of one contiguous piece of the input, chained with its neighbours.
struct Pieces {
  std::vector<std::vector<ParsedSessionBatch>> lists;
};

}  // namespace

std::optional<ParsedSessionBatch> parse_source(const ParseContext& ctx, PendingSource src) {
  const auto& rules = *ctx.rules;
  const auto& path = src.source.path;
  switch (src.source.kind) {
    case SourceKind::ClaudeCode:
      return settle(parsers::claude::parse_claude_code_file_with_rules(path, src.start_offset, rules), nullptr);
    case SourceKind::Codex:
      return settle(parsers::codex::parse_codex_file_with_rules(path, src.start_offset, rules), nullptr);
    case SourceKind::Antigravity:
      return settle(parsers::antigravity::parse_antigravity_file_with_rules(path, src.start_offset,
                                                                           index_entry(ctx, path), rules),
                    nullptr);
    case SourceKind::GrokSessionDir:
      return settle(parsers::grok::parse_grok_session_dir_with_rules(path, src.start_offset, rules), nullptr);
    case SourceKind::Cursor:
      return settle(parsers::cursor::parse_cursor_file_with_rules(path, rules), "Cursor transcript unavailable: ");
    case SourceKind::WorkBuddy:
      return settle(parsers::workbuddy::parse_workbuddy_file_with_rules(path, rules),
                    "WorkBuddy transcript unavailable: ");
  }
  return std::nullopt;
}

std::vector<ParsedSessionBatch> parse_sources_parallel(std::vector<PendingSource> sources,
                                                       const ParseContext& ctx) {
  if (sources.empty()) return {};
  Pieces all = tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, sources.size(), 1), Pieces{},
      [&](const tbb::blocked_range<std::size_t>& r, Pieces acc) {
        std::vector<ParsedSessionBatch> mine;
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          if (auto b = parse_source(ctx, std::move(sources[i]))) mine.push_back(std::move(*b));
        }
        if (!mine.empty()) acc.lists.push_back(std::move(mine));
        return acc;
      },
      [](Pieces left, Pieces right) {
        for (auto& l : right.lists) left.lists.push_back(std::move(l));
        return left;
      });
  std::size_t total = 0;
  for (const auto& l : all.lists) total += l.size();
  std::vector<ParsedSessionBatch> out;
  out.reserve(total);
  for (auto& l : all.lists) {
    for (auto& b : l) out.push_back(std::move(b));
  }
  return out;
}

}  // namespace core_ingest::engine
