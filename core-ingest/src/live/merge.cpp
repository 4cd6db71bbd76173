/*
 * Folds one new observation into the map that holds one entry per session key. Observations with
 * an unusable time or an engine scratch folder are dropped first, and an unknown key is simply
 * inserted. Otherwise the later status wins, and the winner takes over what it lacks from the
 * entry it replaces.
 */
#include "core_ingest/live/merge.hpp"

#include <algorithm>

#include "core_model/saturating.hpp"
#include "core_model/scratch.hpp"

namespace core_ingest::live {

using core_model::sat_add;
using core_model::sat_sub;

void merge_observation(int64_t now_ms, ObservationMap& map, Observation obs) {
  const int64_t t = obs.status_at_ms;
  if (t <= 0 || t > sat_add(now_ms, FUTURE_SLACK_MS)) return;
  // An observation older than the window still counts while its process is alive.
  if (t < sat_sub(now_ms, LIVE_WINDOW_MS) && !obs.process_alive) return;
  // AI calls of this system (the engine's, the command-line tool's) run
  // agents in scratch folders of ours.
  if (obs.directory && core_model::scratch::is_engine_scratch(*obs.directory)) return;

  auto it = map.find(obs.key);
  if (it == map.end()) {
    std::string key = obs.key;
    map.emplace(std::move(key), std::move(obs));
    return;
  }
  Observation& e = it->second;
  if (obs.status == ObservationStatus::working && e.status == ObservationStatus::working) {
    const bool alive = obs.process_alive || e.process_alive;
    obs.process_alive = e.process_alive = alive;
  }
  // One Codex session seen under two homes: no home can be trusted for it.
  if (obs.agent_id == "codex") {
    obs.codex_home.reset();
    e.codex_home.reset();
  }
  const bool e_finished = e.status == ObservationStatus::attention || e.status == ObservationStatus::done;
  // An idle report does not replace a finished one, even when it is newer. On equal times the
  // incoming observation wins, because only a strictly smaller t stops here.
  if (t < e.status_at_ms || (obs.status == ObservationStatus::idle && e_finished)) {
    e.turn_started_ms = std::max(e.turn_started_ms, obs.turn_started_ms);
    return;
  }
  obs.turn_started_ms = std::max(obs.turn_started_ms, e.turn_started_ms);
  if (!obs.todo) obs.todo = std::move(e.todo);
  // Counters never go down: with step_count 12 in the entry and 1 in a single hook event, 12
  // stays.
  obs.log_size_mb = std::max(obs.log_size_mb, e.log_size_mb);
  obs.step_count = std::max(obs.step_count, e.step_count);
  obs.turn_count = std::max(obs.turn_count, e.turn_count);
  if (obs.recent_actions.empty()) obs.recent_actions = std::move(e.recent_actions);
  if (obs.edited_files.empty()) obs.edited_files = std::move(e.edited_files);
  if (obs.title.empty()) obs.title = std::move(e.title);
  if (!obs.surface) obs.surface = std::move(e.surface);
  // With an unchanged status the entry's text, tool and phase are kept over the incoming ones.
  if (obs.status == e.status) {
    obs.status_text = std::move(e.status_text);
    obs.current_tool = std::move(e.current_tool);
    obs.phase = std::move(e.phase);
  }
  e = std::move(obs);
}

}  // namespace core_ingest::live
