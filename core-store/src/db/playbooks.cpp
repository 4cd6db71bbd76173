/*
 * Stores playbook cards, merges duplicates, lists them and records human reviews. A write
 * normalizes the scope key, hashes body and scope together, and either merges into a live card
 * with that hash or inserts under the card's own id; evidence and the full-text row then follow
 * the id that was kept. The functions ending in _tx expect the caller's transaction, which the
 * Store methods open and commit around them. Reads that return cards select kPlaybookColumns and
 * decode through playbook_from_row, so that column list and the positions read there have to
 * change together.
 */
#include "core_store/db/playbooks.hpp"

#include <algorithm>
#include <array>

#include "core_model/tokenize.hpp"
#include "core_model/unicode.hpp"
#include "core_model/try.hpp"
#include "db/rows.hpp"

namespace core_store::db {

namespace ct = core_model::types;

namespace {

// Rank of a stored status when a written card meets a live duplicate.
struct StatusRank {
  std::string_view text;
  int rank;
};
// A higher rank wins when a written card is merged into a stored one. The lookup skips archived
// cards, so rank 0 on the stored side can only come from a status not listed here.
constexpr std::array<StatusRank, 4> kStatusRanks{{
    {"archived", 0},
    {"candidate", 1},
    {"confirmed", 2},
    {"proven", 3},
}};

int rank_of(std::string_view status) {
  for (const auto& r : kStatusRanks) {
    if (r.text == status) return r.rank;
  }
  return 0;
}

// Accepts the scoped hash or the plain body hash, so a card stored under the plain one is still
// found; the merge then rewrites its content_hash to the scoped form.
constexpr const char* kFindLive =
    "SELECT card_id, status FROM playbooks WHERE collection_id = ?1 AND scope_key = ?2 "
    "AND (content_hash = ?3 OR content_hash = ?4) AND status NOT IN ('archived', 'withdrawn', 'suspended') LIMIT 1";

// Counters take the larger value instead of the sum, so writing the same card twice does not
// inflate them: stored reuse 5 and written 3 stay 5. The stored workstream wins over the written
// one, while a written supersedes_id wins over the stored one. Title and body texts are left as
// they are.
constexpr const char* kMerge =
    "UPDATE playbooks SET content_hash = ?1, supersedes_id = COALESCE(?2, supersedes_id), status = ?3, "
    "workstream = COALESCE(workstream, ?4), evidence_count = max(evidence_count, ?5), "
    "reuse_count = max(reuse_count, ?6), no_rework_count = max(no_rework_count, ?7), "
    "peer_reuse_count = max(peer_reuse_count, ?8), peer_no_rework_count = max(peer_no_rework_count, ?9), "
    "updated_at_ms = max(updated_at_ms, ?10) WHERE card_id = ?11";

// On a known card_id the body, version, visibility, scope and status are overwritten without
// ranking the status. Origin, collection_id, author_ref and created_at_ms keep their stored
// values. Unlike the merge, a written workstream replaces the stored one here.
constexpr const char* kInsert =
    "INSERT INTO playbooks(card_id, version, content_hash, supersedes_id, origin, collection_id, visibility, "
    "author_ref, status, title, when_to_use, do_this, avoid, dont_use_when, workstream, scope_key, evidence_count, "
    "reuse_count, no_rework_count, peer_reuse_count, peer_no_rework_count, created_at_ms, updated_at_ms) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23) "
    "ON CONFLICT(card_id) DO UPDATE SET version = excluded.version, content_hash = excluded.content_hash, "
    "visibility = excluded.visibility, status = excluded.status, title = excluded.title, "
    "when_to_use = excluded.when_to_use, do_this = excluded.do_this, avoid = excluded.avoid, "
    "dont_use_when = excluded.dont_use_when, scope_key = excluded.scope_key, updated_at_ms = excluded.updated_at_ms, "
    "supersedes_id = COALESCE(excluded.supersedes_id, playbooks.supersedes_id), "
    "workstream = COALESCE(excluded.workstream, playbooks.workstream), "
    "evidence_count = max(playbooks.evidence_count, excluded.evidence_count), "
    "reuse_count = max(playbooks.reuse_count, excluded.reuse_count), "
    "no_rework_count = max(playbooks.no_rework_count, excluded.no_rework_count), "
    "peer_reuse_count = max(playbooks.peer_reuse_count, excluded.peer_reuse_count), "
    "peer_no_rework_count = max(playbooks.peer_no_rework_count, excluded.peer_no_rework_count)";

// A repeat of the same card, session and event_seq is skipped by the table's UNIQUE rule. SQLite
// treats NULLs as distinct there, so quotes without an event_seq are stored each time.
constexpr const char* kEvidenceInsert =
    "INSERT OR IGNORE INTO playbook_evidence(card_id, session_id, event_id, event_seq, quote_excerpt) "
    "VALUES(?1, ?2, ?3, ?4, ?5)";

// Counts sessions, not quotes: three quotes from two sessions give 2. A card with no evidence rows
// keeps the count it was written with; otherwise this count replaces the one from the merge or
// insert.
constexpr const char* kEvidenceCount =
    "UPDATE playbooks SET evidence_count = (SELECT count(DISTINCT session_id) FROM playbook_evidence WHERE card_id = ?1) "
    "WHERE card_id = ?1 AND (SELECT count(*) FROM playbook_evidence WHERE card_id = ?1) > 0";

// The collection must stay in column 0 and the four searchable texts in columns 1 to 4, because
// the upsert reads them by position.
constexpr const char* kStoredText =
    "SELECT collection_id, title, when_to_use, do_this, avoid FROM playbooks WHERE card_id = ?1";

}  // namespace

// Reads 23 columns by position, with scope_key last at 22. The reader keeps its first error and
// ignores later calls, so one check after the last column covers them all, and it comes before the
// enum texts are interpreted.
StoreResult<ct::PlaybookCard> playbook_from_row(const sqlite::Statement& row) {
  rows::Reader r(row, "playbooks");
  ct::PlaybookCard c;
  std::string origin, visibility, status;
  r.text(0, c.card_id);
  r.i32(1, c.version);
  r.text(2, c.content_hash);
  r.opt_text(3, c.supersedes_id);
  r.text(4, origin);
  r.text(5, c.collection_id);
  r.text(6, visibility);
  r.opt_text(7, c.author_ref);
  r.text(8, status);
  r.text(9, c.body.title);
  r.text(10, c.body.when_to_use);
  r.text(11, c.body.do_this);
  r.text(12, c.body.avoid);
  r.text(13, c.body.dont_use_when);
  r.opt_text(14, c.workstream);
  r.i64(15, c.evidence_count);
  r.i64(16, c.reuse_count);
  r.i64(17, c.no_rework_count);
  r.i64(18, c.peer_reuse_count);
  r.i64(19, c.peer_no_rework_count);
  r.i64(20, c.created_at_ms);
  r.i64(21, c.updated_at_ms);
  r.text(22, c.scope_key);
  if (auto e = r.error()) return std::unexpected(*e);
  c.origin = origin == "community" ? ct::CardOrigin::community : ct::CardOrigin::local;
  c.visibility = visibility == "published"        ? ct::CardVisibility::published
                 : visibility == "redacted_ready" ? ct::CardVisibility::redacted_ready
                                                  : ct::CardVisibility::private_;
  // "withdrawn", "suspended" and anything unknown read as candidate.
  c.status = status == "confirmed"  ? ct::CardStatus::confirmed
             : status == "proven"   ? ct::CardStatus::proven
             : status == "archived" ? ct::CardStatus::archived
                                    : ct::CardStatus::candidate;
  return c;
}

// An explicit scope key wins, then the workstream, then the empty key; blank text counts as
// absent. Workstream " billing " becomes "workstream:billing", while "repo:api" already has a
// colon and is kept as it is.
std::string normalize_playbook_scope_key(std::optional<std::string_view> workstream,
                                         std::optional<std::string_view> scope_key) {
  if (scope_key) {
    auto t = core_model::unicode::trim(*scope_key);
    if (!t.empty()) return std::string(t);
  }
  if (workstream) {
    auto t = core_model::unicode::trim(*workstream);
    if (!t.empty()) {
      if (t.find(':') != std::string_view::npos) return std::string(t);
      return "workstream:" + std::string(t);
    }
  }
  return {};
}

// Equal bodies in different scopes get different hashes, so they are stored as separate cards.
// Trimming makes " a " and "a" the same scope. The result is the first 24 hex digits, or 96 bits,
// of the SHA-256; stored hashes depend on this exact recipe.
std::string scoped_playbook_content_hash(const ct::PlaybookBody& body, std::string_view scope_key) {
  std::string src(core_model::unicode::trim(scope_key));
  src += '\n';
  src += body.content_hash();
  return ct::sha256_hex(src).substr(0, 24);
}

// Returns the id the card is stored under, which after a merge is the older card's id and not
// card.card_id. Callers have to go on with the returned id. Card, evidence and full-text row are
// written in separate statements, hence the need for a surrounding transaction.
StoreResult<std::string> upsert_playbook_scoped_tx(sqlite::Connection& conn, const ct::PlaybookCard& card,
                                                   std::string_view scope_key,
                                                   const std::vector<ct::PlaybookEvidence>& evidence) {
  // Normalizing a key a second time changes nothing: "workstream:billing" comes back as it went
  // in. That lets upsert_playbook pass an already normalized key through here.
  const std::string scope = normalize_playbook_scope_key(
      card.workstream ? std::optional<std::string_view>(*card.workstream) : std::nullopt, scope_key);
  const std::string plain = card.body.content_hash();
  const std::string scoped = scoped_playbook_content_hash(card.body, scope);

  QM_ASSIGN_OR_RETURN(auto find, conn.cached(kFindLive));
  QM_TRY(find->bind_all(card.collection_id, scope, scoped, plain));
  auto row = find->step();
  if (!row) return std::unexpected(StoreError(row.error()));
  std::optional<std::string> found_id, found_status;
  if (*row) {
    found_id = std::string(find->column_text(0));
    found_status = std::string(find->column_text(1));
  }
  // Ends the read on the cached statement before the writes begin. The id and status were copied
  // into strings above because column text does not survive a reset.
  find->reset();

  std::string id;
  if (found_id) {
    const std::string_view written = ct::to_string(card.status);
    // Only a strictly higher rank changes the status: a written candidate (1) leaves a confirmed
    // card (2) alone, a written proven (3) raises it.
    const std::string status = rank_of(written) > rank_of(*found_status) ? std::string(written) : *found_status;
    QM_ASSIGN_OR_RETURN(auto merge, conn.cached(kMerge));
    QM_TRY(merge->run(scoped, card.supersedes_id, status, card.workstream, card.evidence_count, card.reuse_count,
                      card.no_rework_count, card.peer_reuse_count, card.peer_no_rework_count, card.updated_at_ms,
                      *found_id));
    id = *found_id;
  } else {
    // An edit also comes this way: a known card_id with a new body matches no live hash, and the
    // conflict clause updates its row in place.
    QM_ASSIGN_OR_RETURN(auto ins, conn.cached(kInsert));
    QM_TRY(ins->run(card.card_id, static_cast<int64_t>(card.version), scoped, card.supersedes_id,
                    ct::to_string(card.origin), card.collection_id, ct::to_string(card.visibility), card.author_ref,
                    ct::to_string(card.status), card.body.title, card.body.when_to_use, card.body.do_this,
                    card.body.avoid, card.body.dont_use_when, card.workstream, scope, card.evidence_count,
                    card.reuse_count, card.no_rework_count, card.peer_reuse_count, card.peer_no_rework_count,
                    card.created_at_ms, card.updated_at_ms));
    id = card.card_id;
  }

  QM_ASSIGN_OR_RETURN(auto ev, conn.cached(kEvidenceInsert));
  // Quotes are filed under the surviving id, not under e.card_id, so after a merge they join the
  // older card's evidence.
  for (const auto& e : evidence) QM_TRY(ev->run(id, e.session_id, e.event_id, e.event_seq, e.quote_excerpt));
  QM_ASSIGN_OR_RETURN(auto count, conn.cached(kEvidenceCount));
  QM_TRY(count->run(id));

  // The full-text row follows the card as stored: a merge or an id update
  // keeps the stored collection, and recall filters on it.
  QM_ASSIGN_OR_RETURN(auto text, conn.cached(kStoredText));
  QM_TRY(text->bind(1, id));
  row = text->step();
  if (!row) return std::unexpected(StoreError(row.error()));
  if (!*row) return std::unexpected(StoreError::not_found(id));
  std::string collection(text->column_text(0));
  std::string source;
  // Joins title, when_to_use, do_this and avoid with single spaces. The dont_use_when text is left
  // out, so its words do not lead a search to the card.
  for (int i = 1; i <= 4; ++i) {
    if (i > 1) source += ' ';
    source += text->column_text(i);
  }
  text->reset();
  // The full-text table has no unique key, so without this delete every write would add another
  // row for the card. A card whose text yields no tokens ends up with no row.
  QM_ASSIGN_OR_RETURN(auto del, conn.cached("DELETE FROM playbooks_fts WHERE card_id = ?1"));
  QM_TRY(del->run(id));
  const std::string tokens = core_model::tokenize::tokenize_for_fts(source);
  if (!tokens.empty()) {
    QM_ASSIGN_OR_RETURN(auto ins,
                        conn.cached("INSERT INTO playbooks_fts(card_id, collection_id, tokens) VALUES(?1, ?2, ?3)"));
    QM_TRY(ins->run(id, collection, tokens));
  }
  return id;
}

}  // namespace core_store::db

