// Search words of mixed Chinese and English text: the same cutting on both
// sides of every full-text search (stored `tokens` columns and recall query
// terms). Pure apart from the shared, read-only segmenter; any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace core_model::tokenize {

struct TokenizedText {
  std::vector<std::string> tokens;  // text order, neighbouring duplicates removed
  std::set<std::string> token_set;
  std::set<std::string> bigram_set;  // "a\x1Fb" for each neighbouring pair
};

// Search words of `text`; never fails, blank text gives three empty parts.
TokenizedText tokenize_query(std::string_view text);

// The sets of `tokenize_query(text)` cut down to the words in `terms` and
// the pairs in `bigrams`, without building the rest; `tokens` stays empty.
TokenizedText tokenize_within(std::string_view text, const std::set<std::string>& terms,
                              const std::set<std::string>& bigrams);

// The tokens of `tokenize_query` joined with single spaces ("" when none).
std::string tokenize_for_fts(std::string_view text);

// True when the lower-case `word` is one of the fixed stop words that never
// become search words.
bool is_stop_word(std::string_view word);

}  // namespace core_model::tokenize
