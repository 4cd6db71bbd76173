/*
 * Tokenizes arbitrary bytes as a query and aborts when the token list or its two sets break their
 * rules.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core_model/tokenize.hpp"
#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = core_model::tokenize::tokenize_query(text);
  for (std::size_t i = 0; i < r.tokens.size(); ++i) {
    qm_fuzz::require(!r.tokens[i].empty(), "no empty token");
    qm_fuzz::require(!core_model::tokenize::is_stop_word(r.tokens[i]), "no stop word");
    // Only neighbours are compared, so a token may return later: x y x passes.
    qm_fuzz::require(i == 0 || r.tokens[i] != r.tokens[i - 1], "no neighbouring duplicate");
  }
  qm_fuzz::require(r.token_set.size() <= r.tokens.size(), "set within tokens");
  // Three tokens allow two bigrams; adding 1 on the left avoids unsigned wrap-around, and no
  // tokens pass outright.
  qm_fuzz::require(r.bigram_set.size() + 1 <= r.tokens.size() || r.tokens.empty(),
                   "one bigram per neighbouring pair at most");
  return 0;
}
