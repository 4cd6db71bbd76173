/*
 * Answers a recall query with the stored cards and sessions that fit it best, and builds a
 * redacted snippet from the top cards. The query's phrases go to the full-text index; take_ranked
 * walks the matches in bm25 order while a callback reads, filters and keeps rows by key. Both
 * candidate lists must be complete before a gate runs, because the word weights come from one
 * document-frequency map they share. Gate scores, scaled by status, reuse or outcome, then replace
 * the retrieval order, which survives only as the tie-break. The reads share one transaction.
 */
#include "core_store/recall/recall.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <compare>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core_model/redact.hpp"
#include "core_model/tokenize.hpp"
#include "core_model/unicode.hpp"
#include "core_model/try.hpp"
#include "core_store/db/digest.hpp"
#include "core_store/db/playbooks.hpp"
#include "core_store/db/sessions.hpp"
#include "core_store/db/store.hpp"
#include "recall/rank.hpp"

namespace core_store::recall {

namespace ct = core_model::types;
namespace tok = core_model::tokenize;

namespace {

// Counts kept cards, not ranked rows: take_ranked goes on past rows the filter refuses until this
// many are accepted or the matches end.
constexpr int64_t kCardCandidates = 64;
// Limits the listing before drop_archived runs, so fewer cards than this can remain.
constexpr int64_t kFallbackCards = 80;
constexpr int64_t kSessionCandidates = 80;
// Cards looked at for the snippet, not cards copied: one that fails the coverage test still uses
// up a place.
constexpr std::size_t kSnippetCards = 2;
// Share of the query's idf weight, 0 to 1, that lets a card into the snippet although it failed
// its gate. Such cards are in the list only under show_all.
constexpr double kSnippetCoverage = 0.35;

// Ranking runs on the full-text tables alone (bm25's order, see
// recall/rank.hpp); the rows themselves are read by key for the best ids
// only, until enough of them pass the row filters.
constexpr FtsTable kCardFts{"playbooks_fts",
                            "SELECT bm25_rows(playbooks_fts, ?2) FROM playbooks_fts WHERE playbooks_fts MATCH ?1 LIMIT 1",
                            "SELECT sz FROM playbooks_fts_docsize WHERE id = ?1",
                            "SELECT card_id FROM playbooks_fts WHERE rowid = ?1",
                            "SELECT block FROM playbooks_fts_data WHERE id IN (1, 10) ORDER BY id"};
constexpr FtsTable kSessionFts{"sessions_fts",
                               "SELECT bm25_rows(sessions_fts, ?2) FROM sessions_fts WHERE sessions_fts MATCH ?1 LIMIT 1",
                               "SELECT sz FROM sessions_fts_docsize WHERE id = ?1",
                               "SELECT session_id FROM sessions_fts WHERE rowid = ?1",
                               "SELECT block FROM sessions_fts_data WHERE id IN (1, 10) ORDER BY id"};
// Must move with the column list: live_card reads the status by this position before the row is
// decoded, and a shifted column would be compared without any error.
constexpr int kStatusColumn = 8;  // `status` in `kPlaybookColumns`

// Built once, on the first call, and valid for the life of the process. The columns come from
// kPlaybookColumns because playbook_from_row reads the row by that layout.
const std::string& card_by_id_sql() {
  static const std::string sql = std::string("SELECT ") + db::kPlaybookColumns + " FROM playbooks WHERE card_id = ?1";
  return sql;
}
// What ranking a session candidate needs: its texts, outcome and kind.
constexpr const char* kSessionTextSql =
    "SELECT clean_goal, digest_json, outcome, is_subagent FROM sessions WHERE session_id = ?1";

const std::string& session_by_id_sql() {
  static const std::string sql = std::string("SELECT ") + db::kSessionColumns + " FROM sessions WHERE session_id = ?1";
  return sql;
}

// Walks the ranked ids in order and hands each to `accept` (which returns
// whether it kept the row) until `want` rows are kept or the matches run
// out.
template <class Accept>
StoreResult<void> take_ranked(db::sqlite::Connection& conn, const FtsTable& table,
                              const std::vector<std::string>& phrases, int64_t want, Accept&& accept) {
  // Outside a transaction the ranking would hold a snapshot of its own, and the reads by key would
  // then not be tied to it; Store::recall opens one first.
  QM_ASSIGN_OR_RETURN(auto ranked, RankedRows::open(conn, table, phrases));
  std::unordered_set<std::string> seen;
  int64_t kept = 0;
  // A `want` of zero or less keeps nothing, since the loop body never runs.
  while (kept < want) {
    QM_ASSIGN_OR_RETURN(const auto r, ranked.next());
    if (!r) break;
    QM_ASSIGN_OR_RETURN(auto id, ranked.key(*r));
    // Skips a row that is gone and a key already handed out, so a key counts once, at its best
    // rank. Neither uses up a place in `want`.
    if (!id || !seen.insert(*id).second) continue;
    QM_ASSIGN_OR_RETURN(const bool ok, accept(*id));
    // A refused row only moves the walk on: with `want` 2 and the answers no, yes, no, yes, four
    // ids are read.
    if (ok) ++kept;
  }
  return {};
}

// The row of `sql` (one parameter, the id) read by `read`, or none when the
// id has no row. The lease resets the statement on every path.
template <class Read>
auto row_by_id(db::sqlite::Connection& conn, const std::string& sql, const std::string& id, Read read)
    -> decltype(read(std::declval<const db::sqlite::Statement&>())) {
  QM_ASSIGN_OR_RETURN(auto lease, conn.cached(sql));
  auto& s = *lease;
  QM_TRY(s.bind(1, id));
  QM_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return {};
  // `read` has to copy out what it needs: the lease ends with this return, and text views into the
  // statement die with its reset.
  return read(s);
}

// The live card `id` of one of `collections` (any when empty), or none.
StoreResult<std::optional<ct::PlaybookCard>> live_card(db::sqlite::Connection& conn, const std::string& id,
                                                       const std::vector<std::string>& collections) {
  return row_by_id(conn, card_by_id_sql(), id,
                   [&](const db::sqlite::Statement& s) -> StoreResult<std::optional<ct::PlaybookCard>> {
                     // Checked on the raw column, so a card in one of these states is turned away
                     // before the whole row is decoded. Candidate cards pass here; Store::recall
                     // drops them later unless show_all is set.
                     const std::string_view status = s.column_text(kStatusColumn);
                     if (status == "archived" || status == "withdrawn" || status == "suspended")
                       return std::optional<ct::PlaybookCard>{};
                     QM_ASSIGN_OR_RETURN(auto card, db::playbook_from_row(s));
                     // Tested after decoding because the collection is taken from the finished
                     // card. An empty list means no restriction.
                     if (!collections.empty() &&
                         std::find(collections.begin(), collections.end(), card.collection_id) == collections.end())
                       return std::optional<ct::PlaybookCard>{};
                     return std::optional<ct::PlaybookCard>(std::move(card));
                   });
}

// The session `id` unless it is a sub-agent session; none when missing.
StoreResult<std::optional<ct::SessionRecord>> main_session(db::sqlite::Connection& conn, const std::string& id) {
  return row_by_id(conn, session_by_id_sql(), id,
                   [](const db::sqlite::Statement& s) -> StoreResult<std::optional<ct::SessionRecord>> {
                     QM_ASSIGN_OR_RETURN(auto rec, db::session_from_row(s));
                     if (rec.is_subagent) return std::optional<ct::SessionRecord>{};
                     return std::optional<ct::SessionRecord>(std::move(rec));
                   });
}

// The text a card is matched on. The spaces keep the last word of one field from joining the first
// of the next. dont_use_when must stay out: check_not_when ignores boundary words that the card's
// text also has, so adding it here would leave no word that could veto.
std::string card_text(const ct::PlaybookCard& c) {
  std::string t = c.body.title;
  t.append(" ").append(c.body.when_to_use).append(" ").append(c.body.do_this).append(" ").append(c.body.avoid);
  return t;
}

// The text a session is matched on: the goal and, when there is a digest, its summary, turning
// point and each error with its fix. Without a digest only the goal can match.
std::string session_text(std::string_view clean_goal, const std::optional<ct::SessionDigest>& digest) {
  std::string t(clean_goal);
  if (digest) {
    t.append(" ").append(digest->summary).append(" ").append(digest->key_turning_point);
    for (const auto& e : digest->errors_and_fixes)
      t.append(" ").append(e.error_signal).append(" ").append(e.fix_action);
  }
  return t;
}

// A session candidate before its whole row is needed.
struct SessionText {
  // Kept so that main_session can read the whole row once the session has passed its gate.
  std::string session_id;
  std::string text;
  ct::SessionOutcome outcome;
};

// The texts of session `id` unless it is a sub-agent session; none when
// missing. The digest is read as the whole-row read reads it (a damaged one
// counts as absent).
StoreResult<std::optional<SessionText>> main_session_text(db::sqlite::Connection& conn, const std::string& id) {
  QM_ASSIGN_OR_RETURN(auto lease, conn.cached(kSessionTextSql));
  auto& s = *lease;
  QM_TRY(s.bind(1, id));
  QM_ASSIGN_OR_RETURN(const bool row, s.step());
  // Column positions follow the select list of kSessionTextSql: 0 goal, 1 digest, 2 outcome, 3
  // sub-agent flag. Reordering that list means changing them here.
  if (!row || s.column_int64(3) != 0) return std::optional<SessionText>{};
  std::optional<ct::SessionDigest> digest;
  if (sqlite3_column_type(s.handle(), 1) != SQLITE_NULL) {
    // A digest that can't be read leaves `digest` empty, so the session is still ranked by its
    // goal instead of failing the recall.
    if (auto d = db::read_session_digest(s.column_text(1))) digest = std::move(*d);
  }
  return std::optional<SessionText>(
      SessionText{id, session_text(s.column_text(0), digest), db::outcome_from_text(s.column_text(2))});
}

// `terms` and the words of the card's not-when text.
std::set<std::string> with_not_when(const std::set<std::string>& terms, const ct::PlaybookCard& c) {
  // check_not_when divides by the number of boundary words the card's text lacks, so the card's
  // tokens must show which boundary words it has, even those outside the query. Pairs need no such
  // widening: only pairs the query also holds are counted there, and query.bigram_set covers them.
  const std::string_view text = core_model::unicode::trim(c.body.dont_use_when);
  if (text.empty()) return terms;
  std::set<std::string> out = terms;
  // Uses the same tokenizer call as check_not_when, so both sides see the same words.
  for (auto& t : tok::tokenize_query(text).tokens) out.insert(std::move(t));
  return out;
}

// A record with the tokens of its text. The scoring loops move the record out of shown hits, so a
// candidate must not be read again afterwards.
template <class T>
struct Candidate {
  T record;
  tok::TokenizedText tokens;
};

// Adds one document to the frequencies. Working on sets, it counts a term once per document
// however often it occurs: a text with "cache" five times adds 1. Terms that no document holds
// never enter `df`; build_idf_map takes them as 0.
void count_terms(const tok::TokenizedText& doc, const tok::TokenizedText& query,
                 std::unordered_map<std::string, uint64_t>& df) {
  for (const auto& t : query.token_set) {
    if (doc.token_set.contains(t)) ++df[t];
  }
}

// Milliseconds since `start`, to two decimals. The steady clock keeps a change of the system time
// out of the result.
double elapsed_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return round_half_away(std::chrono::duration<double, std::milli>(d).count(), 2);
}

// Hits with better gates first, then higher scores; stable, so equal hits
// keep their retrieval order.
bool better_card(const PlaybookHit& a, const PlaybookHit& b) {
  if (a.gate.passed != b.gate.passed) return a.gate.passed;
  // Decides only between failed hits, because a veto also clears `passed`.
  if (a.gate.not_when_vetoed != b.gate.not_when_vetoed) return !a.gate.not_when_vetoed;
  // std::strong_order ranks all doubles, NaN included. A plain comparison would make NaN equal to
  // every score and break the ordering that std::stable_sort requires.
  return std::strong_order(a.score, b.score) == std::strong_ordering::greater;
}

// The same order without the veto step, which sessions don't have. Failed sessions are in the list
// only under show_all, and there a passed one scoring 1.2 still comes before a failed one scoring
// 9.
bool better_session(const SessionHit& a, const SessionHit& b) {
  if (a.gate.passed != b.gate.passed) return a.gate.passed;
  return std::strong_order(a.score, b.score) == std::strong_ordering::greater;
}

// The view points into `q`, which must outlive it.
std::optional<std::string_view> dir_of(const RecallQuery& q) {
  return q.project_dir ? std::optional<std::string_view>(*q.project_dir) : std::nullopt;
}

}  // namespace

