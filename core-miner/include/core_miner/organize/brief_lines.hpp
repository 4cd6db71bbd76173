// Task organising's view of one recent session and the prompt lines made of
// such briefs. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace core_miner::organize {

// One recent interactive session as task organising sees it.
struct SessionBrief {
  std::string session_id;
  std::string folder;       // task folder name, or "无目录对话"
  std::string role_id;      // the session's effective role
  std::string goal;         // redacted, cleaned, at most 96 characters
  std::string deliverable;  // redacted, cleaned, at most 84 characters
  std::string verdict;      // "smooth", "recovered", "failed" or "unknown"
  std::size_t index = 0;    // number in its list, from 1
  int64_t turns = 0;
  int64_t ended_at_ms = 0;
};

// One prompt line per brief, in order:
// "[{index}] dir={folder} | role={role_id} | verdict={verdict} | turns={turns} | goal={goal} | out={deliverable}"
// with the folder cut to 26 characters, the goal to 64 and the output to 54.
std::vector<std::string> session_brief_lines(std::span<const SessionBrief> briefs);

}  // namespace core_miner::organize
