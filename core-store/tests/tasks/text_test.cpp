/*
 * Runs three text helpers over tables of input and expected output: one collapses white space and
 * cuts to a number of characters, one takes placeholders out, and one turns a raw message into a
 * short display string. A failing row prints its name or input and the loop goes on, so one run
 * shows each broken row. The display string is the joint result of several steps, among them
 * links, paths, tags, prefixes and the final cut, so a change to one step or to their order can
 * break rows in more than one test.
 */
#include "core_store/tasks/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace core_store::tasks::text;

// The limit counts characters, not bytes. Rows that are about another step pass 100, which is long
// enough to keep the cut out of the result.
struct Case {
  const char* name;
  std::string input;
  std::size_t max;
  std::string want;
};

// The ellipsis takes one place of the limit: "abcdef" cut to 4 keeps three characters plus the
// ellipsis, cut to 1 it is the ellipsis alone, cut to 0 it is empty. Collapsing and trimming come
// first, so "  ab \t cd  " is five characters long and fits a limit of 5.
TEST(ClampChars, CollapsesWhiteSpaceAndCutsByCharacters) {
  // The literal "a\xff" "bcd" is split because a hex escape swallows the hex digits that follow
  // it, and b, c and d are such digits.
  const Case cases[] = {
      {"collapse runs", "a  b\n c", 10, "a b c"},
      {"cut with ellipsis", "abcdef", 4, "abc…"},
      {"limit one", "abcdef", 1, "…"},
      {"limit zero", "abcdef", 0, ""},
      {"limit zero on empty", "", 0, ""},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"limit counted after collapsing", "  ab \t cd  ", 5, "ab cd"},
      {"unicode white space", "a\u3000\u00a0b\u2028c\u0085d", 10, "a b c d"},
      {"chinese by characters", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十", 10,
       "一二三四五六七八九…"},
      {"four-byte characters", "😀😀😀😀", 3, "😀😀…"},
      {"only white space", " \n\t ", 5, ""},
      {"empty", "", 3, ""},
      {"invalid byte is one character", "a\xff" "bcd", 3, "a\xff…"},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_chars(c.input, c.max), c.want) << c.name;
}

