// The reader of the desktop app's private command pipe (standard input),
// started only with --desktop-input: the one owner of that pipe. One
// operating-system thread reads line by line until the pipe ends or a line
// is not UTF-8 (a line over MAX_LINE_BYTES is dropped with a note on
// standard error); each nudge starts a delivery task on the runtime and each
// accept command runs as its own blocking job, neither awaited. Nothing is
// ever written back.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"

namespace quillmere_engine::desktop_input {

// The longest command line read (its line feed not counted); a desktop
// command is a few hundred bytes.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;

// Cuts the pipe's bytes into lines. Each byte is looked at once, however
// the reads split a line. A line longer than the cap is dropped, from its
// first byte to its line feed, and counted once. Not thread-safe.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = MAX_LINE_BYTES) : max_(max_line) {}

  // Takes the next bytes; the lines they complete, in order, without their
  // line feed.
  std::vector<std::string> feed(std::string_view bytes);
  // The last line when the input ended without its line feed (none when
  // there is none or it was dropped).
  std::optional<std::string> finish();
  // Lines dropped for their length so far.
  std::size_t dropped() const { return dropped_; }

 private:
  std::size_t max_;
  std::string pending_;    // the line read so far
  bool skipping_ = false;  // inside a line past the cap
  std::size_t dropped_ = 0;
};

// Starts the reader thread (detached). Failing to start it ends the process
// with "failed to spawn thread".
void start(std::shared_ptr<AppState> state);

// Handles one line as the reader does (exposed for the reader's tests).
void handle_line(const std::string& line, const std::shared_ptr<AppState>& state);

}  // namespace quillmere_engine::desktop_input
