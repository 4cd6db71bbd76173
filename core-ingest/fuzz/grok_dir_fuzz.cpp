// libFuzzer target: a Grok session folder through its parser and the session
// triage. The input up to its first NUL byte is signals.json, the rest
// chat_history.jsonl.
#include <string_view>

#include "core_ingest/parsers/grok.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto rules = core_model::signals::AutoPromptRules::defaults();
  const std::string_view all = ingest_fuzz::as_text(data, size);
  const std::size_t cut = all.find('\0');
  const std::string_view signals = all.substr(0, cut);
  const std::string_view chat = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  ingest_fuzz::write_input("grok/s-fuzz/signals.json", signals);
  ingest_fuzz::write_input("grok/s-fuzz/chat_history.jsonl", chat);
  ingest_fuzz::check(core_ingest::parsers::grok::parse_grok_session_dir_with_rules(
      ingest_fuzz::work_dir() / "grok/s-fuzz", 0, rules));
  return 0;
}
