// One writer per agent format: each fills a buffer with one session log of
// about the asked size, in the shape that agent writes it.
#pragma once

#include <cstdint>
#include <string>

#include "text.hpp"

namespace ingest_corpus {

// What a writer needs to know about the session it writes.
struct SessionCtx {
  Rng rng;
  std::string session_id;
  std::string cwd;
  int64_t time_ms = 0;          // advanced as lines are written
  std::size_t target = 0;       // bytes to reach (the writer stops at the first turn past it)
  bool sidechain = false;       // a sub-agent's transcript (Claude Code) or thread (Codex)
  bool metadata_only = false;   // Claude Code: context lines and no prompt
};

void write_claude(SessionCtx& s, std::string& out);
void write_codex(SessionCtx& s, std::string& out);
void write_cursor(SessionCtx& s, std::string& out);
void write_antigravity(SessionCtx& s, std::string& out);
void write_grok(SessionCtx& s, std::string& out);  // chat_history.jsonl
void write_workbuddy(SessionCtx& s, std::string& out);

}  // namespace ingest_corpus
