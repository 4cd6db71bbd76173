// Time stamps, message texts, cursors and the JSON-lines reading loop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core_ingest/parsers/mod.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest::parsers;
using core_model::types::Json;
using ingest_test::TempDir;

// Turns a literal into a JSON value and passes its address. ts(nullptr) therefore tests a JSON
// null, while the direct call with nullptr at the end of the next test stands for a missing field.
int64_t ts(const Json& v) { return parse_timestamp_ms(&v); }

TEST(ParseTimestampMs, TextAndNumbers) {
  EXPECT_EQ(ts("2025-01-31T12:00:00.123Z"), 1738324800123);
  EXPECT_EQ(ts("2025-01-31T20:00:00+08:00"), ts("2025-01-31T12:00:00Z"));
  // Digits beyond the milliseconds are dropped. The zone is 90 minutes behind UTC, so 90 * 60 *
  // 1000 = 5'400'000 ms are added.
  EXPECT_EQ(ts("2025-01-31T12:00:00.123456789-01:30"), 1738324800123 + 5'400'000);
  // This text lacks the T, the seconds and the zone; the next two are an impossible day and a
  // missing zone. All of them give 0, which stands for no time.
  EXPECT_EQ(ts("2025-01-31 12:00"), 0);
  EXPECT_EQ(ts("2025-02-30T12:00:00Z"), 0);
  EXPECT_EQ(ts("2025-01-31T12:00:00"), 0);
  EXPECT_EQ(ts(1738324800), 1738324800000);
  EXPECT_EQ(ts(1738324800123), 1738324800123);
  // The border between seconds and milliseconds: 9'999'999'999 is still multiplied by 1000, while
  // 10'000'000'000 is taken as milliseconds already.
  EXPECT_EQ(ts(9999999999), 9999999999000);
  EXPECT_EQ(ts(10000000000), 10000000000);
  // The fraction is cut before the multiplication, so .9 adds nothing, not 900 ms.
  EXPECT_EQ(ts(1738324800.9), 1738324800000);
  EXPECT_EQ(ts(-5), -5000);
  // A value above the signed range is held at the largest int64_t and does not wrap to a negative
  // time.
  EXPECT_EQ(ts(std::numeric_limits<uint64_t>::max()), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ts(nullptr), 0);
  EXPECT_EQ(ts(true), 0);
  EXPECT_EQ(ts(Json::array()), 0);
  EXPECT_EQ(parse_timestamp_ms(nullptr), 0);
}

TEST(ContentToText, StringsArraysAndParts) {
  EXPECT_EQ(content_to_text("plain"), "plain");
  EXPECT_EQ(content_to_text(Json::parse(R"(["a", {"text":"b"}, {"content":"c"}, 3])")), "a b c");
  // Inside an array a part whose text is not a string falls back to its content. The bare object
  // on the next line has the same fields but gives nothing: there a text field of the wrong type
  // hides the content.
  EXPECT_EQ(content_to_text(Json::parse(R"([{"text":5,"content":"x"}])")), "x");
  EXPECT_EQ(content_to_text(Json::parse(R"({"text":5,"content":"x"})")), "");
  EXPECT_EQ(content_to_text(Json::parse(R"({"content":"x"})")), "x");
  // An empty string still takes its place in the join, which leaves two spaces. The number 3 in
  // the array above is skipped and leaves none.
  EXPECT_EQ(content_to_text(Json::parse(R"(["a","","b"])")), "a  b");
  EXPECT_EQ(content_to_text(nullptr), "");
}

// One call of the handler. The offset and length count raw bytes with the line's terminator, while
// the text comes without it.
struct Line {
  uint64_t offset, length;
  std::string text;
  bool operator==(const Line&) const = default;
};

std::vector<Line> read_all(const std::filesystem::path& p, uint64_t start, uint64_t* end = nullptr) {
  std::vector<Line> out;
  auto r = read_jsonl_from(p, start, [&](uint64_t o, uint64_t l, std::string_view t) {
    // The text is copied because a string_view owns nothing and these lines are used after the
    // read has ended.
    out.push_back({o, l, std::string(t)});
  });
  EXPECT_TRUE(r.has_value());
  if (end && r) *end = *r;
  return out;
}

