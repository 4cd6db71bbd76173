// Whether a recall could show anything in a folder at all, asked before the
// full-text recall is run. Runs on the caller's connection; one thread at a
// time, like the connection.
#pragma once

#include <optional>
#include <string_view>

#include "core_store/db/store.hpp"

namespace core_store::recall {

// True when some card of the local collection is output eligible for
// `project_dir` (`is_playbook_output_eligible`). Only confirmed and proven
// cards ever are, and only whether one exists matters, so the cards of those
// two statuses are read through their index, unsorted, until one fits.
// Errors are `Sqlite` (including card row mapping).
StoreResult<bool> any_output_eligible_card(Store& store, std::optional<std::string_view> project_dir);

}  // namespace core_store::recall
