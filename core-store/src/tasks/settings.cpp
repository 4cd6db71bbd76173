/*
 * Validates, stores and lists per-task settings. An update carries optional fields: an absent one
 * leaves the stored value alone, while a present but empty one clears it. The write path checks
 * the update against a table of accepted words before touching the database, upserts one row, then
 * reads the table back to return the merged result.
 */
#include "core_store/tasks/settings.hpp"

#include <array>

#include <sqlite3.h>

#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/store.hpp"

namespace core_store::tasks {

namespace {

struct Field {
  std::string_view name;
  // A pointer to member, so one loop can check the fields without a branch for each.
  std::optional<std::string> TaskSettingsUpdate::*member;
  std::array<std::string_view, 4> values;  // unused slots are empty
};

constexpr std::array<Field, 3> kFields{{
    {"stage", &TaskSettingsUpdate::stage, {"starting", "halfway", "finishing", "done"}},
    {"posture", &TaskSettingsUpdate::posture, {"exploring", "building", "polishing", "stuck"}},
    {"energy", &TaskSettingsUpdate::energy, {"main", "side", "fridge", ""}},
}};

}  // namespace

nlohmann::ordered_json to_json(const TaskSettings& v) {
  return {{"task_id", v.task_id}, {"stage", v.stage},     {"posture", v.posture},
          {"energy", v.energy},   {"ack_sig", v.ack_sig}, {"updated_at_ms", v.updated_at_ms}};
}

// Returns the message for the first bad field in table order, or nullopt when the update is
// acceptable. Matching is exact, so "done" passes for stage and "Done" is refused. ack_sig is not
// in the table and goes through unchecked.
std::optional<std::string> task_settings_refusal(const TaskSettingsUpdate& update) {
  for (const auto& f : kFields) {
    const auto& value = update.*f.member;
    // Absent means keep and empty means clear, so neither is looked up.
    if (!value || value->empty()) continue;
    bool known = false;
    for (std::string_view v : f.values) known = known || (!v.empty() && v == *value);
    if (!known) return std::string(f.name) + " 不认识：" + *value;
  }
  return std::nullopt;
}

}  // namespace core_store::tasks

namespace core_store {

namespace {
// Blank is Unicode White_Space only, the store's rule everywhere.
bool blank(std::string_view s) { return core_model::unicode::trim(s).empty(); }
}  // namespace

StoreResult<tasks::TaskSettings> Store::set_task_settings(std::string_view task_id,
                                                          const tasks::TaskSettingsUpdate& update) {
  if (auto refusal = tasks::task_settings_refusal(update)) return std::unexpected(StoreError::invalid(*refusal));
  if (blank(task_id)) return std::unexpected(StoreError::invalid("缺少 task_id"));
  // One statement: ?2..?5 are NULL when absent, so the update keeps the row's value.
  QM_ASSIGN_OR_RETURN(auto st, conn_.cached(
                                   "INSERT INTO task_settings (task_id, stage, posture, energy, ack_sig, updated_at_ms) "
                                   "VALUES (?1, coalesce(?2, ''), coalesce(?3, ''), coalesce(?4, ''), coalesce(?5, ''), ?6) "
                                   "ON CONFLICT(task_id) DO UPDATE SET stage = coalesce(?2, stage), "
                                   "posture = coalesce(?3, posture), energy = coalesce(?4, energy), "
                                   "ack_sig = coalesce(?5, ack_sig), updated_at_ms = ?6"));
  // The arguments follow ?1 to ?6 in order. With only stage set to "done", a new row gets empty
  // strings elsewhere, while an existing row keeps its other values.
  QM_TRY(st->run(task_id, update.stage, update.posture, update.energy, update.ack_sig, core_model::types::now_ms()));
  // The update may hold only some of the fields, so the full row has to be read back.
  QM_ASSIGN_OR_RETURN(auto all, list_task_settings());
  for (auto& s : all) {
    if (s.task_id == task_id) return std::move(s);
  }
  return tasks::TaskSettings{};
}

StoreResult<std::vector<tasks::TaskSettings>> Store::list_task_settings() {
  QM_ASSIGN_OR_RETURN(auto st, conn_.cached(
                                   "SELECT task_id, stage, posture, energy, ack_sig, updated_at_ms FROM task_settings"));
  std::vector<tasks::TaskSettings> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(const bool row, st->step());
    if (!row) break;
    // The initializer order must match the SELECT's column order. Text is copied because SQLite
    // may reuse column memory on the next step.
    out.push_back({std::string(st->column_text(0)), std::string(st->column_text(1)), std::string(st->column_text(2)),
                   std::string(st->column_text(3)), std::string(st->column_text(4)), st->column_int64(5)});
  }
  return out;
}

}  // namespace core_store
