// The user's decision on a review case: collect, keep (a confirmed lesson
// card with verified evidence), skip, or undo.
#include <string>
#include <vector>

#include "core_model/redact.hpp"
#include "core_model/types.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/playbooks.hpp"
#include "core_store/fieldguide/records.hpp"
#include "core_store/fieldguide/routines.hpp"
#include "fieldguide/query.hpp"

namespace core_store {

namespace fg = fieldguide;
namespace ct = core_model::types;
namespace unicode = core_model::unicode;
using fg::query::execute;

namespace {

constexpr const char* kSuperseded = "这条复盘已有新版本，请刷新手账";
constexpr const char* kUndoFirst = "请先撤回已确认的记忆";
constexpr const char* kNoEvidence = "缺少可核验的事件";
// Longest quote, in characters, stored with a piece of evidence.
constexpr std::size_t kQuoteChars = 200;

// Treats an absent, empty or whitespace-only text alike as no value, and trims the rest, so
// callers can test for presence alone.
std::optional<std::string> non_blank(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  const std::string_view t = unicode::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Archives a card and drops its full-text row unless another kept case
// still points at it.
StoreResult<void> archive_card_if_unreferenced(Store& store, std::string_view card_id, std::string_view case_id,
                                               int64_t now) {
  // The case being decided is left out of the count, so its own link cannot keep the card alive.
  QM_ASSIGN_OR_RETURN(auto st, fg::query::bound(store,
                                                "SELECT COUNT(*) FROM review_cases WHERE playbook_card_id = ?1 AND "
                                                "case_id != ?2 AND user_decision = 'keep'",
                                                card_id, case_id));
  QM_ASSIGN_OR_RETURN(bool row, st.step());
  if (row && st.column_int64(0) > 0) return {};
  // The card row itself stays, marked archived; only its search entry is deleted.
  QM_TRY(execute(store, "UPDATE playbooks SET status = 'archived', updated_at_ms = ?2 WHERE card_id = ?1", card_id,
                 now));
  QM_TRY(execute(store, "DELETE FROM playbooks_fts WHERE card_id = ?1", card_id));
  return {};
}

// Where a kept lesson applies: the request's scope, the session's project,
// the case's biome, else the session's workstream.
std::string keep_scope_key(const fg::ReviewDecisionRequest& req, const fg::ReviewCase& c,
                           const std::optional<std::string>& directory, const std::optional<std::string>& cluster) {
  // The first source that has a value wins. With no requested scope, a directory of /work/app
  // gives "project:/work/app"; without a directory, a biome of " api " gives "biome:api".
  if (auto s = non_blank(req.scope_key)) return *s;
  if (directory) return "project:" + *directory;
  const std::string_view biome = unicode::trim(c.biome);
  if (!biome.empty()) return "biome:" + std::string(biome);
  return db::normalize_playbook_scope_key(cluster ? std::optional<std::string_view>(*cluster) : std::nullopt,
                                          std::nullopt);
}

// The evidence rows of a kept case; every cited event must still exist.
StoreResult<std::vector<ct::PlaybookEvidence>> keep_evidence(Store& store, const fg::ReviewCase& c,
                                                                const std::string& card_id) {
  std::vector<ct::PlaybookEvidence> out;
  // A case without facts cites no events, so its own evidence text becomes the single row, with
  // neither event id nor sequence number.
  if (!c.facts) {
    out.push_back({card_id, c.session_id, std::nullopt, std::nullopt,
                   fg::clip_chars(core_model::redact::redact_text(c.evidence_text).redacted, kQuoteChars)});
    return out;
  }
  // Facts that cite nothing cannot back a lesson, so the Keep is refused and no card is stored
  // without evidence.
  if (c.facts->evidence.empty()) return std::unexpected(StoreError::invalid(kNoEvidence));
  for (const auto& item : c.facts->evidence) {
    // Looks up the event's current sequence number. One cited event that is gone fails the whole
    // Keep, even if the others are found.
    QM_ASSIGN_OR_RETURN(auto seq, fg::cited_event_seq(store, item.session_id, item.event_id));
    if (!seq) return std::unexpected(fg::source_changed_error());
    // Redaction comes before clipping: a cut at 200 characters could otherwise split a sensitive
    // value so that it is no longer recognised.
    out.push_back({card_id, item.session_id, item.event_id, *seq,
                   fg::clip_chars(core_model::redact::redact_text(item.text).redacted, kQuoteChars)});
  }
  return out;
}

// Stores the confirmed card of a Keep; the id of the card that holds it.
StoreResult<std::string> store_keep_card(Store& store, const fg::ReviewDecisionRequest& req,
                                         const fg::ReviewCase& c, int64_t now) {
  // Blank values are turned into absent ones first; a blank directory would otherwise win in
  // keep_scope_key and give a bare "project:" scope.
  QM_ASSIGN_OR_RETURN(auto where, fg::session_directory_and_cluster(store, c.session_id));
  const std::optional<std::string> directory = non_blank(where.first);
  const std::optional<std::string> cluster = non_blank(where.second);
  const std::string scope = keep_scope_key(req, c, directory, cluster);
  // The workstream prefers the cluster and falls back to the biome, while the scope key tries the
  // biome before the cluster.
  std::optional<std::string> workstream = cluster;
  if (!workstream) workstream = non_blank(c.biome);

  // The body is built from `c` as it stands in memory, so an edited rule must already have been
  // written into it by collect_or_keep.
  ct::PlaybookCard card = ct::PlaybookCard::new_local_candidate(fg::build_playbook_body_from_case(c), workstream);
  card.status = ct::CardStatus::confirmed;
  card.created_at_ms = now;
  card.updated_at_ms = now;
  // The evidence rows carry the card's id, so the card must be created first. They are gathered
  // before the upsert, so a failed check stores no card.
  QM_ASSIGN_OR_RETURN(auto evidence, keep_evidence(store, c, card.card_id));
  return db::upsert_playbook_scoped_tx(store.connection(), card, scope, evidence);
}

// Collect and Keep: the (possibly edited) rule, the species flags, the card
// of a Keep and its score row. Returns the card id of a Keep.
StoreResult<std::optional<std::string>> collect_or_keep(Store& store, const fg::ReviewDecisionRequest& req,
                                                        fg::ReviewEncounterDetail& d,
                                                        const std::optional<std::string>& previous, int64_t now) {
  // A reference into the loaded detail: edits to the rule change it in memory first and reach the
  // database with the UPDATE below.
  fg::ReviewCase& c = d.case_;
  // Collect writes a NULL card link and archives nothing, so on a case with a confirmed card it
  // would leave that card active with no case pointing at it. The user has to undo first.
  if (req.decision == fg::ReviewDecision::Collect && previous)
    return std::unexpected(StoreError::invalid(kUndoFirst));

  // A blank or absent edit keeps the stored rule. A real one is redacted, then written to both the
  // summary and the slots so that the two agree; slots that don't parse fail the decision.
  if (auto edited = non_blank(req.rule_summary)) {
    const std::string rule = core_model::redact::redact_text(*edited).redacted;
    auto slots = fg::ReviewRuleSlots::from_json(c.slots_json);
    if (!slots) return std::unexpected(StoreError(slots.error()));
    slots->do_ = rule;
    c.rule_summary = rule;
    c.slots_json = slots->to_json();
  }

  // Compares with the other kept specimens of the species, this case excluded, so deciding again
  // doesn't compare a specimen with itself. With no others it is a new species and not a size
  // record. With two others and 3.0 as the size to beat, 3.5 is a record and an equal 3.0 is not.
  QM_ASSIGN_OR_RETURN(auto others, fg::other_kept_specimens(store, d.encounter.species_key, c.case_id));
  const bool is_new_species = others.first == 0;
  const bool is_size_record = others.first > 0 && d.encounter.size_val > others.second;

  // Stays empty for a Collect, which is what tells it from a Keep in the stored row: both set
  // user_decision to 'keep', but only a Keep links a card.
  std::optional<std::string> card_id;
  if (req.decision == fg::ReviewDecision::Keep) {
    QM_ASSIGN_OR_RETURN(auto stored, store_keep_card(store, req, c, now));
    card_id = std::move(stored);
  }

  QM_TRY(execute(store,
                 "UPDATE review_cases SET rule_summary = ?2, slots_json = ?3, user_decision = 'keep', "
                 "release_reason = '', playbook_card_id = ?4, updated_at = ?5 WHERE case_id = ?1",
                 c.case_id, c.rule_summary, c.slots_json, card_id, now));
  // The catch time is that of the decision, so collecting a case and later keeping it moves the
  // specimen to the newer time.
  QM_TRY(execute(store,
                 "UPDATE specimen_encounters SET revealed = 1, status = 'keep', is_new_species = ?2, "
                 "is_size_record = ?3, caught_at = ?4 WHERE case_id = ?1",
                 c.case_id, int64_t{is_new_species}, int64_t{is_size_record}, now));
  if (card_id) {
    // Each Keep adds a score row under a fresh id, with the case id in its note; keeping the same
    // case twice leaves two rows.
    QM_TRY(execute(store,
                   "INSERT INTO scores (id, target_type, target_id, source, name, value, label, note, created_at_ms) "
                   "VALUES (?1, 'playbook', ?2, 'local_human', 'fieldguide_keep', 1.0, 'confirmed', ?3, ?4)",
                   ct::new_id(), *card_id, c.case_id, now));
    // A repeated Keep may land on the card it already had, which must then stay active; only a
    // card that was replaced is put up for archiving.
    if (previous && *previous != *card_id) QM_TRY(archive_card_if_unreferenced(store, *previous, c.case_id, now));
  }
  return card_id;
}

}  // namespace

// Loads the case, applies one decision, then reads the case back, all in one transaction. Every
// early return leaves before the commit, so a decision is never committed in part.
StoreResult<fg::ReviewDecisionResult> Store::decide_review_case(const fg::ReviewDecisionRequest& req) {
  const int64_t now = ct::now_ms();
  // Begun before the first read, so that the checks and the writes below work on the same state of
  // the case.
  QM_ASSIGN_OR_RETURN(auto tx, db::sqlite::Transaction::begin(conn_));
  QM_ASSIGN_OR_RETURN(auto found, get_review_encounter_by_case_id(req.case_id));
  if (!found) return std::unexpected(StoreError::not_found(req.case_id));
  fg::ReviewEncounterDetail& d = *found;
  // Applies to all four decisions, Undo included.
  if (d.job_status == "superseded") return std::unexpected(StoreError::invalid(kSuperseded));
  // Remembers the linked card before the updates clear or replace the link; the archiving steps
  // need its id.
  const std::optional<std::string> previous = d.case_.playbook_card_id;

  std::optional<std::string> card_id;
  switch (req.decision) {
    // Skip releases the specimen and also reveals it, so the user sees what was let go. The card
    // link is cleared, and a card from an earlier Keep is archived if no other kept case uses it.
    case fg::ReviewDecision::Skip:
      QM_TRY(execute(*this,
                     "UPDATE review_cases SET user_decision = 'skip', release_reason = ?2, playbook_card_id = NULL, "
                     "updated_at = ?3 WHERE case_id = ?1",
                     req.case_id, fg::normalize_release_reason(req.release_reason), now));
      QM_TRY(execute(*this, "UPDATE specimen_encounters SET revealed = 1, status = 'released' WHERE case_id = ?1",
                     req.case_id));
      if (previous) QM_TRY(archive_card_if_unreferenced(*this, *previous, req.case_id, now));
      break;
    // Undo returns the case and the specimen to 'pending' but leaves the revealed flag, the
    // species flags, the catch time and earlier score rows as they were.
    case fg::ReviewDecision::Undo:
      QM_TRY(execute(*this,
                     "UPDATE review_cases SET user_decision = 'pending', release_reason = '', "
                     "playbook_card_id = NULL, updated_at = ?2 WHERE case_id = ?1",
                     req.case_id, now));
      QM_TRY(execute(*this, "UPDATE specimen_encounters SET status = 'pending' WHERE case_id = ?1", req.case_id));
      if (previous) QM_TRY(archive_card_if_unreferenced(*this, *previous, req.case_id, now));
      break;
    case fg::ReviewDecision::Collect:
    case fg::ReviewDecision::Keep: {
      QM_ASSIGN_OR_RETURN(auto stored, collect_or_keep(*this, req, d, previous, now));
      card_id = std::move(stored);
      break;
    }
  }

  // Read again so that the result shows what the updates stored, not the copy loaded at the start.
  QM_ASSIGN_OR_RETURN(auto after, get_review_encounter_by_case_id(req.case_id));
  if (!after) return std::unexpected(StoreError::not_found(req.case_id));
  // Fetched before the commit: if this read fails, the decision is not committed either, and the
  // caller doesn't get an error for a change that took effect.
  QM_ASSIGN_OR_RETURN(int64_t pity, get_pity_count());
  QM_TRY(tx.commit());
  return fg::ReviewDecisionResult{std::move(*after), std::move(card_id), pity};
}

}  // namespace core_store
