/*
 * Maps an agent id to the name shown for it through a small fixed table, with one shared label for
 * ids the table lacks.
 */
#include "core_store/home/labels.hpp"

#include <array>

namespace core_store::home {

namespace {

struct AgentLabel {
  std::string_view agent_id;
  std::string_view label;
};
constexpr std::array<AgentLabel, 7> kAgentLabels{{
    {"claude-code", "Claude Code"},
    {"codex", "Codex"},
    {"opencode", "OpenCode"},
    {"workbuddy", "WorkBuddy"},
    {"antigravity", "Antigravity"},
    {"cursor", "Cursor"},
    {"grok", "Grok"},
}};
constexpr std::string_view kOtherAgent = "其他 Agent";

}  // namespace

std::string_view agent_display_label(std::string_view agent_id) {
  // The match is exact and case-sensitive, so "Codex" gets the fallback label.
  for (const auto& a : kAgentLabels) {
    if (a.agent_id == agent_id) return a.label;
  }
  return kOtherAgent;
}

}  // namespace core_store::home
