// Source discovery of the ingest: which agent logs exist under a home folder
// (Claude Code, Codex in every Codex home, Antigravity, Grok, Cursor,
// WorkBuddy), and the settings record of one ingest run. Discovery looks
// only at folder listings and metadata, opens no file and never fails.
// Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace core_ingest::engine {

// Settings of one ingest run.
struct IngestConfig {
  std::filesystem::path home;      // every agent folder is looked up below it
  bool bridge = true;              // run the traces-database bridge
  bool include_subagents = false;  // keep Claude Code sub-agent transcripts

  // The user's home folder (`core_store::home_folder`: HOME, else the
  // account's home; never a shared folder), bridge on, sub-agents off.
  static IngestConfig default_macos();
};

// The agent format of a discovered source; the values are fixed.
enum class SourceKind : uint8_t {
  ClaudeCode = 0,      // a Claude Code transcript file
  Codex = 1,           // a Codex session file (live or archived)
  Antigravity = 2,     // an Antigravity conversation transcript file
  GrokSessionDir = 3,  // a Grok session folder holding chat_history.jsonl
  Cursor = 4,          // a Cursor agent transcript file
  WorkBuddy = 5,       // a WorkBuddy transcript file
};

struct DiscoveredSource {
  SourceKind kind;
  std::filesystem::path path;  // as the directory walk gave it
};

// Every session log under `config.home`, agent by agent in the order above
// (Codex before Antigravity and so on), entries in directory listing order.
// A Codex file reached twice (two homes, sessions and a link) is listed once.
std::vector<DiscoveredSource> discover_sources(const IngestConfig& config);

}  // namespace core_ingest::engine
