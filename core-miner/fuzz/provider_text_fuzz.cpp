// Key hiding and the failure reading of a tool's run. The input is three key
// lines (OPENAI_API_KEY, ANTHROPIC_API_KEY, GEMINI_API_KEY; an empty line
// leaves the variable unset), one byte choosing the binary and the exit
// status, then standard output and standard error split at the first NUL.
#include <sys/wait.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <core_model/unicode.hpp>

#include "core_miner/provider/kinds.hpp"
#include "core_miner/provider/runner.hpp"
#include "fuzz_util.hpp"

namespace {
constexpr std::array<const char*, 3> kKeyVars = {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY"};
constexpr std::array<const char*, 4> kBinaries = {"claude", "/usr/local/bin/codex", "codex-beta", "/x/"};
constexpr std::string_view kPlaceholder = "<REDACTED_SECRET>";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace core_miner::provider;
  std::string_view rest = miner_fuzz::as_text(data, size);
  std::size_t keys = 0;
  for (const char* var : kKeyVars) {
    const std::string key(miner_fuzz::take_line(rest));
    if (key.empty() || key.find('\0') != std::string::npos) {
      ::unsetenv(var);
      continue;
    }
    ::setenv(var, key.c_str(), 1);
    if (core_model::unicode::is_valid_utf8(key) && core_model::unicode::trim(key).size() >= 4) ++keys;
  }
  const unsigned char choice = rest.empty() ? 0 : static_cast<unsigned char>(rest.front());
  if (!rest.empty()) rest.remove_prefix(1);

  // Each hidden piece is at least four bytes long and becomes one placeholder;
  // hiding a hidden text (placeholders and all) ends as well.
  const auto bounded = [](std::string_view in, std::string_view out) {
    return out.size() <= in.size() + (in.size() / 4 + 1) * kPlaceholder.size();
  };
  const std::string hidden = hide_api_keys(std::string(rest));
  miner_fuzz::require(bounded(rest, hidden), "hiding is bounded");
  if (keys == 0) miner_fuzz::require(hidden == rest, "no key, no change");
  miner_fuzz::require(bounded(hidden, hide_api_keys(hidden)), "hiding again is bounded");

  const auto nul = rest.find('\0');
  RunOutcome run;
  run.out = std::string(rest.substr(0, nul));
  run.err = nul == std::string_view::npos ? std::string() : std::string(rest.substr(nul + 1));
  const int code = choice >> 2;
  run.wait_status = (choice & 2) ? (code & 0x7f) : (code << 8);  // killed by a signal, or exited
  const char* binary = kBinaries[choice & 3];
  const auto r = classify_provider_error(binary, run);
  if (run.exited_zero()) {
    miner_fuzz::require(r.has_value(), "exit 0 answers");
    miner_fuzz::require(*r == core_model::unicode::to_valid_utf8(run.out), "the answer is the output");
  } else {
    miner_fuzz::require(!r.has_value(), "a failing run is an error");
    miner_fuzz::require(r.error().kind() == ProviderError::Kind::Cli, "a failing run is a tool error");
    const std::string message = r.error().message();
    miner_fuzz::require(core_model::unicode::is_valid_utf8(message), "the message is text");
    miner_fuzz::require(message.find('\n') == std::string::npos, "the message is one line");
  }
  return 0;
}
