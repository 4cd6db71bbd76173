// The home atlas: a brief over the whole database and one card per work role
// (how much substantive work falls into it, how smoothly it went, its main
// threads, recurring pitfalls, agents and lesson cards), and its Markdown
// wiki export (an index page, a page per role, a page per local card).
//
// The stored operations are `Store` methods (declared with the store):
// `home_atlas` (read-only, nothing cached) and `export_markdown_wiki` (writes
// files only, never reads them back). Everything here is pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_model/types.hpp"

namespace core_store::home::taxonomy {

struct HomeBrief {
  int64_t total_sessions = 0;
  int64_t substantive_sessions = 0;
  double noise_filtered_pct = 0.0;  // one decimal
  int64_t recent_30d_sessions = 0;
  int64_t high_value_sessions = 0;
  int64_t total_playbooks = 0;
  int64_t pending_review_playbooks = 0;
  int64_t confirmed_or_proven_playbooks = 0;
  std::string headline_insight;
  std::string friction_callout;
  uint64_t db_size_bytes = 0;
};

// One main thread of a role.
struct RoleThread {
  std::string session_id;
  std::string agent_id;
  std::string title;
  std::string outcome;
  int64_t ended_at_ms = 0;
  int64_t error_count = 0;
  int64_t correction_count = 0;
};

struct RoleCard {
  std::string role_id;
  std::string role_title;
  std::string role_subtitle;
  std::string plot_label;
  double energy_share_pct = 0.0;  // one decimal
  int64_t session_count = 0;
  int64_t recent_30d_count = 0;
  int64_t high_value_count = 0;
  double smooth_rate_pct = 0.0;  // whole number
  int64_t error_count = 0;
  int64_t correction_count = 0;
  std::string friction_level;  // "high", "medium", "low"
  std::vector<RoleThread> main_threads;
  std::vector<std::string> friction_signals;
  int64_t playbook_count = 0;
  int64_t confirmed_playbook_count = 0;
  std::vector<std::string> top_playbook_titles;
  std::vector<std::pair<std::string, int64_t>> agent_mix;  // at most 3
};

struct HomeAtlas {
  HomeBrief brief;
  std::vector<RoleCard> roles;
  std::string taxonomy_source;
  std::string wiki_dir;
};

// What a wiki export wrote.
struct WikiExportReport {
  std::string wiki_dir;
  uint64_t files_written = 0;
  uint64_t roles_written = 0;
  uint64_t playbooks_written = 0;
};

// JSON forms, keys in declared order (an agent mix pair is a [id, n] array).
nlohmann::ordered_json to_json(const HomeBrief& v);
nlohmann::ordered_json to_json(const RoleThread& v);
nlohmann::ordered_json to_json(const RoleCard& v);
nlohmann::ordered_json to_json(const HomeAtlas& v);
nlohmann::ordered_json to_json(const WikiExportReport& v);

// "high", "medium" or "low" for a role of `sessions` sessions.
std::string_view friction_level(int64_t errors, int64_t corrections, int64_t sessions);

// The file-name stem of an id: the id itself when it is 1 to 80 characters
// of ASCII letters, digits, '-' and '_'; otherwise those characters of it
// (others become '-', at most 48) followed by "-" and the first 8 hex digits
// of the id's SHA-256. Never empty, never "." or "..", never a separator.
std::string wiki_file_stem(std::string_view id);

// A front-matter value on one line: every line break (CR, LF, VT, FF, NEL,
// U+2028, U+2029) becomes a space.
std::string front_matter_value(std::string_view text);

// The pages, as written by the export.
std::string wiki_index_page(const HomeAtlas& atlas);
std::string wiki_role_page(const RoleCard& role);
std::string wiki_card_page(const core_model::types::PlaybookCard& card);
// "{status}-{stem of the first 12 characters of the id}.md".
std::string wiki_card_file_name(const core_model::types::PlaybookCard& card);
// The file names of one export's cards, in order: `wiki_card_file_name`,
// except that cards whose names would meet take as many more characters of
// their ids as it needs for every name to be its own.
std::vector<std::string> wiki_card_file_names(std::span<const core_model::types::PlaybookCard> cards);

}  // namespace core_store::home::taxonomy
