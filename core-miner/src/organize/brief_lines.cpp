/*
 * Renders each session brief as one line for the prompt, with folder, goal and deliverable cut to
 * fixed lengths.
 */
#include "core_miner/organize/brief_lines.hpp"

#include <fmt/format.h>

#include "core_store/tasks/text.hpp"

namespace core_miner::organize {

namespace {
constexpr std::size_t FOLDER_CHARS = 26;
constexpr std::size_t GOAL_CHARS = 64;
constexpr std::size_t OUT_CHARS = 54;
}  // namespace

std::vector<std::string> session_brief_lines(std::span<const SessionBrief> briefs) {
  using core_store::tasks::text::clamp_chars;
  std::vector<std::string> lines;
  lines.reserve(briefs.size());
  // The bracketed number is what an answer cites back in session_indices, so it is b.index and not
  // the position in the span.
  for (const auto& b : briefs)
    lines.push_back(fmt::format("[{}] dir={} | role={} | verdict={} | turns={} | goal={} | out={}", b.index,
                                clamp_chars(b.folder, FOLDER_CHARS), b.role_id, b.verdict, b.turns,
                                clamp_chars(b.goal, GOAL_CHARS), clamp_chars(b.deliverable, OUT_CHARS)));
  return lines;
}

}  // namespace core_miner::organize