// ---- Store: card operations -------------------------------------------------------

namespace core_store {

namespace ct = core_model::types;

namespace {

struct ReviewEffect {
  Store::PlaybookReviewAction action;
  const char* status;
  const char* score_name;
  double value;
};
// Archive and confirm share one score name and differ in value, 0.0 against 1.0; prove records its
// 1.0 under a name of its own.
constexpr std::array<ReviewEffect, 3> kReviewEffects{{
    {Store::PlaybookReviewAction::confirm, "confirmed", "human_review", 1.0},
    {Store::PlaybookReviewAction::archive, "archived", "human_review", 0.0},
    {Store::PlaybookReviewAction::prove, "proven", "human_proven", 1.0},
}};

// The statement must select kPlaybookColumns. One unreadable row fails the whole call instead of
// being skipped.
StoreResult<std::vector<ct::PlaybookCard>> collect_cards(db::sqlite::Statement& st) {
  std::vector<ct::PlaybookCard> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    QM_ASSIGN_OR_RETURN(auto c, db::playbook_from_row(st));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Returns a card of any status; review_playbook relies on that to hand back one it has just
// archived.
StoreResult<std::optional<ct::PlaybookCard>> Store::get_playbook(std::string_view card_id) {
  static const std::string sql = std::string("SELECT ") + db::kPlaybookColumns + " FROM playbooks WHERE card_id = ?1";
  QM_ASSIGN_OR_RETURN(auto st, conn_.prepare(sql));
  QM_TRY(st.bind(1, card_id));
  QM_ASSIGN_OR_RETURN(auto cards, collect_cards(st));
  if (cards.empty()) return std::optional<ct::PlaybookCard>();
  return std::optional<ct::PlaybookCard>(std::move(cards.front()));
}

// An empty collection list means all collections. The bare question marks are numbered as they
// appear, so binding has to follow the order ids, status, limit: two ids and a status take 1 to 3
// and the limit takes 4. A limit of 0 becomes 100, and SQLite reads a negative one as no limit.
StoreResult<std::vector<ct::PlaybookCard>> Store::list_playbooks(const std::vector<std::string>& collection_ids,
                                                                 std::optional<ct::CardStatus> status, int64_t limit) {
  std::string sql = std::string("SELECT ") + db::kPlaybookColumns + " FROM playbooks WHERE 1=1";
  if (!collection_ids.empty()) {
    sql += " AND collection_id IN (";
    for (std::size_t i = 0; i < collection_ids.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
  }
  sql += status ? " AND status = ?" : " AND status NOT IN ('archived', 'withdrawn', 'suspended')";
  sql += " ORDER BY CASE status WHEN 'proven' THEN 0 WHEN 'confirmed' THEN 1 WHEN 'candidate' THEN 2 ELSE 3 END, "
         "evidence_count DESC, updated_at_ms DESC LIMIT ?";
  QM_ASSIGN_OR_RETURN(auto st, conn_.prepare(sql));
  int idx = 0;
  for (const auto& c : collection_ids) QM_TRY(st.bind(++idx, c));
  if (status) QM_TRY(st.bind(++idx, ct::to_string(*status)));
  QM_TRY(st.bind(++idx, limit == 0 ? int64_t{100} : limit));
  return collect_cards(st);
}

// Returns at most the eight quotes stored first, in the column order that evidence_from_row
// expects.
StoreResult<std::vector<ct::PlaybookEvidence>> Store::get_playbook_evidence(std::string_view card_id) {
  QM_ASSIGN_OR_RETURN(
      auto st,
      conn_.prepare(
          "SELECT card_id, session_id, event_id, event_seq, quote_excerpt FROM playbook_evidence WHERE card_id = ?1 "
          "ORDER BY id ASC LIMIT 8"));
  QM_TRY(st.bind(1, card_id));
  std::vector<ct::PlaybookEvidence> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    QM_ASSIGN_OR_RETURN(auto e, db::rows::evidence_from_row(st));
    out.push_back(std::move(e));
  }
  return out;
}

StoreResult<std::string> Store::upsert_playbook(const ct::PlaybookCard& card,
                                                const std::vector<ct::PlaybookEvidence>& evidence) {
  const std::string scope = db::normalize_playbook_scope_key(
      card.workstream ? std::optional<std::string_view>(*card.workstream) : std::nullopt, card.scope_key);
  return upsert_playbook_scoped(card, scope, evidence);
}

StoreResult<std::string> Store::upsert_playbook_scoped(const ct::PlaybookCard& card, std::string_view scope_key,
                                                       const std::vector<ct::PlaybookEvidence>& evidence) {
  QM_ASSIGN_OR_RETURN(auto tx, db::sqlite::Transaction::begin(conn_));
  auto id = db::upsert_playbook_scoped_tx(conn_, card, scope_key, evidence);
  if (!id) return id;
  QM_TRY(tx.commit());
  return id;
}

// The scope key is trimmed but not normalized, so the caller passes the stored form: "billing"
// does not find a card kept under "workstream:billing".
StoreResult<std::optional<ct::PlaybookCard>> Store::find_playbook_by_scoped_hash(std::string_view collection_id,
                                                                                 std::string_view scope_key,
                                                                                 const ct::PlaybookBody& body) {
  static const std::string sql = std::string("SELECT ") + db::kPlaybookColumns +
                                 " FROM playbooks WHERE collection_id = ?1 AND scope_key = ?2 AND "
                                 "(content_hash = ?3 OR content_hash = ?4) AND status NOT IN ('archived', "
                                 "'withdrawn', 'suspended') LIMIT 1";
  const std::string scope(core_model::unicode::trim(scope_key));
  QM_ASSIGN_OR_RETURN(auto st, conn_.prepare(sql));
  QM_TRY(st.bind_all(collection_id, scope, db::scoped_playbook_content_hash(body, scope), body.content_hash()));
  QM_ASSIGN_OR_RETURN(auto cards, collect_cards(st));
  if (cards.empty()) return std::optional<ct::PlaybookCard>();
  return std::optional<ct::PlaybookCard>(std::move(cards.front()));
}

namespace db {

// The change count has to be read right after the UPDATE; zero means no such card, and no score is
// written for it. SQLite counts matched rows even if the values stay the same, so confirming a
// card again succeeds and adds another score row.
StoreResult<void> review_playbook_tx(sqlite::Connection& conn, std::string_view card_id,
                                     Store::PlaybookReviewAction action, std::optional<std::string_view> note,
                                     int64_t now_ms) {
  const ReviewEffect* eff = &kReviewEffects[0];
  for (const auto& e : kReviewEffects) {
    if (e.action == action) eff = &e;
  }
  QM_ASSIGN_OR_RETURN(auto upd, conn.cached("UPDATE playbooks SET status = ?1, updated_at_ms = ?2 WHERE card_id = ?3"));
  QM_TRY(upd->run(eff->status, now_ms, card_id));
  if (conn.changes() == 0) return std::unexpected(StoreError::not_found(std::string(card_id)));
  QM_ASSIGN_OR_RETURN(
      auto ins,
      conn.cached("INSERT INTO scores(id, target_type, target_id, source, name, value, label, note, created_at_ms) "
                  "VALUES(?1, 'playbook', ?2, 'local_human', ?3, ?4, NULL, ?5, ?6)"));
  QM_TRY(ins->run(ct::new_id(), card_id, eff->score_name, eff->value, note, now_ms));
  return {};
}

}  // namespace db

// The inner block ends the transaction before the card is read again, so the result is the row as
// committed.
StoreResult<ct::PlaybookCard> Store::review_playbook(std::string_view card_id, PlaybookReviewAction action,
                                                     std::optional<std::string_view> note) {
  {
    QM_ASSIGN_OR_RETURN(auto tx, db::sqlite::Transaction::begin(conn_));
    QM_TRY(db::review_playbook_tx(conn_, card_id, action, note, ct::now_ms()));
    QM_TRY(tx.commit());
  }
  QM_ASSIGN_OR_RETURN(auto card, get_playbook(card_id));
  if (!card) return std::unexpected(StoreError::not_found(std::string(card_id)));
  return std::move(*card);
}

}  // namespace core_store
