/*
 * Turns segmenter pieces into normalised search words and collects them as a list, a set and
 * adjacent pairs. Both tokenizers send their pieces through word_into(), which keeps the words of
 * a query comparable with those of a searched text. tokenize_query() keeps every resulting word
 * and pair, while tokenize_within() records just the ones it is asked about. A dropped piece does
 * not break adjacency, so the words on either side of it form a pair.
 */
#include "core_model/tokenize.hpp"

#include <unordered_set>

#include "core_model/segment.hpp"
#include "core_model/unicode.hpp"

namespace core_model::tokenize {
namespace {

// word_into() looks words up after lower-casing them, so a Latin entry with capitals would never
// match there.
constexpr std::string_view kStopWords[] = {
    "the", "and", "for", "with", "that", "this", "from", "have", "will", "into", "your", "are",
    "was", "were", "been", "not", "but", "can", "all", "any", "one", "out", "use", "using",
    "used", "when", "then", "also", "just", "only", "more", "some", "what", "how", "why",
    "please", "help", "make", "need", "want", "check", "look", "file", "code", "trace",
    "traces", "agent", "https", "http", "www", "com", "true", "false", "null",
    "我们", "你们", "他们", "这个", "那个", "一个", "一下", "一些", "已经", "可以", "需要",
    "应该", "进行", "通过", "使用", "时候", "因为", "所以", "如果", "但是", "还是", "或者",
    "没有", "不是", "就是", "然后", "现在", "这里", "那里", "什么", "怎么", "为什么", "帮我",
    "请你", "一下吧", "好吧", "谢谢", "目前", "直接", "继续",
};

const std::unordered_set<std::string_view>& stop_words() {
  // The views point at string literals, which live as long as the program, so the set needs no
  // copies.
  static const std::unordered_set<std::string_view> set(std::begin(kStopWords),
                                                        std::end(kStopWords));
  return set;
}

// Characters a search word may begin or end with.
bool is_word_edge(const unicode::Decoded& d) {
  return d.valid && (unicode::is_alphanumeric(d.cp) || d.cp == '-' || d.cp == '_' ||
                     unicode::is_cjk(d.cp));
}

// `piece` without the non-word characters at its ends; inner ones stay.
std::string_view trim_non_word(std::string_view piece) {
  // `first` is set once and `end` moves past each further edge character, so it finishes behind
  // the last one. "(a.b)" gives 1 and 4, hence "a.b".
  std::size_t first = std::string_view::npos, end = 0;
  for (std::size_t i = 0; i < piece.size();) {
    const unicode::Decoded d = unicode::decode(piece, i);
    if (is_word_edge(d)) {
      if (first == std::string_view::npos) first = i;
      end = i + d.len;
    }
    i += d.len;
  }
  return first == std::string_view::npos ? std::string_view() : piece.substr(first, end - first);
}

bool has_cjk(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unicode::Decoded d = unicode::decode(s, i);
    if (d.valid && unicode::is_cjk(d.cp)) return true;
    i += d.len;
  }
  return false;
}

// True for an empty string as well; word_into() calls it only with a non-empty word.
bool all_ascii_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool is_ascii_word_edge(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// The search word of one segmenter piece into `word` ("" when the piece is
// dropped). ASCII pieces, the common case, take a path without decoding.
void word_into(std::string_view piece, std::string& word) {
  if (is_ascii(piece)) {
    // Trims from both ends and leaves the middle alone: "1.5%" becomes "1.5", whose inner dot also
    // keeps it from counting as a bare number.
    std::size_t a = 0, b = piece.size();
    while (a < b && !is_ascii_word_edge(piece[a])) ++a;
    while (b > a && !is_ascii_word_edge(piece[b - 1])) --b;
    word.assign(piece.substr(a, b - a));
    for (char& c : word) c = unicode::ascii_lower(c);
    if (word.size() <= 1) {
      word.clear();
      return;
    }
  } else {
    word = unicode::to_lower(trim_non_word(piece));
    if (word.empty()) return;
    // Words with CJK need two characters. Others are measured in bytes, so a lone ASCII letter
    // goes while a lone "é", two bytes long, stays.
    if (has_cjk(word) ? unicode::char_count(word) < 2 : word.size() == 1) {
      word.clear();
      return;
    }
  }
  // Bare numbers are noise except three-digit ones (status codes).
  if (stop_words().contains(word) || (all_ascii_digits(word) && word.size() != 3)) word.clear();
}

}  // namespace

bool is_stop_word(std::string_view word) { return stop_words().contains(word); }

TokenizedText tokenize_query(std::string_view text) {
  TokenizedText out;
  std::string word;
  for (std::string_view piece : segment::cut_for_search(text)) {
    word_into(piece, word);
    // Only a direct repeat is skipped: "red red blue red" gives red, blue, red.
    if (word.empty() || (!out.tokens.empty() && out.tokens.back() == word)) continue;
    out.tokens.push_back(word);
  }
  for (std::size_t i = 0; i < out.tokens.size(); ++i) {
    out.token_set.insert(out.tokens[i]);
    // The separator must be the one tokenize_within() uses, since its pairs are compared with
    // these as whole strings.
    if (i > 0) out.bigram_set.insert(out.tokens[i - 1] + '\x1F' + out.tokens[i]);
  }
  return out;
}

// Leaves `tokens` empty and fills only the two sets, with members of `terms` and `bigrams`.
TokenizedText tokenize_within(std::string_view text, const std::set<std::string>& terms,
                              const std::set<std::string>& bigrams) {
  TokenizedText out;
  std::string prev, word, pair;
  bool have_prev = false;
  for (std::string_view piece : segment::cut_for_search(text)) {
    word_into(piece, word);
    if (word.empty() || (have_prev && prev == word)) continue;
    if (terms.contains(word)) out.token_set.insert(word);
    if (have_prev && !bigrams.empty()) {
      pair.assign(prev).append(1, '\x1F').append(word);
      if (bigrams.contains(pair)) out.bigram_set.insert(pair);
    }
    // Runs for words outside `terms` too, so that pairs are formed from real neighbours. Swapping
    // reuses both buffers, and word_into() overwrites what ends up in `word`.
    prev.swap(word);
    have_prev = true;
  }
  return out;
}

std::string tokenize_for_fts(std::string_view text) {
  std::string out;
  for (const std::string& t : tokenize_query(text).tokens) {
    if (!out.empty()) out.push_back(' ');
    out.append(t);
  }
  return out;
}

}  // namespace core_model::tokenize
