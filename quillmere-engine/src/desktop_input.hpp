// The reader of the desktop app's private command pipe (standard input),
// started only with --desktop-input: the one owner of that pipe. One
// operating-system thread reads line by line until the pipe ends or a line
// is not UTF-8; each nudge starts a delivery task on the runtime and each
// accept command runs as its own blocking job, neither awaited. Nothing is
// ever written back.
#pragma once

#include <memory>
#include <string>

#include "app_state.hpp"

namespace quillmere_engine::desktop_input {

// Starts the reader thread (detached). Failing to start it ends the process
// with "failed to spawn thread".
void start(std::shared_ptr<AppState> state);

// Handles one line as the reader does (exposed for the reader's tests).
void handle_line(const std::string& line, const std::shared_ptr<AppState>& state);

}  // namespace quillmere_engine::desktop_input
