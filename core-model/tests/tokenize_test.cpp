/*
 * Pins how query text becomes tokens, and which sets come out of them. One call to tokenize_query
 * gives a token list, the set of distinct tokens and the set of adjacent pairs; tokenize_within
 * gives just the parts of those two sets that also occur in a caller's filter sets, and
 * tokenize_for_fts gives the list as one string. The later tests lean on the piece rules fixed
 * first: trim, lower-case, drop short pieces, stop words and most numbers, then drop a token equal
 * to the one before it.
 */
#include "core_model/tokenize.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core_model/unicode.hpp"

namespace tok = core_model::tokenize;
using V = std::vector<std::string>;

namespace {

struct Case {
  std::string name;
  std::string in;
  // Compared in order and with repeats, unlike the sets checked further down.
  V tokens;
};

// Words separated by spaces: every segmenter yields the same pieces here, so
// these cases pin the piece rules, not the dictionary.
TEST(TokenizeQuery, PieceRules) {
  // Length is counted in bytes except for CJK: "é" and "--" stay with two bytes each, while "字"
  // goes although it has three. The digit rule looks at the whole piece, so "py3" is not a number.
  const Case cases[] = {
      {"blank", " \t\n ", {}},
      {"punctuation only", "!! ... ， 。", {}},
      {"ends trimmed", "(hello), world!", {"hello", "world"}},
      {"inner characters kept", "v1.2", {"v1.2"}},
      {"one byte dropped, two kept", "a I x é --", {"é", "--"}},
      {"one CJK character dropped", "字 数据", {"数据"}},
      {"digits: only three-digit numbers", "404 500 2024 12 1234567 py3", {"404", "500", "py3"}},
      {"stop words after lower-casing", "The PLEASE 谢谢 fix", {"fix"}},
      {"lower-cased", "HELLO World É", {"hello", "world", "é"}},
      {"neighbouring duplicates", "fix fix crash", {"fix", "crash"}},
      {"duplicates after lower-casing", "Fix fix FIX", {"fix"}},
      {"duplicates apart are kept", "fix crash fix", {"fix", "crash", "fix"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tok::tokenize_query(c.in).tokens, c.tokens) << c.name;
}

TEST(TokenizeQuery, SetsAndBigrams) {
  // The second "fix" is dropped before pairs are formed, so no fix-fix pair appears.
  const auto a = tok::tokenize_query("fix fix crash");
  EXPECT_EQ(a.token_set, (std::set<std::string>{"fix", "crash"}));
  // The literal is split after \x1F because the "c" of "crash" is a hex digit and would otherwise
  // be read as part of the escape.
  EXPECT_EQ(a.bigram_set, (std::set<std::string>{"fix\x1F" "crash"}));

  // Three tokens but two distinct ones; both pairs stay because a pair keeps its order.
  const auto b = tok::tokenize_query("fix crash fix");
  EXPECT_EQ(b.token_set.size(), 2u);
  EXPECT_EQ(b.bigram_set, (std::set<std::string>{"fix\x1F" "crash", "crash\x1F" "fix"}));

  const auto e = tok::tokenize_query("");
  EXPECT_TRUE(e.tokens.empty() && e.token_set.empty() && e.bigram_set.empty());
}

TEST(TokenizeQuery, ChineseSentenceInSearchMode) {
  // Search mode yields the dictionary words inside 数据库 as well; 我们, 需要
  // and 这个 are stop words.
  EXPECT_EQ(tok::tokenize_query("我们需要修复这个数据库连接问题").tokens,
            (V{"修复", "数据", "据库", "数据库", "连接", "问题"}));
}

TEST(TokenizeQuery, EveryTokenFollowsTheRules) {
  const std::string text =
      "Quillmere 的 Recall 功能在 2024 年修复了 FTS5 查询的 bug，返回 404 时请检查 "
      "sessions_fts 表；THE end. 中华人民共和国 数据库连接问题 继续";
  const auto r = tok::tokenize_query(text);
  // Stops here on an empty result: the loop would check nothing, and size() - 1 below would wrap
  // around.
  ASSERT_FALSE(r.tokens.empty());
  for (std::size_t i = 0; i < r.tokens.size(); ++i) {
    const std::string& w = r.tokens[i];
    EXPECT_EQ(core_model::unicode::to_lower(w), w);
    EXPECT_FALSE(tok::is_stop_word(w)) << w;
    EXPECT_GT(w.size(), 1u) << w;
    if (i > 0) {
      EXPECT_NE(r.tokens[i - 1], w);
    }
  }
  EXPECT_TRUE(r.token_set.contains("recall"));
  EXPECT_TRUE(r.token_set.contains("fts5"));
  EXPECT_TRUE(r.token_set.contains("404"));
  // Four digits, so the number rule drops it, while "404" above stays.
  EXPECT_FALSE(r.token_set.contains("2024"));
  EXPECT_FALSE(r.token_set.contains("继续"));
  // n tokens have n - 1 neighbouring pairs, and fewer entries remain when a pair repeats.
  EXPECT_LE(r.bigram_set.size(), r.tokens.size() - 1);
}

// The cut-down sets are exactly the full sets intersected with the filters,
// repeated neighbours and pairs across dropped words included.
TEST(TokenizeWithin, FullSetsIntersected) {
  const char* texts[] = {"sqlite lock lock timeout, the lock retry sqlite",
                         "数据库 迁移 超时 索引 查询 很慢，数据库 迁移",
                         "fix the upload worker retry queue alpha12 webhook 404 a b"};
  // From the first text the pairs sqlite-lock and lock-retry survive this filter; timeout-lock,
  // formed across the dropped "the", is in the full set but not in the filter.
  const tok::TokenizedText filter = tok::tokenize_query("sqlite lock retry 数据库 迁移 查询 upload worker 404 timeout");
  for (const char* text : texts) {
    const auto full = tok::tokenize_query(text);
    const auto cut = tok::tokenize_within(text, filter.token_set, filter.bigram_set);
    std::set<std::string> terms, pairs;
    for (const auto& w : full.token_set)
      if (filter.token_set.contains(w)) terms.insert(w);
    for (const auto& p : full.bigram_set)
      if (filter.bigram_set.contains(p)) pairs.insert(p);
    EXPECT_EQ(cut.token_set, terms) << text;
    EXPECT_EQ(cut.bigram_set, pairs) << text;
    // The token list stays empty here, so callers can use only the two sets.
    EXPECT_TRUE(cut.tokens.empty());
    // Keeps the comparison from passing on two empty sets.
    EXPECT_FALSE(terms.empty()) << text;
  }
  EXPECT_TRUE(tok::tokenize_within("sqlite lock", {}, {}).token_set.empty());
}

TEST(TokenizeForFts, JoinedWithSingleSpaces) {
  // "the" and "please" are stop words and leave no extra space behind.
  EXPECT_EQ(tok::tokenize_for_fts("Fix  the CRASH,  please"), "fix crash");
  EXPECT_EQ(tok::tokenize_for_fts("the and 我们 !!"), "");
  EXPECT_EQ(tok::tokenize_for_fts(""), "");
  // Both sides of a search agree on case.
  EXPECT_EQ(tok::tokenize_for_fts("SQLite Index"), tok::tokenize_for_fts("sqlite index"));
}

TEST(StopWords, TheFixedSet) {
  const char* words[] = {"the", "null", "https", "我们", "为什么", "一下吧", "继续"};
  for (const char* w : words) EXPECT_TRUE(tok::is_stop_word(w)) << w;
  EXPECT_FALSE(tok::is_stop_word("The"));  // callers pass lower-case words
  EXPECT_FALSE(tok::is_stop_word("fix"));
}

TEST(TokenizeQuery, InvalidUtf8) {
  // Invalid bytes are not word characters: trimmed at the ends of a piece,
  // kept inside one; they never crash the segmenter.
  EXPECT_EQ(tok::tokenize_query("\xFF" "hello\xFE").tokens, V{"hello"});
  // An overlong pair and a cut-off character: both pieces are trimmed down to nothing.
  EXPECT_EQ(tok::tokenize_query("\xC0\x80 \xE4\xB8").tokens, V{});
  for (const auto& w : tok::tokenize_query("ab\xFF" "cd 中文\xE4\xB8测试").tokens) EXPECT_FALSE(w.empty());
}

TEST(TokenizeQuery, HugeText) {
  std::string text;
  while (text.size() < 2u * 1024 * 1024) text += "修复数据库连接 crash 404 \xFF 的 ";
  // 的 falls to the one-character rule and \xFF is trimmed away, so seven distinct tokens remain
  // however often the phrase repeats. A word cut apart anywhere in the two megabytes would show up
  // as an extra entry.
  const auto r = tok::tokenize_query(text);
  EXPECT_EQ(r.token_set, (std::set<std::string>{"修复", "数据", "据库", "数据库", "连接", "crash",
                                                "404"}) );
  const std::string fts = tok::tokenize_for_fts(text);
  EXPECT_TRUE(fts.starts_with("修复 "));
  EXPECT_FALSE(fts.ends_with(" "));
}

}  // namespace
