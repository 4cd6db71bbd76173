// The live monitor's agent labels.
#include <gtest/gtest.h>

#include <string_view>

#include "live/agent_labels.hpp"

namespace qe = quillmere_engine;

TEST(AgentLabels, InSetOrderWithTheFallback) {
  EXPECT_EQ(qe::live::agent_labels({"grok", "claude-code", "nobody"}),
            (std::vector<std::string>{"Claude Code", "Grok", "其他 Agent"}));
  EXPECT_TRUE(qe::live::agent_labels({}).empty());
}
