/*
 * Turns lines from standard input into background work. start launches read_loop on its own
 * thread, where a LineSplitter cuts the bytes into lines, take_line checks their encoding, and
 * handle_line tries each as a nudge first and as a local command second. The splitter belongs to
 * that one loop and so needs no lock.
 */
#include "desktop_input.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core_model/types.hpp"
#include "core_model/unicode.hpp"
#include "live/delivery/task.hpp"
#include "workshop.hpp"

namespace quillmere_engine::desktop_input {

namespace {

// A nudge line starts one delivery task on the runtime; true when the line
// was a nudge (delivered or refused for its request id).
bool try_delivery_command(const std::string& line, const std::shared_ptr<AppState>& state) {
  auto nudge = live::delivery::parse_nudge(line);
  if (!nudge) return false;
  if (!core_model::types::canonical_uuid(nudge->request_id)) {
    std::fputs("Workshop: invalid request ID\n", stderr);
    // Still counts as handled; otherwise handle_line would go on to report the same line as an
    // invalid command.
    return true;
  }
  // Without live state or a runtime the nudge is consumed and nothing is started.
  if (!state->live || !state->runtime) return true;
  boost::asio::co_spawn(state->runtime->io(),
                        live::delivery::deliver_nudge(std::move(*nudge), state->db_path, state->live,
                                                      state->blocking()),
                        boost::asio::detached);
  return true;
}

// A line that is not UTF-8 is a failed read: the reader stops.
bool take_line(const std::string& line, const std::shared_ptr<AppState>& state) {
  if (!core_model::unicode::is_valid_utf8(line)) {
    std::fputs("Workshop: desktop pipe read failed\n", stderr);
    return false;
  }
  handle_line(line, state);
  return true;
}

void read_loop(std::shared_ptr<AppState> state) {
  LineSplitter lines;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("Workshop: desktop pipe read failed\n", stderr);
      return;
    }
    if (n == 0) break;  // end of input stops the reader silently
    // Compared before and after the feed, so several lines dropped within one read give a single
    // note.
    const std::size_t dropped = lines.dropped();
    const auto complete = lines.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    if (lines.dropped() != dropped)
      std::fprintf(stderr, "Workshop: desktop command longer than %zu bytes, dropped\n", MAX_LINE_BYTES);
    for (const std::string& line : complete)
      if (!take_line(line, state)) return;
  }
  // A last line without its line feed still counts.
  if (auto last = lines.finish()) take_line(*last, state);
}

}  // namespace

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!skipping_) {
      // pending_ never grows past max_, so the subtraction cannot wrap. With a cap of 10 and 7
      // bytes pending, 3 more fit and 4 start the skipping.
      if (piece.size() > max_ - pending_.size()) {
        skipping_ = true;
        ++dropped_;
        // Swapping with an empty string gives the buffer back, where clear() could keep its
        // capacity.
        std::string().swap(pending_);
      } else {
        pending_.append(piece);
      }
    }
    // No line feed left: the unfinished line, or the skipping, carries over to the next call.
    if (nl == std::string_view::npos) return out;
    if (!skipping_) out.push_back(std::move(pending_));
    pending_.clear();
    skipping_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

std::optional<std::string> LineSplitter::finish() {
  std::optional<std::string> out;
  // After "a\nb" this gives "b"; after "a\n" nothing is left to give.
  if (!skipping_ && !pending_.empty()) out = std::move(pending_);
  pending_.clear();
  skipping_ = false;
  return out;
}

void handle_line(const std::string& raw, const std::shared_ptr<AppState>& state) {
  std::string line = raw;
  // Lets lines ending in CR LF work too; just one carriage return is removed.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (try_delivery_command(line, state)) return;
  auto command = workshop::parse_local_command(line);
  if (!command) {
    std::fputs("Workshop: invalid desktop command\n", stderr);
    return;
  }
  // The job holds its own copies of what it uses, since it may run after this function has
  // returned.
  spawn_blocking(state->blocking(), [cmd = std::move(*command), live = state->live, db = state->db_path] {
    workshop::accept_completion(cmd, live, db);
    return 0;
  });
}

void start(std::shared_ptr<AppState> state) {
  try {
    // The thread owns a share of the state, which keeps it alive for as long as the reader runs.
    std::thread(read_loop, std::move(state)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::exit(1);
  }
}

}  // namespace quillmere_engine::desktop_input