// The pointers refer to elements of `playbooks`, so they are void once that vector is changed or
// destroyed. In manual_copy mode the result is the cards of the snippet, chosen when the recall
// ran, and project_dir plays no part; in other modes it is the first two eligible hits.
std::vector<const PlaybookHit*> RecallResponse::sent_hits(RecallMode mode,
                                                          std::optional<std::string_view> project_dir) const {
  std::vector<const PlaybookHit*> out;
  for (const auto& h : playbooks) {
    if (mode == RecallMode::manual_copy) {
      if (std::find(copy_card_ids.begin(), copy_card_ids.end(), h.card.card_id) != copy_card_ids.end())
        out.push_back(&h);
    } else if (out.size() < 2 && is_hit_output_eligible(h, project_dir)) {
      out.push_back(&h);
    }
  }
  return out;
}

// Stricter than the snippet's rule: a failed gate rules the hit out whatever its coverage.
bool is_hit_output_eligible(const PlaybookHit& hit, std::optional<std::string_view> project_dir) {
  return is_playbook_output_eligible(hit.card, project_dir) && hit.gate.passed && !hit.gate.not_when_vetoed;
}

// Erasing keeps the order of the cards that stay, which later settles equal scores.
void retain_output_eligible(std::vector<ct::PlaybookCard>& cards, std::optional<std::string_view> project_dir) {
  std::erase_if(cards, [&](const ct::PlaybookCard& c) { return !is_playbook_output_eligible(c, project_dir); });
}

