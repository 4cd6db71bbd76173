/*
 * Runs a named command-line tool and reduces its outcome to its output or a status word,
 * recognises a queue receipt for one thread, and builds a control socket path, the three functions
 * sharing no state.
 */
#include "core_miner/provider/delivery.hpp"

#include <sys/wait.h>

#include <iostream>

#include <core_model/unicode.hpp>

#include "core_miner/provider/call.hpp"
#include "core_miner/provider/paths.hpp"
#include "core_miner/provider/process.hpp"

namespace core_miner::provider::delivery {
namespace unicode = core_model::unicode;

std::string run_cli(std::string_view name, const std::optional<std::string>& codex_home,
                    const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  const auto found = paths::find_binary(name, paths::search_path());
  // No process has been started yet, so a missing binary or a path that is not UTF-8 counts as
  // unavailable.
  if (!found || !unicode::is_valid_utf8(*found)) return "unavailable";
  auto cmd = paths::command(*found);
  if (codex_home) cmd.env.emplace_back("CODEX_HOME", *codex_home);
  const auto r = timed_command_output(*found, args, cmd.env, "/", limit);
  // Running out of time does not tell whether the command took effect, hence unknown and not
  // unavailable.
  if (std::holds_alternative<Elapsed>(r)) return "unknown";
  if (std::holds_alternative<CommandIoError>(r)) return "unavailable";
  const auto& out = std::get<CommandOutput>(r);
  if (WIFEXITED(out.wait_status) && WEXITSTATUS(out.wait_status) == 0)
    return unicode::is_valid_utf8(out.out) ? out.out : std::string("unknown");
  std::cerr << "Workshop: " << name << " exited with " << exit_status_text(out.wait_status) << "\n";
  return "unknown";
}

bool queue_receipt(std::string_view output, std::string_view thread_id) {
  constexpr std::string_view kPrefix = "Queued message ";
  constexpr std::string_view kFor = " for thread ";
  std::size_t start = 0;
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = unicode::trim(output.substr(start, end - start));
    if (line.starts_with(kPrefix)) {
      const std::string_view rest = line.substr(kPrefix.size());
      const auto at = rest.find(kFor);
      // With thread_id t7, "Queued message m1 for thread t7." leaves "m1 for thread t7.", at is 2,
      // and the thread loses its full stop before an exact comparison. An at of 0 means an empty
      // message id, so the line is passed over.
      if (at != std::string_view::npos && at != 0) {
        std::string_view thread = rest.substr(at + kFor.size());
        while (!thread.empty() && thread.back() == '.') thread.remove_suffix(1);
        if (thread == thread_id) return true;
      }
    }
    if (end == output.size()) break;
    start = end + 1;
  }
  return false;
}

std::string control_socket(std::string_view codex_home) {
  std::string path(codex_home);
  // An empty home gets no slash, which keeps the result relative instead of rooted at /.
  if (!path.empty() && path.back() != '/') path += '/';
  return path + "app-server-control/app-server-control.sock";
}

}  // namespace core_miner::provider::delivery
