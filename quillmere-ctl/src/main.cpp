// quillmere-ctl: the command-line tool on the shared database and the
// program the agents' hooks run.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.hpp"
#include "commands.hpp"

int main(int argc, char** argv) {
  // A closed pipe is an error of the write, never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  quillmere_ctl::ParseOutcome parsed = quillmere_ctl::parse_cli(args);
  std::fwrite(parsed.out.data(), 1, parsed.out.size(), stdout);
  std::fwrite(parsed.err.data(), 1, parsed.err.size(), stderr);
  if (!parsed.cli) return parsed.exit_status;

  quillmere_ctl::Io io = quillmere_ctl::process_io();
  auto result = quillmere_ctl::run(*parsed.cli, io);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().debug.c_str());
    return 1;
  }
  if (!result->empty()) io.write_stdout(*result);
  return 0;
}
