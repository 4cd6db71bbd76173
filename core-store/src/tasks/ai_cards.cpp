/*
 * Reads and replaces the stored task cards while keeping card ids stable across a replacement. A
 * save lists the old cards, gives each new card the id of the old card whose surviving sessions it
 * mostly holds, and then rewrites the table inside one transaction. The single-card and meta reads
 * both go through the full listing, so they share its order and its handling of the stored lists.
 */
#include "core_store/tasks/ai_cards.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include <sqlite3.h>

#include <fmt/format.h>

#include "core_model/json.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/store.hpp"
#include "db/rows.hpp"

namespace core_store::tasks::store {

// Returns one id per new card, in the order of `new_cards`. Old and new cards are paired greedily
// by shared sessions; a new card left without a partner keeps its own id, with a suffix if that id
// is taken.
std::vector<std::string> carry_forward_card_ids(std::span<const AiTaskCardRecord> old_cards,
                                                std::span<const AiTaskCardRecord> new_cards) {
  std::unordered_set<std::string> in_new;
  for (const auto& c : new_cards) in_new.insert(c.session_ids.begin(), c.session_ids.end());

  struct Candidate {
    std::size_t overlap, n, o;
  };
  std::vector<Candidate> candidates;
  for (std::size_t o = 0; o < old_cards.size(); ++o) {
    // Holds the old card's sessions that still appear in some new card. Sessions that vanished
    // altogether are left out, so they do not count against a match.
    std::unordered_set<std::string> kept;
    for (const auto& id : old_cards[o].session_ids) {
      if (in_new.count(id)) kept.insert(id);
    }
    if (kept.empty()) continue;
    for (std::size_t n = 0; n < new_cards.size(); ++n) {
      std::size_t overlap = 0;
      for (const auto& id : new_cards[n].session_ids) overlap += kept.count(id);
      // The new card needs a strict majority of the surviving sessions: with 4 kept, an overlap of
      // 2 fails (4 > 4) and 3 passes (6 > 4).
      if (2 * overlap > kept.size()) candidates.push_back({overlap, n, o});
    }
  }
  // The overlaps are swapped between the two tuples, which puts the largest overlap first; ties go
  // to the lower new index, then the lower old index. No two candidates compare equal, so the
  // result is deterministic.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tuple(b.overlap, a.n, a.o) < std::tuple(a.overlap, b.n, b.o);
  });

  std::vector<std::optional<std::string>> assigned(new_cards.size());
  std::vector<bool> used(old_cards.size(), false);
  for (const auto& c : candidates) {
    // Keeps the pairing one to one: a card on either side that was matched by a stronger candidate
    // is passed over.
    if (assigned[c.n] || used[c.o]) continue;
    assigned[c.n] = old_cards[c.o].card_id;
    used[c.o] = true;
  }
  // Carried ids are collected before fresh ones are handed out, so an unmatched card cannot take
  // an id that a later card carries forward.
  std::unordered_set<std::string> taken;
  for (const auto& a : assigned) {
    if (a) taken.insert(*a);
  }
  std::vector<std::string> out;
  out.reserve(new_cards.size());
  for (std::size_t n = 0; n < new_cards.size(); ++n) {
    if (assigned[n]) {
      out.push_back(*assigned[n]);
      continue;
    }
    std::string id = new_cards[n].card_id;
    // If `a` is taken the card tries `a-2`, then `a-3`, and so on. The chosen id joins `taken`, so
    // later unmatched cards avoid it too.
    for (int k = 2; taken.count(id); ++k) id = fmt::format("{}-{}", new_cards[n].card_id, k);
    taken.insert(id);
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace core_store::tasks::store

namespace core_store {

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A stored list of strings, as `db::rows::string_list_or_empty` reads it. The
// lists the cards store are plain (no escapes): those are read here without
// building a document; any other text goes to the strict reader.
std::vector<std::string> card_string_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const auto skip = [&] {
    while (i < text.size() && json_space(text[i])) ++i;
  };
  // Starts again from the whole text, so whatever the quick path has put in `out` is dropped.
  const auto strict = [&] { return db::rows::string_list_or_empty(text); };
  skip();
  if (i == text.size() || text[i] != '[') return strict();
  ++i;
  skip();
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    for (;;) {
      if (i == text.size() || text[i] != '"') return strict();
      const std::size_t begin = ++i;
      while (i < text.size() && text[i] != '"') {
        const auto b = static_cast<unsigned char>(text[i]);
        // A backslash would need unescaping, and JSON does not allow raw control characters inside
        // a string, so neither can be copied as it stands.
        if (b == '\\' || b < 0x20) return strict();
        ++i;
      }
      if (i == text.size()) return strict();
      const std::string_view item = text.substr(begin, i - begin);
      if (!core_model::unicode::is_valid_utf8(item)) return strict();
      out.emplace_back(item);
      ++i;
      skip();
      if (i < text.size() && text[i] == ',') {
        ++i;
        skip();
        // The top of the loop now demands a quote, so a trailing comma as in `["a",]` ends up with
        // the strict reader.
        continue;
      }
      if (i < text.size() && text[i] == ']') {
        ++i;
        break;
      }
      return strict();
    }
  }
  skip();
  if (i != text.size()) return strict();
  return out;
}

}  // namespace

