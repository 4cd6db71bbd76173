// ingest_corpus_gen: writes a synthetic agent-log home folder for the ingest
// benchmark, e.g. `ingest_corpus_gen --size-mb 1024 --files 10000 --seed 1 --out DIR`.
#include <cstdio>

#include <CLI/CLI.hpp>

#include "corpus.hpp"

// Turns command-line options into a `CorpusOptions`, runs the generator once and prints either its
// totals on stdout or its one-line reason on stderr, with exit status 1 for the failure.
int main(int argc, char** argv) {
  ingest_corpus::CorpusOptions opt;
  std::string out;
  CLI::App app{"Synthetic agent-log home folder for the ingest benchmark"};
  // The upper bound 1 << 20 is 1,048,576 MiB, which is 1 TiB.
  app.add_option("--size-mb", opt.size_mb, "target total size in MiB")->check(CLI::Range(1, 1 << 20));
  app.add_option("--files", opt.files, "session sources to write")->check(CLI::Range(1, 10'000'000));
  app.add_option("--seed", opt.seed, "seed of every random choice");
  app.add_option("--threads", opt.threads, "writer threads (0: one per hardware thread)");
  app.add_option("--out", out, "home folder to create (must be empty or missing)")->required();
  // On a bad option, or for `--help`, the macro returns from `main` here, so generation starts
  // only with options that passed the range checks.
  CLI11_PARSE(app, argc, argv);
  opt.out = out;
  auto r = ingest_corpus::generate_corpus(opt);
  if (!r) {
    std::fprintf(stderr, "ingest_corpus_gen: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("sources %llu, sub-agent files %llu, opencode sessions %llu, cursor composers %llu, %.1f MiB\n",
              static_cast<unsigned long long>(r->sources), static_cast<unsigned long long>(r->subagent_files),
              static_cast<unsigned long long>(r->opencode_sessions),
              static_cast<unsigned long long>(r->cursor_composers), static_cast<double>(r->bytes) / (1024.0 * 1024.0));
  return 0;
}