void drop_archived(std::vector<ct::PlaybookCard>& cards) {
  std::erase_if(cards, [](const ct::PlaybookCard& c) { return c.status == ct::CardStatus::archived; });
}

// Lists all errors of the digest as "signal -> fix"; nothing is compared with the query. Empty
// when the session has no digest.
std::vector<std::string> matched_errors(const ct::SessionRecord& session) {
  std::vector<std::string> out;
  if (!session.digest) return out;
  for (const auto& e : session.digest->errors_and_fixes) out.push_back(e.error_signal + " -> " + e.fix_action);
  return out;
}

nlohmann::ordered_json to_json(const PlaybookHit& h) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["card"] = ct::to_json(h.card);
  // Starts as an array so that no evidence is written as [] and not as null.
  auto ev = nlohmann::ordered_json::array();
  for (const auto& e : h.evidence) ev.push_back(ct::to_json(e));
  o["evidence"] = std::move(ev);
  o["score"] = ct::json_number(h.score);
  o["gate"] = to_json(h.gate);
  return o;
}

nlohmann::ordered_json to_json(const SessionHit& h) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["session"] = ct::to_json(h.session);
  o["score"] = ct::json_number(h.score);
  o["gate"] = to_json(h.gate);
  o["matched_errors"] = h.matched_errors;
  return o;
}

