// The agent runs of this process as a whole, for a program that is ending:
// every child started through `spawn_and_collect` and every scratch folder
// (`TempWorkDir`) alive, so that an interrupt (SIGINT, SIGTERM, SIGHUP)
// leaves nothing of them behind. A child also never outlives this process
// killed outright: each runs under a watcher that ends its process group
// when this process is gone (see process.hpp).
//
// Process-wide and thread-safe. Once `end_all_runs` began, no child starts
// (the run is Abandoned) and no scratch folder is made.
#pragma once

#include <string>

namespace core_miner::provider {

// Stops every running child as an abandoned run is stopped (SIGTERM to its
// group, then SIGKILL after the grace), waits a bounded time for the runs to
// end, then removes every scratch folder still alive. Blocks; any thread.
void end_all_runs();

// True once `end_all_runs` began.
bool runs_ending();

// For a program without a signal loop of its own: blocks SIGINT, SIGTERM and
// SIGHUP in the calling thread (call it before any other thread is made, so
// that every thread inherits it) and starts a thread that, at the first of
// them, ends all runs and then ends the process by that same signal.
void end_runs_on_signals();

// When the runs are ending because the process is, waits for that end (the
// process dies meanwhile); returns at once otherwise. For the thread that
// would otherwise report the abandoned run and exit first.
void await_end_if_ending();

namespace runs {

// Book-keeping for spawn_and_collect: false (and nothing counted) once the
// runs are ending; every true is matched by one `child_done`.
bool child_starting();
void child_done();

// Book-keeping for TempWorkDir: `make_folder` makes the folder of a mkdtemp
// template (0700) and records it; 0, or the error number (ECANCELED once the
// runs are ending). `remove_folder` removes a folder with its contents and
// forgets it. Both hold the registry's lock, so a folder is never half made
// or half removed when `end_all_runs` looks.
int make_folder(std::string& path_template);
void remove_folder(const std::string& path);

}  // namespace runs

}  // namespace core_miner::provider