// A closed placeholder becomes one space, which is why "at [Image #1] please" ends up with three
// spaces in a row; nothing is collapsed here. An unclosed one drops the rest of the text from its
// bracket on. Case is ignored, but "[Imagine]" shows that the word must end where the keyword
// does.
TEST(StripAttachmentPlaceholders, RemovesClosedPlaceholdersAndCutsAtUnclosedOnes) {
  const std::pair<std::string, std::string> cases[] = {
      {"look at [Image #1] please", "look at   please"},
      {"[Attachment: a.pdf] ok", "  ok"},
      {"see [Image: source: /x/y.png", "see "},
      {"[IMAGE: x] and [image 2]", "  and  "},
      {"[Request interrupted by user]", " "},
      {"[request INTERRUPTED] x", "  x"},
      {"keep [link] and [Imagine] and [", "keep [link] and [Imagine] and ["},
      {"[[Image: x]]", "[ ]"},
      {"", ""},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(strip_attachment_placeholders(input), want) << input;
}

// The label counts as a link only when "(" follows "]" directly. A target ends at white space, so
// a title after it stays in the text together with the closing parenthesis.
TEST(CleanDisplayText, MarkdownLinksBecomeTheirLabel) {
  const Case cases[] = {
      {"link", "see [label](https://x.y/z) now", 100, "see label now"},
      {"image", "![alt](img.png) text", 100, "alt text"},
      {"title after target", "[label](target 'title')", 100, "label 'title')"},
      {"empty target", "[a]() b", 100, "a b"},
      {"not a link", "[a] (b) [c", 100, "[a] (b) [c"},
      {"nested bracket in label", "[a [b](c)", 100, "[a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_display_text(c.input, c.max), c.want) << c.name;
}

// A path with nothing below the user's folder has no component fit to show and becomes "~". A line
// suffix such as ":12" stays, and a closing quote ends the path.
TEST(CleanDisplayText, HomePathsBecomeTheirLastComponent) {
  const Case cases[] = {
      {"macos path with line", "open /Users/ann/code/app/src/main.rs:12 now", 100, "open main.rs:12 now"},
      {"linux path", "cd /home/bob/proj", 100, "cd proj"},
      {"two components", "at /Users/ann", 100, "at ~"},
      {"two components with slash", "at /Users/ann/ ok", 100, "at ~ ok"},
      {"file url", "file:///Users/ann/x/notes.md", 100, "notes.md"},
      {"ends at quote", "\"/home/bob/a/b.txt\" done", 100, "\"b.txt\" done"},
      {"link label then path", "看[文档](http://x) 在 /Users/ann/code/app/docs/README.md 里", 100,
       "看文档 在 README.md 里"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_display_text(c.input, c.max), c.want) << c.name;
}

// A known wrapper goes with its content when it is closed; unclosed, it loses only the opening
// tag. The capitalised wrapper is not known as one, so just its two tags go, as short tags, and
// the "x" stays. Short tags may hold up to 48 bytes and no space, and leave a space behind, so
// "a<br>b" does not run together.
TEST(CleanDisplayText, WrapperBlocksAndShortTagsGo) {
  const Case cases[] = {
      {"reminder block", "<system-reminder>remember the rules</system-reminder>请修复登录", 100,
       "请修复登录"},
      {"unclosed reminder loses only its tag", "<system-reminder note>keep this", 100, "keep this"},
      {"reminder opening without '>'", "<system-reminder keep", 100, "<system-reminder keep"},
      {"several blocks and names", "<command-name>/x</command-name>a<command-args>b</command-args>c", 100,
       "a c"},
      {"case sensitive wrapper", "<System-Reminder>x</System-Reminder>y", 100, "x y"},
      {"instructions block", "<INSTRUCTIONS>\nlong\n</INSTRUCTIONS>\nhello", 100, "hello"},
      {"short tags", "a<br>b</div><user_query>c", 100, "a b c"},
      {"tag with space stays", "a <b c> d", 100, "a <b c> d"},
      {"long tag stays", "<" + std::string(49, 'x') + ">", 100, "<" + std::string(49, 'x') + ">"},
      {"48-byte tag goes", "a<" + std::string(48, 'x') + ">b", 100, "a b"},
      {"comparison stays", "1 < 2 and 3 > 2", 100, "1 < 2 and 3 > 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_display_text(c.input, c.max), c.want) << c.name;
}

// A leading URL goes only if enough text follows: "ok!" is too little, a six-character sentence is
// enough. Different correction prefixes come off one after another, but the same one only once.
// The cut of "abc def" to 5 keeps the space before the ellipsis.
TEST(CleanDisplayText, LeadingUrlsMarkersAndPrefixes) {
  const Case cases[] = {
      {"url alone stays", "https://example.com/a", 100, "https://example.com/a"},
      {"url and short rest stays", "https://example.com/a ok!", 100, "https://example.com/a ok!"},
      {"url before a sentence goes", "https://example.com/a 请看这个问题", 100, "请看这个问题"},
      {"two urls before words", "http://a.b https://c.d fix the build", 100, "fix the build"},
      {"headings", "## 标题 ### 内容", 100, "标题 内容"},
      {"quote list bold", "> - **注意** 事项", 100, "注意 事项"},
      {"backticks and bold", "run `make` **now**", 100, "run make now"},
      {"correction prefix with file", "中途纠偏：别改 `config.toml`，先看日志", 100, "别改 config.toml，先看日志"},
      {"stacked prefixes", "中途纠偏： 用户纠偏：纠偏： 好", 100, "好"},
      {"prefix only once", "纠偏：纠偏：x", 100, "纠偏：x"},
      {"interruption only", "[Request interrupted by user for tool use]", 100, ""},
      {"image placeholder in message", "look [Image #2] here", 100, "look here"},
      {"clamped at the end", "  abc   def  ", 5, "abc …"},
      {"empty", "", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_display_text(c.input, c.max), c.want) << c.name;
}

// The port goes with the private address, and the gap left by a removed text collapses to one
// space.
TEST(CleanDisplayText, RedactedTextsLeaveNoMarkers) {
  const Case cases[] = {
      {"email", "mail ann@example.com now", 100, "mail now"},
      {"session id", "resume 3f2504e0-4f89-11d3-9a0c-0305e82c3301 please", 100, "resume please"},
      {"private address", "curl 192.168.1.20:8080 ok", 100, "curl ok"},
      {"path outside the home", "edit /opt/app/main.rs", 100, "edit /opt/app/main.rs"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_display_text(c.input, c.max), c.want) << c.name;
}

TEST(CleanDisplayText, IsDeterministic) {
  // Mixes a wrapper, a link, a home path, backticks and a heading mark; only the equality of two
  // runs is checked, not the text.
  const std::string raw = "<system-reminder>x</system-reminder> [a](b) /Users/q/w/e/r.md `c` ## d";
  EXPECT_EQ(clean_display_text(raw, 40), clean_display_text(raw, 40));
}

}  // namespace
