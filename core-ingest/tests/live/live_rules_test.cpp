// Small text and file rules shared with the live monitor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core_ingest/live/sources.hpp"
#include "core_ingest/live/text.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest::live;
using ingest_test::TempDir;

// Names are cut at the line's end and trimmed on both sides, so the padded docs/b.md comes back
// bare, and a header with nothing after it, like the Delete File one, adds no entry.
TEST(ApplyPatchFileNames, PrefixesAtLineStartOnly) {
  const std::string lf =
      "*** Begin Patch\n*** Update File: src/a.txt\n*** Add File:   docs/b.md  \n*** Delete File: \n*** End Patch";
  const std::vector<std::string_view> want = {"src/a.txt", "docs/b.md"};
  EXPECT_EQ(apply_patch_file_names(lf), want);
  std::string crlf;
  // The same patch with CRLF line ends: a stray carriage return must not stay on the name, as in
  // "src/a.txt\r".
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(apply_patch_file_names(crlf), want);
  // The header's case has to match, and a leading space is enough to make the line ordinary text.
  EXPECT_TRUE(apply_patch_file_names("*** update file: x").empty());
  EXPECT_TRUE(apply_patch_file_names(" *** Update File: x").empty());
}

TEST(ContentTextsOfType, OnlyTextValuesOfTheWantedType) {
  // The image part has no text, the 5 is no string and "x" is no object; all three are skipped
  // without an error and the order of the rest is kept.
  const auto parts = core_model::types::Json::parse(
      R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":5},"x",{"type":"text","text":"b"}])");
  const std::vector<core_model::types::Json> v(parts.begin(), parts.end());
  EXPECT_EQ(content_texts_of_type(v, "text"), (std::vector<std::string_view>{"a", "b"}));
}

TEST(CachedFileUnchanged, OnlyGrowthOrNothingPasses) {
  TempDir d;
  const auto p = d / "f.jsonl";
  ingest_test::write_file(p, "abc\n");
  ingest_test::set_mtime(p, 1'700'000'000);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The cursor describes the file as it stands now: its inode and device, the 4 bytes of "abc\n",
  // and the time in nanoseconds.
  sources::FileCursor c{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev), 4,
                        1'700'000'000LL * 1'000'000'000LL, 4};
  EXPECT_TRUE(sources::cached_file_unchanged(p, c));
  ingest_test::set_mtime(p, 1'700'000'001);  // same size, touched
  EXPECT_FALSE(sources::cached_file_unchanged(p, c));
  ingest_test::write_file(p, "abcdef\n");  // grew
  EXPECT_TRUE(sources::cached_file_unchanged(p, c));
  ingest_test::write_file(p, "a\n");  // shrank
  EXPECT_FALSE(sources::cached_file_unchanged(p, c));
  // Replaced by a new file of the same size: a new inode.
  ingest_test::write_file(d / "g.jsonl", "abc\n");
  std::filesystem::rename(d / "g.jsonl", p);
  // With the size back at 4 and the time equal to the cursor's, the inode is all that can give the
  // swap away.
  ingest_test::set_mtime(p, 1'700'000'000);
  EXPECT_FALSE(sources::cached_file_unchanged(p, c));
  EXPECT_FALSE(sources::cached_file_unchanged(d / "missing", c));
}

}  // namespace