StoreResult<std::vector<tasks::AiTaskCardRecord>> Store::list_ai_task_card_records() {
  QM_ASSIGN_OR_RETURN(auto st, conn_.prepare("SELECT card_id, title, summary, role_id, status, source_folders_json, "
                                             "session_ids_json, latest_deliverable, provider, window_days, "
                                             "sort_order, updated_at_ms FROM ai_task_cards "
                                             "ORDER BY sort_order ASC, updated_at_ms DESC"));
  std::vector<tasks::AiTaskCardRecord> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    tasks::AiTaskCardRecord c;
    c.card_id = db::rows::text_or_empty(st, 0);
    c.title = db::rows::text_or_empty(st, 1);
    c.summary = db::rows::text_or_empty(st, 2);
    c.role_id = db::rows::text_or_empty(st, 3);
    c.status = db::rows::text_or_empty(st, 4);
    c.source_folders = card_string_list(db::rows::text_or_empty(st, 5));
    c.session_ids = card_string_list(db::rows::text_or_empty(st, 6));
    c.latest_deliverable = db::rows::text_or_empty(st, 7);
    c.provider = db::rows::text_or_empty(st, 8);
    c.window_days = st.column_int64(9);
    c.sort_order = st.column_int64(10);
    c.updated_at_ms = st.column_int64(11);
    out.push_back(std::move(c));
  }
  return out;
}

// Scans the full listing; an unknown id gives an empty optional, not an error.
StoreResult<std::optional<tasks::AiTaskCardRecord>> Store::get_ai_task_card(std::string_view card_id) {
  QM_ASSIGN_OR_RETURN(auto cards, list_ai_task_card_records());
  for (auto& c : cards) {
    if (c.card_id == card_id) return std::optional<tasks::AiTaskCardRecord>(std::move(c));
  }
  return std::optional<tasks::AiTaskCardRecord>();
}

// The timestamp is the newest of all cards, while the provider is that of the first card in
// listing order. Without cards the defaults of the result stay.
StoreResult<tasks::AiTaskCardsMeta> Store::ai_task_cards_meta() {
  QM_ASSIGN_OR_RETURN(const auto cards, list_ai_task_card_records());
  tasks::AiTaskCardsMeta m;
  m.count = cards.size();
  for (const auto& c : cards) m.updated_at_ms = std::max(m.updated_at_ms, c.updated_at_ms);
  if (!cards.empty()) m.provider = cards.front().provider;
  return m;
}

// Replaces the whole table with `cards` and writes the final ids back into them. The stored sort
// order is the position in the vector; the `sort_order` held by a card is neither used nor
// updated.
StoreResult<void> Store::save_ai_task_cards(std::vector<tasks::AiTaskCardRecord>& cards) {
  QM_ASSIGN_OR_RETURN(const auto old_cards, list_ai_task_card_records());
  const auto ids = tasks::store::carry_forward_card_ids(old_cards, cards);
  std::vector<std::pair<std::string, std::string>> lists;
  lists.reserve(cards.size());
  // The lists are serialised before an id or a row changes, so a JSON failure returns with both
  // the caller's cards and the table untouched.
  for (const auto& c : cards) {
    try {
      lists.emplace_back(core_model::json::dump_compact(nlohmann::ordered_json(c.source_folders)),
                         core_model::json::dump_compact(nlohmann::ordered_json(c.session_ids)));
    } catch (const std::exception& e) {
      return std::unexpected(StoreError::json(e.what()));
    }
  }
  for (std::size_t i = 0; i < cards.size(); ++i) cards[i].card_id = ids[i];
  // The write lock is taken at the start, and the delete and the inserts share one transaction, so
  // other connections see the old set or the new one but not an empty table.
  QM_ASSIGN_OR_RETURN(auto tx, db::sqlite::Transaction::begin(conn_, "BEGIN IMMEDIATE"));
  QM_TRY(conn_.exec("DELETE FROM ai_task_cards"));
  QM_ASSIGN_OR_RETURN(auto ins, conn_.prepare("INSERT INTO ai_task_cards (card_id, title, summary, role_id, status, "
                                              "source_folders_json, session_ids_json, latest_deliverable, provider, "
                                              "window_days, sort_order, updated_at_ms) "
                                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const auto& c = cards[i];
    QM_TRY(ins.run(c.card_id, c.title, c.summary, c.role_id, c.status, lists[i].first, lists[i].second,
                   c.latest_deliverable, c.provider, c.window_days, static_cast<int64_t>(i), c.updated_at_ms));
  }
  QM_TRY(tx.commit());
  return {};
}

}  // namespace core_store
