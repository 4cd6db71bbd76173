// The user's role taxonomy: the work roles every session belongs to, stored
// in `role_taxonomy`, the rule that infers a session's role (folder keys
// first, then keywords), the display texts of a role with built-in defaults,
// and the pure helpers of the home atlas (thread titles, link words, plot
// labels, friction pick, session selections).
//
// The stored operations are `Store` methods (declared with the store):
// `list_role_taxonomy`, `resolve_role_meta`, `effective_role_id_for_session`,
// `apply_role_taxonomy` and `reclassify_with_saved_taxonomy`; the two that
// rewrite `sessions.cluster_id` do so in one transaction each.
// Everything here is pure; any thread.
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

// One role of the taxonomy.
struct RoleTaxonomyItem {
  std::string role_id;
  std::string role_title;
  std::string role_subtitle;
  std::string plot_label;
  std::vector<std::string> folder_keys;
  std::vector<std::string> keywords;
  std::string source;
  int64_t updated_at_ms = 0;
};

// The display texts of one role.
struct RoleMeta {
  std::string title;
  std::string subtitle;
  std::string plot_label;
};

// What saving a taxonomy did.
struct TaxonomyApplyReport {
  uint64_t roles_saved = 0;
  uint64_t sessions_reclassified = 0;
  double general_before_pct = 0.0;  // one decimal
  double general_after_pct = 0.0;
  std::vector<RoleTaxonomyItem> roles;
};

nlohmann::ordered_json to_json(const RoleTaxonomyItem& v);
nlohmann::ordered_json to_json(const TaxonomyApplyReport& v);

// Most sessions the two rewrite operations touch.
inline constexpr uint64_t kReclassifyLimit = 5000;

// The built-in texts of a role id ("all" and the empty id: the all-roles view).
RoleMeta builtin_role_meta(std::string_view role_id);

// Plot label of a role: the built-in label of the six known ids, else the
// first four characters of `title` followed by "田".
std::string default_plot_label(std::string_view role_id, std::string_view title);

// The role of `session` under `taxonomy` ("general" never matches): the
// first item whose folder key matches the session's folder, else the item
// with most keyword hits (earlier wins a tie), else "general".
std::string infer_role_id(const core_model::types::SessionRecord& session, std::span<const RoleTaxonomyItem> taxonomy);

// A one-line title from a session's goal: redacted, fixed prompt wrappers cut
// off, "**" and "<LOCAL_PATH>" removed, links dropped unless that leaves
// fewer than 6 characters, trimmed, at most 46 characters and "…".
std::string clean_thread_title(std::string_view goal);

// The white-space separated words of `text` that do not begin with
// "http://" or "https://".
std::vector<std::string_view> drop_link_words(std::string_view text);

// Cards whose `role_id` is not "general", in order.
template <class Card>
std::vector<const Card*> non_general_cards(std::span<const Card> cards) {
  std::vector<const Card*> out;
  for (const auto& c : cards) {
    if (c.role_id != "general") out.push_back(&c);
  }
  return out;
}

// The card with the highest 3 × corrections + errors among `rest` (skipping
// "general"), starting from `start` with `start_score`; a later card wins a
// tie. Any card type with `role_id`, `correction_count` and `error_count`.
template <class Card>
std::pair<const Card*, uint64_t> max_friction_card(std::span<const Card> rest, const Card& start, uint64_t start_score) {
  std::pair<const Card*, uint64_t> best{&start, start_score};
  for (const auto& c : rest) {
    if (c.role_id == "general") continue;
    const uint64_t score = 3 * static_cast<uint64_t>(c.correction_count) + static_cast<uint64_t>(c.error_count);
    if (score >= best.second) best = {&c, score};
  }
  return best;
}

// Sessions whose triage bucket is not noise, in order.
std::vector<const core_model::types::SessionRecord*> non_noise_sessions(
    std::span<const core_model::types::SessionRecord> sessions);

// Keeps, in order, the sessions that are not noise and have turns.
void substantive_sessions(std::vector<core_model::types::SessionRecord>& sessions);

// Body titles of the first `n` cards.
std::vector<std::string> top_card_titles(std::span<const core_model::types::PlaybookCard> cards, std::size_t n);

}  // namespace core_store::home::taxonomy