TEST(ReadJsonlFrom, OffsetsLengthsAndTerminators) {
  TempDir d;
  // Bytes 0 to 2 are the first line with its \r\n, bytes 3 and 4 an empty line that is not
  // reported, and byte 5 a last line without a newline. The empty line still counts towards the
  // offsets, so the end is 6.
  ingest_test::write_file(d / "a.jsonl", "a\r\n\r\nb");
  uint64_t end = 0;
  EXPECT_EQ(read_all(d / "a.jsonl", 0, &end), (std::vector<Line>{{0, 3, "a"}, {5, 1, "b"}}));
  EXPECT_EQ(end, 6u);
  EXPECT_EQ(read_all(d / "a.jsonl", 5, &end), (std::vector<Line>{{5, 1, "b"}}));
  ingest_test::write_file(d / "empty.jsonl", "");
  EXPECT_TRUE(read_all(d / "empty.jsonl", 0, &end).empty());
  EXPECT_EQ(end, 0u);
}

TEST(ReadJsonlFrom, DamagedBytesReachTheHandlerAsReplacementCharacters) {
  TempDir d;
  ingest_test::write_file(d / "bad.jsonl", "{\"a\":1}\n\"\xff\xfe\"\n{\"b\":2}\n");
  const auto lines = read_all(d / "bad.jsonl", 0);
  ASSERT_EQ(lines.size(), 3u);
  // Each bad byte becomes one three-byte U+FFFD, so the text grows to 8 bytes while the reported
  // length stays at the 5 in the file. Offsets have to follow the file: 8 + 5 = 13 for the next
  // line.
  EXPECT_EQ(lines[1].text, "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(lines[1].length, 5u);  // raw bytes
  EXPECT_EQ(lines[2].offset, 13u);
}

TEST(ReadJsonlFrom, HugeLinesAndMissingFiles) {
  TempDir d;
  // 196'625 bytes, well past 64 KiB and no multiple of it. The line must reach the handler whole
  // and in one call, with the offset after it still exact.
  std::string big(3 * 65536 + 17, 'x');
  ingest_test::write_file(d / "big.jsonl", "a\n" + big + "\nb\n");
  const auto lines = read_all(d / "big.jsonl", 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text.size(), big.size());
  EXPECT_EQ(lines[2].offset, 2 + big.size() + 1);
  // A missing file is an error, unlike the empty file above, which reads as no lines.
  auto r = read_jsonl_from(d / "gone.jsonl", 0, [](uint64_t, uint64_t, std::string_view) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(r.error().message().starts_with("IO error: "));
}

TEST(IngestCursorForFile, RecordsIdentityAndOffset) {
  TempDir d;
  ingest_test::write_file(d / "c.jsonl", "{}\n");
  // A fixed modification time lets the nanosecond value below be checked exactly.
  ingest_test::set_mtime(d / "c.jsonl", 1'700'000'000);
  struct stat st {};
  ASSERT_EQ(::stat((d / "c.jsonl").c_str(), &st), 0);
  auto c = ingest_cursor_for_file(d / "c.jsonl", "codex", 3);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->agent_id, "codex");
  EXPECT_EQ(c->inode, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(c->byte_offset, 3u);
  EXPECT_EQ(c->last_rowid, 0);
  EXPECT_EQ(c->mtime_ns, 1'700'000'000LL * 1'000'000'000LL);
  EXPECT_GT(c->updated_at_ms, 0);
  EXPECT_FALSE(ingest_cursor_for_file(d / "nope", "codex", 0).has_value());
}

}  // namespace

#include <sqlite3.h>

namespace {

TEST(SqliteValueText, TextAndBlobOnly) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT 'abc', CAST(x'61ff' AS BLOB), NULL, 7, 1.5", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite_value_text(sqlite3_column_value(st, 0)), "abc");
  // A blob is read as UTF-8 text: 0x61 is "a" and 0xff becomes the replacement character. NULL and
  // numbers give no value at all and are not turned into text.
  EXPECT_EQ(sqlite_value_text(sqlite3_column_value(st, 1)), "a\xEF\xBF\xBD");
  EXPECT_EQ(sqlite_value_text(sqlite3_column_value(st, 2)), std::nullopt);
  EXPECT_EQ(sqlite_value_text(sqlite3_column_value(st, 3)), std::nullopt);
  EXPECT_EQ(sqlite_value_text(sqlite3_column_value(st, 4)), std::nullopt);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(IngestErrorText, EachVariantNamesItsKind) {
  using core_ingest::IngestError;
  // The kind is put in front of the given text as it stands, so a store error that wraps an SQLite
  // message shows both prefixes.
  EXPECT_EQ(IngestError::store("SQLite error: locked").message(), "Store error: SQLite error: locked");
  EXPECT_EQ(IngestError::sqlite("no such table: x").message(), "SQLite error: no such table: x");
  EXPECT_EQ(IngestError::io(std::make_error_code(std::errc::permission_denied)).message(),
            "IO error: Permission denied");
}

}  // namespace
