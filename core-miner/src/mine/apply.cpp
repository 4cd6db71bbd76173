/*
 * Carries out mining decisions on the local playbook cards. apply_decisions first checks every
 * named target against the listed cards, then handles the decisions in order and counts what
 * became of each. New card text passes through redact_playbook_card and quotes are redacted in
 * evidence_of, so both are redacted before they reach the store. Card writes share one upsert,
 * whose returned id tells where the store put the card.
 */
#include "core_miner/mine/apply.hpp"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/playbooks.hpp"

namespace core_miner::mine {

namespace ct = core_model::types;
namespace redact = core_model::redact;
using core_store::Store;
using miner::MineError;
using miner::MineResult;

namespace {

bool blank(std::string_view text) { return core_model::unicode::trim(text).empty(); }

// Gives one entry per source session, all with the same redacted quote. Without source sessions
// there is no evidence, and the quote is dropped.
std::vector<ct::PlaybookEvidence> evidence_of(const MineDecision& d, const std::string& card_id) {
  std::vector<ct::PlaybookEvidence> out;
  if (d.source_session_ids.empty()) return out;
  const std::string quote = redact::redact_text(d.quote_excerpt).redacted;
  for (const auto& session_id : d.source_session_ids)
    out.push_back(ct::PlaybookEvidence{card_id, session_id, std::nullopt, std::nullopt, quote});
  return out;
}

// A decision that acts on a card must name one of the listed cards.
bool needs_target(const MineDecision& d) { return d.action == MineAction::Merge || d.action == MineAction::Replace; }

}  // namespace

RedactedCard redact_playbook_card(const ct::PlaybookBody& body) {
  RedactedCard out;
  // Source and target fields are paired so that all take the same path. A text field added to the
  // body must be added here too, or it would be left at its default in the result.
  for (auto [from, to] : {std::pair{&body.title, &out.body.title}, std::pair{&body.when_to_use, &out.body.when_to_use},
                          std::pair{&body.do_this, &out.body.do_this}, std::pair{&body.avoid, &out.body.avoid},
                          std::pair{&body.dont_use_when, &out.body.dont_use_when}}) {
    auto r = redact::redact_text(*from);
    *to = std::move(r.redacted);
    for (auto& hit : r.hits) out.hits.push_back(std::move(hit));
  }
  return out;
}

// A bad target is refused before the first write. During the writes the first error returns at
// once, and this method itself neither begins nor rolls back a transaction.
MineResult<ApplyCounts> apply_decisions(Store& store, std::span<const MineDecision> decisions) {
  QM_ASSIGN_OR_RETURN(const auto listed, store.list_playbooks({"local"}, std::nullopt, kApplyCards));
  std::unordered_map<std::string, const ct::PlaybookCard*> by_id;
  std::unordered_set<std::string> contents;  // body hashes of the listed cards
  for (const auto& c : listed) {
    // The pointers refer to `listed`, which is const and outlives the map's use.
    by_id.emplace(c.card_id, &c);
    contents.insert(c.body.content_hash());
  }
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    const auto& d = decisions[i];
    // A decision without a target passes here and is settled in the switch: a merge is skipped,
    // while a replace still adds its card. The message counts decisions from 1.
    if (needs_target(d) && d.target_card_id && !by_id.contains(*d.target_card_id))
      return std::unexpected(MineError(core_miner::provider::DecodeError{
          fmt::format("第 {} 条决定的 target_card_id `{}` 不是已有的本地经验卡", i + 1, *d.target_card_id)}));
  }

  auto& conn = store.connection();
  // Returns the id the store kept the card under, which can differ from card.card_id when the
  // store folds equal bodies together.
  auto write = [&](const ct::PlaybookCard& card, const MineDecision& d) -> MineResult<std::string> {
    QM_ASSIGN_OR_RETURN(std::string id,
                        core_store::db::upsert_playbook_scoped_tx(conn, card, card.scope_key, evidence_of(d, card.card_id)));
    return id;
  };

  ApplyCounts n;
  for (const auto& d : decisions) {
    switch (d.action) {
      case MineAction::Skip: ++n.skipped; break;
      case MineAction::Keep: {
        if (!d.card || blank(d.card->title) || blank(d.card->do_this)) {
          ++n.skipped;
          break;
        }
        auto body = redact_playbook_card(*d.card).body;
        // The hash is taken after redaction, so the comparison uses the text that would be stored.
        // A body already among the listed cards is skipped, along with its evidence.
        if (contents.contains(body.content_hash())) {
          ++n.skipped;
          break;
        }
        QM_TRY(write(ct::PlaybookCard::new_local_candidate(std::move(body), d.workstream), d));
        ++n.kept;
        break;
      }
      case MineAction::Merge: {
        if (!d.target_card_id) {
          ++n.skipped;
          break;
        }
        // at() finds the card, because the check above has refused unknown targets.
        ct::PlaybookCard merged = *by_id.at(*d.target_card_id);
        // Without a new card the text stays, but the version still rises and the evidence is still
        // added. With one, the hash has to be renewed together with the body.
        if (d.card) {
          merged.body = redact_playbook_card(*d.card).body;
          merged.content_hash = merged.body.content_hash();
        }
        merged.version += 1;
        // The evidence count stays the store's: the distinct sessions of the
        // card's evidence, settled by the write below.
        merged.updated_at_ms = ct::now_ms();
        QM_TRY(write(merged, d));
        ++n.merged;
        break;
      }
      case MineAction::Replace: {
        if (!d.card) {
          ++n.skipped;
          break;
        }
        ct::PlaybookCard card = ct::PlaybookCard::new_local_candidate(redact_playbook_card(*d.card).body, d.workstream);
        card.supersedes_id = d.target_card_id;
        QM_ASSIGN_OR_RETURN(const std::string id, write(card, d));
        // The store folds a body equal to the target's into the target
        // itself: archiving it then would archive the lesson just written.
        if (d.target_card_id && id != *d.target_card_id) {
          const std::string note = fmt::format("被新卡 {} 替代", id);
          QM_TRY(core_store::db::review_playbook_tx(conn, *d.target_card_id, Store::PlaybookReviewAction::archive,
                                                    note, ct::now_ms()));
        }
        ++n.replaced;
        break;
      }
    }
  }
  return n;
}

}  // namespace core_miner::mine
