// Synthetic agent-log home folders for the ingest benchmark: every agent's
// transcripts laid out where discovery looks, in the shapes each agent
// writes (prompts, replies, thinking, tool calls and results, failures,
// interruptions, token usage, sub-agents), English and Chinese text, plus
// OpenCode's database and a Cursor composer store reached through the traces
// database. The same options always give the same bytes.
//
// `generate_corpus` writes files from several threads of its own and joins
// them before it returns; it is not meant to run twice on one folder at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace ingest_corpus {

struct CorpusOptions {
  std::filesystem::path out;  // the home folder to fill (created; must not hold a corpus already)
  uint64_t size_mb = 1024;    // target total size in MiB, databases included
  uint64_t files = 10000;     // session sources discovery will find (transcripts and Grok folders)
  uint64_t seed = 1;
  unsigned threads = 0;       // 0: one per hardware thread
};

struct CorpusSummary {
  uint64_t sources = 0;          // discoverable session sources written
  uint64_t subagent_files = 0;   // Claude Code sub-agent transcripts (skipped by default discovery)
  uint64_t bytes = 0;            // every byte written, databases included
  uint64_t opencode_sessions = 0;
  uint64_t cursor_composers = 0;
};

// Fills `options.out`; fails with a one-line reason on I/O or SQLite errors.
std::expected<CorpusSummary, std::string> generate_corpus(const CorpusOptions& options);

}  // namespace ingest_corpus
