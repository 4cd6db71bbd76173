#include "desktop_input.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "workshop.hpp"

namespace quillmere_engine::desktop_input {

namespace {

// Wiring point: the live monitor's delivery commands (workshop message
// hand-off to a running session) are recognised here once it exists.
bool try_delivery_command(const std::string&, const std::shared_ptr<AppState>&) { return false; }

void read_loop(std::shared_ptr<AppState> state) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("Workshop: desktop pipe read failed\n", stderr);
      return;
    }
    if (n == 0) break;  // end of input stops the reader silently
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      handle_line(pending.substr(start, nl - start), state);
    pending.erase(0, start);
  }
  // A last line without its line feed still counts.
  if (!pending.empty()) handle_line(pending, state);
}

}  // namespace

void handle_line(const std::string& raw, const std::shared_ptr<AppState>& state) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (try_delivery_command(line, state)) return;
  auto command = workshop::parse_local_command(line);
  if (!command) {
    std::fputs("Workshop: invalid desktop command\n", stderr);
    return;
  }
  spawn_blocking(state->blocking(), [cmd = std::move(*command), live = state->live, db = state->db_path] {
    workshop::accept_completion(cmd, live, db);
    return 0;
  });
}

void start(std::shared_ptr<AppState> state) {
  try {
    std::thread(read_loop, std::move(state)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::exit(1);
  }
}

}  // namespace quillmere_engine::desktop_input
