// The subcommands of quillmere-ctl and the frame they share: the settled
// database path, the wiki folder rule, and output collected before it is
// printed (a failing subcommand prints nothing on standard output).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "output.hpp"

namespace quillmere_ctl {

// `--out` when given, else `default_wiki_dir`.
std::filesystem::path resolve_wiki_dir(const std::optional<std::filesystem::path>& out,
                                       const std::filesystem::path& db_path);
// The "wiki" folder beside the database; "/tmp/inkhollow-wiki" when the path
// has no parent at all (empty, or the root); a bare file name gives "wiki".
std::filesystem::path default_wiki_dir(const std::filesystem::path& db_path);

// The `--collections` value split at commas, pieces trimmed, empty ones dropped.
std::vector<std::string> split_collections(std::string_view value);

// The process's standard streams, as the subcommands reach them (tests
// pass their own).
struct Io {
  // Reads standard input to its end or `cap` bytes; `complete` is false after
  // a read error or when the cap cut it off.
  struct Input {
    std::string text;
    bool complete = true;
  };
  std::function<Input(std::size_t cap)> read_stdin;
  // Writes at once (the live hook's reminder line); false when it failed.
  std::function<bool(std::string_view)> write_stdout;
  std::function<void(std::string_view)> write_stderr;
};

// Io over the process's own descriptors 0, 1 and 2.
Io process_io();

// Runs the parsed command line; on success, the text to print on standard
// output. An error is reported by the caller as "Error: " + its rendering.
CtlResult<std::string> run(const Cli& cli, Io& io);

}  // namespace quillmere_ctl
