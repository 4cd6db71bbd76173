// The user's own answers about a task on the task board: stage, posture,
// energy, and the signature of the board suggestion they acknowledged.
// Stored per task id in `task_settings`; the store only checks that each
// value is one of the known keys (an empty value clears it). The methods are
// declared with `Store`. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core_store::tasks {

// One row of `task_settings`; a task without a row has every text empty and
// `updated_at_ms` 0.
struct TaskSettings {
  std::string task_id;
  std::string stage;
  std::string posture;
  std::string energy;
  std::string ack_sig;
  int64_t updated_at_ms = 0;
  friend bool operator==(const TaskSettings&, const TaskSettings&) = default;
};

// What one call changes: an absent field keeps the stored value, an empty
// one clears it.
struct TaskSettingsUpdate {
  std::optional<std::string> stage = std::nullopt;
  std::optional<std::string> posture = std::nullopt;
  std::optional<std::string> energy = std::nullopt;
  std::optional<std::string> ack_sig = std::nullopt;
};

// Keys in declared order.
nlohmann::ordered_json to_json(const TaskSettings& v);

// The refusal of an unknown stage, posture or energy ("stage 不认识：Done"),
// checked in that order; none when every given value is known or empty.
std::optional<std::string> task_settings_refusal(const TaskSettingsUpdate& update);

}  // namespace core_store::tasks
