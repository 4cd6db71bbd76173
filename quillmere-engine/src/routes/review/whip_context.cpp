/*
 * Gathers the background for a whip cue in two parts. The session is looked up first, because its
 * latest events make the transcript and its folder and cluster then help to rank the playbook
 * cards. Eligible cards are scored, sorted and cut to the best few, which leave as redacted lines.
 * A missing session or a failed read only leaves its part empty.
 */
#include "routes/review/whip_context.hpp"

#include <algorithm>

#include "core_miner/review_engine/biome.hpp"
#include "core_miner/review_engine/transcript.hpp"
#include "core_model/redact.hpp"
#include "core_store/recall/scoring.hpp"

namespace quillmere_engine::routes::review {

namespace ct = core_model::types;
namespace re = core_miner::review_engine;

namespace {

constexpr uint64_t EVENT_PAGE = 80;
constexpr int64_t EVENT_TAIL = 64;
constexpr std::size_t TRANSCRIPT_BUDGET = 12000;
constexpr int64_t CARD_LIMIT = 30;
constexpr std::size_t RULE_LIMIT = 3;
constexpr uint32_t FIXED_HOUR = 14;

// A failed read is treated like a missing session, so the shorter id is still tried. The cut is at
// the first colon: "a:b:c" falls back on "b:c".
std::optional<ct::SessionRecord> find_session(core_store::Store& store, std::string_view id) {
  if (auto s = store.get_session(id); s && *s) return std::move(**s);
  if (auto colon = id.find(':'); colon != std::string_view::npos)
    if (auto s = store.get_session(id.substr(colon + 1)); s && *s) return std::move(**s);
  return std::nullopt;
}

std::vector<ct::EventCore> latest_events(core_store::Store& store, const ct::SessionRecord& session) {
  const int64_t n = std::max<int64_t>(session.event_count, 0);
  // Starts 64 events before the counted end, yet asks for up to 80: with a count of 100 the read
  // starts at 36, leaving room for 16 events the count does not include yet.
  const uint64_t offset = n < EVENT_TAIL ? 0 : static_cast<uint64_t>(n - EVENT_TAIL);
  auto page = store.get_session_events(session.session_id, std::nullopt, EVENT_PAGE, offset);
  std::vector<ct::EventCore> events = page ? std::move(*page) : std::vector<ct::EventCore>{};
  // A stale count points past the stored events: read from the start.
  if (events.empty() && n > EVENT_TAIL) {
    auto first = store.get_session_events(session.session_id, std::nullopt, EVENT_PAGE, 0);
    if (first) events = std::move(*first);
  }
  return events;
}

std::string rule_line(const ct::PlaybookBody& b) {
  // Each field is redacted by itself before joining, so the fixed labels around them stay whole.
  auto r = [](const std::string& s) { return core_model::redact::redact_text(s).redacted; };
  return "【" + r(b.title) + "】做法：" + r(b.do_this) + "；避坑：" + r(b.avoid);
}

}  // namespace

int card_score(const ct::PlaybookCard& card, std::string_view biome, const std::optional<std::string>& cluster_id,
               std::optional<std::string_view> directory) {
  int score = 1;
  if (card.scope_key.starts_with("project:")) score = 101;
  else if (card.scope_key == "biome:" + std::string(biome)) score = 41;
  // The workstream bonus is added once, with the exact match tried first. A project card on the
  // session's cluster gets 101 + 60 = 161, and a biome card marked "global" gets 41 + 25 = 66.
  if (card.workstream) {
    const std::string& w = *card.workstream;
    if ((cluster_id && w == *cluster_id) || (directory && w == *directory)) score += 60;
    else if (w == biome || w == "global") score += 25;
  }
  return score;
}

WhipContext whip_context(core_store::Store& store, std::string_view session_id,
                         std::optional<std::string_view> directory, std::string_view title_hint) {
  WhipContext out;
  out.session = find_session(store, session_id);
  if (out.session) {
    const std::vector<ct::EventCore> events = latest_events(store, *out.session);
    const re::TranscriptPair pair{*out.session, events};
    out.transcript_lines = re::build_full_matter_transcript(std::span(&pair, 1), TRANSCRIPT_BUDGET).first;
  }

  std::optional<std::string_view> dir = directory;
  // The caller's folder wins over the stored one. `dir` only views the text inside `out.session`,
  // so the session must not be changed while it is in use.
  if (!dir && out.session && out.session->directory) dir = *out.session->directory;
  // A fixed hour stands in for the clock, so the time of day has no part in the biome.
  const std::string biome(re::classify_biome(title_hint, dir, "", FIXED_HOUR));

  auto cards = store.list_playbooks({"local"}, std::nullopt, CARD_LIMIT);
  // Without cards the session and transcript found so far are still returned.
  if (!cards) return out;
  const std::optional<std::string> cluster = out.session ? out.session->cluster_id : std::nullopt;
  std::vector<std::pair<int, std::string>> scored;
  for (const auto& card : *cards) {
    if (!core_store::recall::is_playbook_output_eligible(card, dir)) continue;
    scored.emplace_back(card_score(card, biome, cluster, dir), rule_line(card.body));
  }
  // Ties are possible, as a biome card with an exact workstream match also reaches 101; the stable
  // sort keeps those in the store's order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < scored.size() && i < RULE_LIMIT; ++i) out.rule_lines.push_back(std::move(scored[i].second));
  return out;
}

}  // namespace quillmere_engine::routes::review
