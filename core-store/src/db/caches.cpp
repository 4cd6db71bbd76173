// The task review cache and the message labels.
#include "core_store/db/caches.hpp"

#include "core_model/types.hpp"
#include "core_model/try.hpp"
#include "core_store/db/store.hpp"
#include "db/rows.hpp"

namespace core_store {

// Keeps one cached review per task and reads back the labels attached to messages. Saving a review
// overwrites the row for its task, and a lookup may pass the hash of its current input so that a
// review made from other input counts as absent. The label loader reads its whole table into a map
// in one pass.
StoreResult<std::optional<db::TaskReviewCacheEntry>> Store::get_task_review_cache(
    std::string_view task_id, std::optional<std::string_view> input_hash) {
  QM_ASSIGN_OR_RETURN(auto st, conn_.cached("SELECT task_id, input_hash, provider, review_json, updated_at_ms FROM "
                                            "task_review_cache WHERE task_id = ?1"));
  QM_TRY(st->bind_all(task_id));
  QM_ASSIGN_OR_RETURN(auto row, st->step());
  if (!row) return std::optional<db::TaskReviewCacheEntry>{};
  db::rows::Reader r(*st, "task_review_cache");
  db::TaskReviewCacheEntry e;
  r.text(0, e.task_id);
  r.text(1, e.input_hash);
  r.text(2, e.provider);
  r.text(3, e.review_json);
  r.i64(4, e.updated_at_ms);
  // The statement is shared through the connection's cache, so it is reset once the fields are
  // read and before the error check, which lets both outcomes leave it ready for reuse.
  st->reset();
  if (r.error()) return std::unexpected(*r.error());
  // A stale review looks the same as a missing one: stored hash "a" with requested hash "b" gives
  // an empty optional, not an error. Without a requested hash the row is returned whatever its
  // input was.
  if (input_hash && *input_hash != e.input_hash) return std::optional<db::TaskReviewCacheEntry>{};
  return std::optional<db::TaskReviewCacheEntry>(std::move(e));
}

StoreResult<void> Store::save_task_review_cache(std::string_view task_id, std::string_view input_hash,
                                                std::string_view provider, std::string_view review_json) {
  // The upsert relies on task_id being unique. A second save replaces the hash, provider, review
  // and time together, so no earlier review survives.
  QM_ASSIGN_OR_RETURN(
      auto st,
      conn_.cached(
          "INSERT INTO task_review_cache(task_id, input_hash, provider, review_json, updated_at_ms) "
          "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(task_id) DO UPDATE SET input_hash = excluded.input_hash, "
          "provider = excluded.provider, review_json = excluded.review_json, updated_at_ms = excluded.updated_at_ms"));
  QM_TRY(st->run(task_id, input_hash, provider, review_json, core_model::types::now_ms()));
  return {};
}

StoreResult<db::MessageLabelMap> Store::load_all_message_labels() {
  QM_ASSIGN_OR_RETURN(auto st, conn_.prepare("SELECT event_id, label, source FROM message_labels"));
  db::MessageLabelMap out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    db::rows::Reader r(st, "message_labels");
    std::string id, label, source;
    r.text(0, id);
    r.text(1, label);
    r.text(2, source);
    // One unreadable row fails the whole load; the caller gets the error, not a partial map.
    if (r.error()) return std::unexpected(*r.error());
    // If an event_id came up twice, the row read later would win.
    out.insert_or_assign(std::move(id), std::make_pair(std::move(label), std::move(source)));
  }
  return out;
}

}  // namespace core_store