// An ordered_json object keeps insertion order, so the order of these assignments is the order of
// the keys in the output.
nlohmann::ordered_json to_json(const RecallResponse& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["query"] = r.query;
  o["elapsed_ms"] = ct::json_number(r.elapsed_ms);
  o["query_terms"] = r.query_terms;
  auto cards = nlohmann::ordered_json::array();
  for (const auto& h : r.playbooks) cards.push_back(to_json(h));
  o["playbooks"] = std::move(cards);
  auto sessions = nlohmann::ordered_json::array();
  for (const auto& h : r.sessions) sessions.push_back(to_json(h));
  o["sessions"] = std::move(sessions);
  o["copy_snippet"] = r.copy_snippet;
  o["copy_snippet_redaction_count"] = r.copy_snippet_redaction_count;
  o["copy_card_ids"] = r.copy_card_ids;
  return o;
}

}  // namespace core_store::recall

namespace core_store {

namespace ct = core_model::types;
namespace tok = core_model::tokenize;
using recall::Candidate;

// With show_all, cards not eligible for output and hits that failed their gate stay in the answer,
// with the gate telling why. Hits that share no word with the query are dropped either way.
StoreResult<recall::RecallResponse> Store::recall(const recall::RecallQuery& q) {
  const auto start = std::chrono::steady_clock::now();
  const auto dir = recall::dir_of(q);
  recall::RecallResponse out;
  out.query = q.query;
  const tok::TokenizedText query = tok::tokenize_query(q.query);
  out.query_terms = query.tokens;
  // A query without tokens is answered before the database is touched, with empty lists.
  if (query.tokens.empty()) {
    out.elapsed_ms = recall::elapsed_since(start);
    return out;
  }
  // The index is searched for a limited number of terms, but the gates below weigh the whole token
  // set.
  const std::vector<std::string> phrases = recall::match_phrases(query.tokens);
  // One read snapshot for the whole recall: its many small reads then share
  // one lock and one look at the log instead of taking them one by one.
  std::optional<db::sqlite::Transaction> snapshot;
  // Inside a caller's transaction its snapshot is used, and ending it is left to the caller.
  if (!conn_.in_transaction()) {
    QM_ASSIGN_OR_RETURN(auto tx, db::sqlite::Transaction::begin(conn_));
    snapshot.emplace(std::move(tx));
  }

  // Cards: ranked by the index, else the collections' best cards.
  std::vector<ct::PlaybookCard> cards;
  if (!phrases.empty()) {
    QM_TRY(recall::take_ranked(conn_, recall::kCardFts, phrases, recall::kCardCandidates,
                               [&](const std::string& id) -> StoreResult<bool> {
                                 QM_ASSIGN_OR_RETURN(auto card, recall::live_card(conn_, id, q.collections));
                                 if (!card) return false;
                                 cards.push_back(std::move(*card));
                                 return true;
                               }));
  }
  // Reached when no live card matched. These cards skipped the index but not the gate, so one
  // without a word of the query still drops out.
  if (cards.empty()) {
    QM_ASSIGN_OR_RETURN(cards, list_playbooks(q.collections, std::nullopt, recall::kFallbackCards));
    recall::drop_archived(cards);
  }
  // Comes after the fallback on purpose of order: ranked cards that are all refused here leave the
  // list empty and don't bring in the fallback.
  if (!q.show_all) recall::retain_output_eligible(cards, dir);

  QM_ASSIGN_OR_RETURN(const int64_t stored_sessions, count_sessions());
  // The clamp comes before the cast, as a negative count would turn into a huge unsigned one. Of
  // the cards, only those gathered above are counted.
  const uint64_t corpus = static_cast<uint64_t>(std::max<int64_t>(stored_sessions, 0)) + cards.size();

  std::unordered_map<std::string, uint64_t> df;
  std::vector<Candidate<ct::PlaybookCard>> card_cands;
  card_cands.reserve(cards.size());
  for (auto& c : cards) {
    // Only the query's words and pairs matter, and the card's own not-when
    // words (the veto weighs those the card itself lacks).
    auto tokens = tok::tokenize_within(recall::card_text(c), recall::with_not_when(query.token_set, c),
                                      query.bigram_set);
    // Looks up the query's terms only, so the boundary words added to the card's vocabulary don't
    // reach `df`.
    recall::count_terms(tokens, query, df);
    card_cands.push_back({std::move(c), std::move(tokens)});
  }

  std::vector<Candidate<recall::SessionText>> session_cands;
  if (!phrases.empty()) {
    QM_TRY(recall::take_ranked(conn_, recall::kSessionFts, phrases, recall::kSessionCandidates,
                               [&](const std::string& id) -> StoreResult<bool> {
                                 QM_ASSIGN_OR_RETURN(auto cand, recall::main_session_text(conn_, id));
                                 if (!cand) return false;
                                 // Tokens are taken before `cand` is moved away. Sub-agent
                                 // sessions have already returned false, so they affect neither
                                 // `df` nor the limit.
                                 auto tokens = tok::tokenize_within(cand->text, query.token_set, query.bigram_set);
                                 recall::count_terms(tokens, query, df);
                                 session_cands.push_back({std::move(*cand), std::move(tokens)});
                                 return true;
                               }));
  }

  // Needs both lists complete. Otherwise a term's frequency could exceed the document count it is
  // set against.
  const double n = recall::effective_document_count(card_cands.size() + session_cands.size(), corpus);
  const recall::IdfMap idf = recall::build_idf_map(query.token_set, df, n);

  for (auto& c : card_cands) {
    const auto status = c.record.status;
    if (status == ct::CardStatus::archived) continue;
    if (!q.show_all && (status == ct::CardStatus::candidate || !recall::is_playbook_output_eligible(c.record, dir)))
      continue;
    auto g = recall::evaluate_gate(query.token_set, query.bigram_set, c.tokens.token_set, c.tokens.bigram_set, idf,
                                   q.thresholds);
    if (g.gate.matched_terms.empty()) continue;
    const auto nw = recall::check_not_when(query.token_set, query.bigram_set, c.tokens.token_set, c.tokens.bigram_set,
                                           c.record.body.dont_use_when, idf);
    g.gate.not_when_matched = nw.matched;
    if (nw.vetoed) {
      // A veto overrides a passed gate. Without show_all the card then leaves at the check below;
      // with it the card is shown with the reason.
      g.gate.passed = false;
      g.gate.not_when_vetoed = true;
      g.gate.fail_reasons.push_back(recall::not_when_veto_reason(nw.matched));
    }
    if (!g.gate.passed && !q.show_all) continue;
    // For example, base 4.0 with a not-when hit that is no veto (0.65), a confirmed card (1.18)
    // and no reuse (1.0) gives 3.068, stored as 3.07.
    const double score = g.base_score * nw.multiplier * recall::status_factor(status) * recall::reuse_factor(c.record);
    // The evidence stays empty here and is read after the list is cut, so dropped hits cost no
    // query.
    out.playbooks.push_back({std::move(c.record), {}, recall::round_half_away(score, 2), std::move(g.gate)});
  }

  for (auto& c : session_cands) {
    auto g = recall::evaluate_gate(query.token_set, query.bigram_set, c.tokens.token_set, c.tokens.bigram_set, idf,
                                   q.thresholds);
    if (g.gate.matched_terms.empty() || (!g.gate.passed && !q.show_all)) continue;
    const double score = g.base_score * recall::outcome_factor(c.record.outcome);
    // The whole row only for the sessions shown (same snapshot, so it is
    // the row whose texts were ranked).
    QM_ASSIGN_OR_RETURN(auto rec, recall::main_session(conn_, c.record.session_id));
    if (!rec) continue;
    // Has to be taken before the next line moves `*rec`; inside the braces the move would come
    // first and leave nothing to read.
    auto errors = recall::matched_errors(*rec);
    out.sessions.push_back({std::move(*rec), recall::round_half_away(score, 2), std::move(g.gate), std::move(errors)});
  }

  // Compares the rounded scores: 3.068 and 3.071 are both 3.07 and keep their retrieval order.
  // Sorting must come before the cut, or the best hits could be lost.
  std::stable_sort(out.playbooks.begin(), out.playbooks.end(), recall::better_card);
  if (out.playbooks.size() > q.playbook_limit) out.playbooks.resize(q.playbook_limit);
  std::stable_sort(out.sessions.begin(), out.sessions.end(), recall::better_session);
  if (out.sessions.size() > q.session_limit) out.sessions.resize(q.session_limit);

  for (auto& h : out.playbooks) {
    QM_ASSIGN_OR_RETURN(h.evidence, get_playbook_evidence(h.card.card_id));
  }

  // The snippet: the first two eligible, unvetoed cards, each when it passed
  // or carries enough of the query's weight.
  std::string joined;
  // Raised before the coverage test. If the first eligible card failed with coverage 0.2 and the
  // second passed, only the second is copied and a third is not considered.
  std::size_t taken = 0;
  for (const auto& h : out.playbooks) {
    if (taken == recall::kSnippetCards) break;
    // Tested again because show_all lets cards through that may not be output.
    if (!recall::is_playbook_output_eligible(h.card, dir) || h.gate.not_when_vetoed) continue;
    ++taken;
    // The coverage was rounded to three decimals, so 0.3496 counts as 0.35 and is enough.
    if (!h.gate.passed && !(h.gate.idf_coverage >= recall::kSnippetCoverage)) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += h.card.body.to_prompt_snippet();
    out.copy_card_ids.push_back(h.card.card_id);
  }
  if (!out.copy_card_ids.empty()) {
    // Redacts header and cards in one call, so the count covers the whole snippet.
    auto red = core_model::redact::redact_text(std::string(recall::SNIPPET_HEADER) + "\n" + joined);
    out.copy_snippet = std::move(red.redacted);
    out.copy_snippet_redaction_count = red.hits.size();
  }
  // Ends only a transaction opened here. The evidence reads above still needed it.
  if (snapshot) QM_TRY(snapshot->commit());
  out.elapsed_ms = recall::elapsed_since(start);
  return out;
}

}  // namespace core_store
