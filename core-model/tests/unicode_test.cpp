#include "core_model/unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace unicode = core_model::unicode;

namespace {

struct DecodeCase {
  std::string bytes;
  char32_t cp;
  std::size_t len;
  bool valid;
};

TEST(UnicodeDecode, WellFormedAndInvalidUnits) {
  const DecodeCase cases[] = {
      {"A", U'A', 1, true},
      {"\xC3\xA9", U'é', 2, true},
      {"\xE4\xB8\xAD", U'中', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      {"\x80", 0xFFFD, 1, false},              // lone continuation byte
      {"\xC0\x80", 0xFFFD, 1, false},          // overlong NUL
      {"\xC1\xBF", 0xFFFD, 1, false},          // overlong
      {"\xE0\x80\x80", 0xFFFD, 1, false},      // overlong three-byte
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate U+D800
      {"\xF0\x80\x80\x80", 0xFFFD, 1, false},  // overlong four-byte
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
      {"\xE4\xB8", 0xFFFD, 1, false},  // truncated at the end
      {"\xE4" "A", 0xFFFD, 1, false},  // lead byte without continuation
  };
  for (const auto& c : cases) {
    const unicode::Decoded d = unicode::decode(c.bytes, 0);
    EXPECT_EQ(d.cp, c.cp) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.len, c.len) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.valid, c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(UnicodeDecode, AppendUtf8RoundTrips) {
  for (char32_t cp : {U'\0', U'A', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    unicode::append_utf8(s, cp);
    const unicode::Decoded d = unicode::decode(s, 0);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.cp, cp);
    EXPECT_EQ(d.len, s.size());
  }
}

TEST(UnicodeValidity, InvalidBytesCountAndAreReplacedOneEach) {
  EXPECT_TRUE(unicode::is_valid_utf8(""));
  EXPECT_TRUE(unicode::is_valid_utf8("a中\xF0\x9F\x98\x80"));
  EXPECT_FALSE(unicode::is_valid_utf8("a\xE4\xB8"));
  EXPECT_EQ(unicode::to_valid_utf8("a\xE4\xB8z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(unicode::to_valid_utf8("中"), "中");
  // Valid runs around the bad bytes come through whole, at either end too.
  EXPECT_EQ(unicode::to_valid_utf8("\xFF/home/user/projects/中文/x.jsonl\xC3"),
            "\xEF\xBF\xBD/home/user/projects/中文/x.jsonl\xEF\xBF\xBD");
  EXPECT_EQ(unicode::to_valid_utf8("0123456789\xED\xA0\x80" "abcdefgh"),
            "0123456789\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "abcdefgh");
  EXPECT_EQ(unicode::char_count(""), 0u);
  EXPECT_EQ(unicode::char_count("a中\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(unicode::char_count("\xE4\xB8\xFF"), 3u);
}

struct PropertyCase {
  char32_t cp;
  bool white, alpha, numeric, cjk;
};

TEST(UnicodeProperties, WhiteSpaceAlphabeticNumericCjk) {
  const PropertyCase cases[] = {
      {U' ', true, false, false, false},
      {U'\t', true, false, false, false},
      {U'\u0085', true, false, false, false},   // next line
      {U'\u00A0', true, false, false, false},   // no-break space
      {U'\u3000', true, false, false, false},   // ideographic space
      {U'\u200B', false, false, false, false},  // zero width space is not White_Space
      {U'a', false, true, false, false},
      {U'é', false, true, false, false},
      {U'\u0345', false, true, false, false},  // combining ypogegrammeni is Alphabetic
      {U'中', false, true, false, true},
      {U'_', false, false, false, false},
      {U'7', false, false, true, false},
      {U'\u0663', false, false, true, false},  // Arabic-Indic three (Nd)
      {U'\u216B', false, true, true, false},   // Roman numeral twelve (Nl, Alphabetic)
      {U'\u00BD', false, false, true, false},  // one half (No)
      {U'\u3007', false, true, true, false},   // ideographic zero (Nl), outside the CJK ranges
      {U'\u33FF', false, false, false, false},
      {U'\u3400', false, true, false, true},
      {U'\u4DBF', false, true, false, true},
      {U'\u9FFF', false, true, false, true},
      {U'\uF900', false, true, false, true},
      {U'\uFAFF', false, false, false, true},  // unassigned, but inside the range
      {U'\uFB00', false, true, false, false},
      {U'\U00020000', false, true, false, false},  // extension B is not in the ranges
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.cp));
    EXPECT_EQ(unicode::is_white_space(c.cp), c.white);
    EXPECT_EQ(unicode::is_alphabetic(c.cp), c.alpha);
    EXPECT_EQ(unicode::is_numeric(c.cp), c.numeric);
    EXPECT_EQ(unicode::is_alphanumeric(c.cp), c.alpha || c.numeric);
    EXPECT_EQ(unicode::is_cjk(c.cp), c.cjk);
  }
}

struct LowerCase {
  std::string in, out;
};

TEST(UnicodeToLower, FullMappingsFinalSigmaAndInvalidBytes) {
  const LowerCase cases[] = {
      {"", ""},
      {"Hello WORLD 123", "hello world 123"},
      {"ÀÉÎ中文", "àéî中文"},
      {"\u0130", "i\u0307"},          // İ: unconditional special casing, two code points
      {"\u212A", "k"},                // Kelvin sign
      {"\u1E9E", "\u00DF"},           // capital sharp s
      {"\u00DF", "\u00DF"},           // already lower; no upper-to-lower change
      {"\u2160", "\u2170"},           // Roman numeral one
      {"\U00010400", "\U00010428"},   // Deseret, four bytes
      {"ΟΔΟΣ", "οδος"},               // word-final sigma
      {"ΟΔΟΣ ΟΔΟΣ", "οδος οδος"},
      {"Σ", "σ"},                     // nothing cased before it
      {"ΑΣΑ", "ασα"},                 // cased letter after it
      {"ΑΣ.", "ας."},
      {"Α'Σ", "α'ς"},                 // case-ignorable skipped before
      {"ΑΣ'Α", "ασ'α"},               // and after
      {"ΑΣ1", "ας1"},                 // a digit is not cased
      {"A\xFF" "B", "a\xFF" "b"},     // invalid byte copied through
      {"\xE4\xB8" "X", "\xE4\xB8" "x"},
      {"Α\xFFΣ", "α\xFFσ"},           // an invalid byte is not a cased letter
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::to_lower(c.in), c.out) << c.in;
}

TEST(UnicodeTrim, UnicodeWhiteSpaceOnlyAndInvalidBytesKept) {
  EXPECT_EQ(unicode::trim(""), "");
  EXPECT_EQ(unicode::trim(" \t\n"), "");
  EXPECT_EQ(unicode::trim("\u3000\u00A0 x y \u2029"), "x y");
  EXPECT_EQ(unicode::trim_start("  x "), "x ");
  EXPECT_EQ(unicode::trim_end("  x \u3000"), "  x");
  EXPECT_EQ(unicode::trim("\u200Bx\u200B"), "\u200Bx\u200B");
  // An invalid byte is not white space, even where it looks like the tail of one.
  EXPECT_EQ(unicode::trim(" \xFF "), "\xFF");
  EXPECT_EQ(unicode::trim_end("x \x80\x80"), "x \x80\x80");
  EXPECT_EQ(unicode::trim_end("x\xE3\x80"), "x\xE3\x80");  // truncated U+3000
}

TEST(UnicodeSplit, PiecesBetweenWhiteSpaceRuns) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(unicode::split_white_space(""), V{});
  EXPECT_EQ(unicode::split_white_space(" \u3000 "), V{});
  EXPECT_EQ(unicode::split_white_space(" a \t\u3000b\n中文 "), (V{"a", "b", "中文"}));
  EXPECT_EQ(unicode::split_white_space("a\xFF b"), (V{"a\xFF", "b"}));
  EXPECT_EQ(unicode::collapse_white_space("  a \t\u3000b\n\nc  "), "a b c");
  EXPECT_EQ(unicode::collapse_white_space("\xFF \xFE"), "\xFF \xFE");
}

}  // namespace

TEST(CollapseWhiteSpace, PrefixEqualsThePrefixOfTheWholeCollapse) {
  const std::string inputs[] = {"", "   ", "a  b\n\tc", "  lead and trail  ", "数据\u3000库  测试",
                                "x\xff  y", std::string(300, ' ') + "z"};
  for (const auto& in : inputs) {
    const std::string whole = core_model::unicode::collapse_white_space(in);
    for (std::size_t n : {0u, 1u, 2u, 3u, 5u, 100u}) {
      std::string expected;
      std::size_t units = 0;
      for (std::size_t i = 0; i < whole.size() && units < n; ++units) {
        const auto d = core_model::unicode::decode(whole, i);
        expected.append(whole, i, d.len);
        i += d.len;
      }
      EXPECT_EQ(core_model::unicode::collapse_white_space(in, n), expected) << in << " / " << n;
    }
  }
}

TEST(AsciiLower, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(core_model::unicode::ascii_lower(std::string_view("MiXeD-Case ÄÖ 中文")), "mixed-case ÄÖ 中文");
  EXPECT_EQ(core_model::unicode::ascii_lower('Q'), 'q');
  EXPECT_EQ(core_model::unicode::ascii_lower('['), '[');
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  using core_model::unicode::debug_quoted;
  EXPECT_EQ(debug_quoted(""), "\"\"");
  EXPECT_EQ(debug_quoted("找不到事件 \"x\""), "\"找不到事件 \\\"x\\\"\"");
  EXPECT_EQ(debug_quoted(std::string("a\\b\n\t\r\0", 7)), "\"a\\\\b\\n\\t\\r\\0\"");
  EXPECT_EQ(debug_quoted("\x01\x1f\x7f"), "\"\\u{1}\\u{1f}\\u{7f}\"");
}


// The searches agree with a plain search of the ASCII-folded text, wherever
// the match starts (first byte, last possible start, overlapping starts) and
// whatever the case of the text's letters.
TEST(LowerForAscii, SearchesMatchAPlainSearchOfTheFoldedText) {
  using core_model::unicode::ascii_lower;
  using core_model::unicode::LowerForAscii;
  const std::vector<std::string_view> pieces = {"a", "A", "b", "B", "aa", "Ab", "-", "错", "误", " "};
  const std::vector<std::string_view> needles = {"a", "ab", "aab", "ba", "b-", "错误", "-a", "abab", "a b"};
  uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const unsigned len = next() % 12;
    for (unsigned k = 0; k < len; ++k) text += pieces[next() % pieces.size()];
    const std::string folded = ascii_lower(std::string_view(text));
    LowerForAscii view(text);
    std::vector<std::string_view> some;
    for (auto n : needles) {
      const bool want = folded.find(n) != std::string::npos;
      EXPECT_EQ(view.contains(n), want) << text << " / " << n;
      if (next() % 3 == 0) some.push_back(n);
    }
    const bool any = std::any_of(some.begin(), some.end(),
                                 [&](std::string_view n) { return folded.find(n) != std::string::npos; });
    EXPECT_EQ(view.contains_any(some), any) << text;
  }
  EXPECT_TRUE(LowerForAscii("x").contains(""));
  EXPECT_FALSE(LowerForAscii("").contains("a"));
}
