// Facts of one session read from its events, for task rows, task reports and
// evidence packets: its turning events, its deliverable and the files it
// touched, and the files its tool calls wrote. The one-session readers are
// `Store` methods (declared with the store); the list readers below give the
// same results for many sessions with one statement per list.
//
// Every reader is bounded: 200 events for turning events, 40 tool calls for
// artifacts, 400 tool calls scanned and 40 payloads read for written files.
// The list readers read a session's newest 2, then 16 assistant texts, and
// only go back further, one session at a time, where those do not settle its
// summary.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_store/db/store.hpp"
#include "core_store/tasks/evidence.hpp"

namespace core_store::tasks {

// One file a session wrote, with the tool call that wrote it (the newest).
struct WrittenFile {
  std::string path;
  std::string event_id;
};

nlohmann::ordered_json to_json(const WrittenFile& v);

// What a session produced: one deliverable line and at most 4 file names.
using DeliverableAndArtifacts = std::pair<std::string, std::vector<std::string>>;

inline constexpr std::string_view kNoDeliverable = "暂无明确最终产出摘要";

// `Store::extract_session_turning_events` of each id, in the order of `ids`.
StoreResult<std::vector<std::vector<EvidenceEventSample>>> turning_events_of(Store& store,
                                                                            std::span<const std::string> ids);

// `Store::session_deliverable_and_artifacts` of each id, in the order of `ids`.
StoreResult<std::vector<DeliverableAndArtifacts>> deliverables_of(Store& store, std::span<const std::string> ids);

// `Store::last_clean_assistant_summary` of each id, in the order of `ids`.
StoreResult<std::vector<std::optional<std::string>>> last_clean_summaries_of(Store& store,
                                                                            std::span<const std::string> ids);

}  // namespace core_store::tasks
