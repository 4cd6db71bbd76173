/*
 * Checks how a payload pointer is turned back into text, either as a byte range of a log file or,
 * when it carries a reference, as one record of an outside SQLite database. Most tests build a
 * pointer with ptr and pass it through ok or err, which call read_raw_payload and hand back the
 * text or the error. The OutsideDatabases fixture makes fresh databases for each of its tests and
 * compares their digests afterwards, so a read that changes a file fails the test. Reads that
 * could block on a FIFO run inside finishes, which puts a time limit on them and frees a stuck
 * thread.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include <sqlite3.h>

#include "core_store/payload/raw.hpp"
#include "outside_db.hpp"

namespace store_test {
namespace {

namespace pl = core_store::payload;

// Without a reference the pointer means a plain byte range of the file at the path.
ct::PayloadPointer ptr(const fs::path& path, uint64_t offset, uint32_t len,
                       std::optional<std::string> ref = std::nullopt) {
  return ct::PayloadPointer{path.string(), offset, len, std::move(ref)};
}

// The streamed message is evaluated only when the expectation fails, so error() isn't touched on a
// result that holds a value. A failed read gives back an empty string, which lets the calling test
// go on.
std::string ok(const ct::PayloadPointer& p) {
  auto r = pl::read_raw_payload(p);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : std::string();
}

// Mirror of ok: a read that unexpectedly succeeds prints its text and returns a placeholder error,
// so the caller's checks on kind or message still have an object to look at.
StoreError err(const ct::PayloadPointer& p) {
  auto r = pl::read_raw_payload(p);
  EXPECT_FALSE(r.has_value()) << *r;
  return r ? StoreError::invalid("") : r.error();
}

TEST(RawPayload, ByteRangesOfAJsonlLog) {
  const fs::path log = fs::path(QM_TEST_DIR) / "fixtures" / "payload_log.jsonl";
  const std::string line1 = R"({"type":"user","message":{"content":"hello"}})";
  const std::string line2 = R"({"type":"assistant","message":{"content":"héllo wörld"}})";
  // line1 has 45 bytes without its line break, so the second record starts at offset 46, which is
  // where the + 1 below comes from.
  EXPECT_EQ(ok(ptr(log, 0, static_cast<uint32_t>(line1.size()))), line1);
  EXPECT_EQ(ok(ptr(log, line1.size() + 1, static_cast<uint32_t>(line2.size()))), line2);
  EXPECT_EQ(ok(ptr(log, 0, 0)), "");
  // An offset past the end is not an error, with a zero length or with a real one; both give empty
  // text.
  EXPECT_EQ(ok(ptr(log, 1'000'000, 0)), "");
  EXPECT_EQ(ok(ptr(log, 1'000'000, 10)), "");
  // A range running past the end holds what is there.
  EXPECT_EQ(ok(ptr(log, line1.size() + 1 + line2.size() + 1, 500)), "{\"type\":\"tool\",\"name\":\"Read\"}\n");
  // A cut inside "é" ends the text with U+FFFD.
  EXPECT_EQ(ok(ptr(log, line1.size() + 1 + line2.find("h\xC3"), 2)), "h\xEF\xBF\xBD");
  EXPECT_EQ(ok(ptr(log, 0, 5, "")), "{\"typ");  // an empty reference is no reference
}

// Reading through PayloadFiles must give the same text or the same error message as the one-shot
// read_raw_payload, whatever order the pointers come in.
TEST(RawPayload, FilesReaderOpensEachLogOnceAndReadsAsTheStoreDoes) {
  const fs::path log = fs::path(QM_TEST_DIR) / "fixtures" / "payload_log.jsonl";
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  pl::PayloadFiles files;
  // Seven pointers name just three paths. The 300,000 byte length is above the cap, and the
  // missing file comes back later with another offset to show that a failed open is remembered
  // too.
  const std::vector<ct::PayloadPointer> pointers = {ptr(log, 0, 20), ptr(log, 5, 40), ptr(log, 0, 300'000),
                                                    ptr(log, 1'000'000, 10), ptr(dir / "gone.jsonl", 0, 5),
                                                    ptr(dir / "fifo", 0, 5), ptr(dir / "gone.jsonl", 9, 5)};
  for (const auto& p : pointers) {
    auto a = files.read(p);
    auto b = pl::read_raw_payload(p);
    ASSERT_EQ(a.has_value(), b.has_value()) << p.source_path;
    if (a) EXPECT_EQ(*a, *b);
    else EXPECT_EQ(a.error().message(), b.error().message());
  }
  EXPECT_EQ(files.opens(), 3u);  // the log, the missing file, the FIFO
}

TEST(RawPayload, MissingFilesAndFolders) {
  TempDir dir;
  // A folder exists on disk but holds no payload, so it is reported as missing, with the same
  // message as an absent file.
  EXPECT_EQ(err(ptr(dir.path(), 0, 10)).message(), "Raw payload file missing: " + dir.path().string());
  EXPECT_EQ(err(ptr(dir / "gone.jsonl", 0, 10)).kind(), StoreError::Kind::PayloadMissing);
  std::ofstream(dir / "real.jsonl") << "{}";
  // The explicit length 3 keeps the NUL byte in the string. Cut at that NUL, as a C string would
  // be, the path would name real.jsonl, which exists, so the read must refuse it instead of
  // returning "{}".
  const std::string with_nul = (dir / "real.jsonl").string() + std::string("\0.x", 3);
  EXPECT_EQ(err(ct::PayloadPointer{with_nul, 0, 2, std::nullopt}).kind(), StoreError::Kind::PayloadMissing);
  std::ofstream(dir / "locked.jsonl") << "secret";
  fs::permissions(dir / "locked.jsonl", fs::perms::none);
  // Root can read a file without any permission bits, so the check makes sense only for other
  // users. A file that is present but can't be opened gives Io, not PayloadMissing.
  if (::geteuid() != 0) {
    EXPECT_EQ(err(ptr(dir / "locked.jsonl", 0, 3)).kind(), StoreError::Kind::Io);
  }
}

// Runs `fn` on a thread and says whether it finished within `limit`. A reader
// stuck opening `fifo` is released by opening its other end (the caller's
// loop is asked to stop first), so a failing test still ends.
bool finishes(const fs::path& fifo, const std::function<void(const std::atomic<bool>&)>& fn,
              std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::atomic<bool> stop{false}, done{false};
  std::thread t([&] {
    fn(stop);
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The result is taken before the release loop below, so a reader that ends only because it was
  // freed still counts as late.
  const bool in_time = done;
  stop = true;
  while (!done) {
    // With O_NONBLOCK this open fails at once when no reader has the FIFO open, so the loop itself
    // can't hang. When it succeeds, the blocked reader's open returns, and the close then gives it
    // end of file. It repeats because fn may open the FIFO more than once before it sees the stop
    // flag.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  t.join();
  return in_time;
}

TEST(RawPayload, AFifoInTheFilesPlaceNeverHoldsTheReader) {
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir / "log.jsonl") << "hello";
  // Named directly: as a log file and as each kind of outside database.
  EXPECT_TRUE(finishes(fifo, [&](const std::atomic<bool>&) {
    // The empty reference takes the log file path and the other three take one database path each.
    // All of them must report the FIFO as missing without waiting for a writer.
    for (const char* ref : {"", "traces_db_event:1", R"(opencode_message:["ses","m1"])", "cursor_kv:k"}) {
      const StoreError e = err(ptr(fifo, 0, 5, std::string(ref)));
      EXPECT_EQ(e.kind(), StoreError::Kind::PayloadMissing) << ref;
    }
  }));
  // Swapped in between a look at the path and the read: a link flipping
  // between the log and the FIFO as fast as it can.
  const fs::path link = dir / "link";
  std::atomic<bool> flipping{true};
  std::thread flipper([&] {
    const fs::path tmp = dir / "link.tmp";
    // The new link is made under a temporary name and renamed over the old one. The rename is
    // atomic, so after the first round the path leads to the log or to the FIFO and is at no
    // moment absent. The first target is the log.
    for (bool to_fifo = false; flipping; to_fifo = !to_fifo) {
      fs::remove(tmp);
      fs::create_symlink(to_fifo ? "fifo" : "log.jsonl", tmp);
      fs::rename(tmp, link);
    }
  });
  while (!fs::is_symlink(link)) std::this_thread::yield();
  int read_ok = 0;
  EXPECT_TRUE(finishes(fifo, [&](const std::atomic<bool>& stop) {
    // Each read may find either target, so success with the full text and PayloadMissing are both
    // fine. Other errors, other text or a hang fail the test.
    for (int i = 0; i < 5000 && !stop; ++i) {
      auto r = pl::read_raw_payload(ptr(link, 0, 5));
      if (r) {
        EXPECT_EQ(*r, "hello");
        ++read_ok;
      } else {
        EXPECT_EQ(r.error().kind(), StoreError::Kind::PayloadMissing) << r.error().message();
      }
    }
  }));
  // The flipper must be joined before the link is made again below, or it could replace the link
  // that the last read relies on.
  flipping = false;
  flipper.join();
  // How many reads landed between two flips depends on the scheduler (a busy
  // machine may allow none); once the link rests on the log it reads.
  std::cerr << read_ok << " of the reads during the flipping found the log\n";
  fs::remove(link);
  fs::create_symlink("log.jsonl", link);
  auto settled = pl::read_raw_payload(ptr(link, 0, 5));
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(*settled, "hello");
}

TEST(RawPayload, CapAndTruncationNote) {
  TempDir dir;
  const fs::path big = dir / "big.jsonl";
  // The cap is 262,144 bytes. After 262,143 bytes of "x", the two bytes of "é" sit on either side
  // of it.
  std::string body(pl::kPayloadCap - 1, 'x');
  body += "é";  // its second byte is byte 262,145
  body += std::string(1000, 'y');
  std::ofstream(big, std::ios::binary) << body;

  const auto cap = static_cast<uint32_t>(pl::kPayloadCap);
  EXPECT_EQ(ok(ptr(big, 0, cap - 1)), std::string(pl::kPayloadCap - 1, 'x'));
  // One byte over the cap: the text is cut after the first byte of "é", which decodes to U+FFFD,
  // and the truncation note follows.
  const std::string cut = ok(ptr(big, 0, cap + 1));
  EXPECT_EQ(cut, std::string(pl::kPayloadCap - 1, 'x') + "\xEF\xBF\xBD" + std::string(pl::kFileTruncationNote));
  EXPECT_EQ(pl::kFileTruncationNote.size(), 58u);
  // Starting at offset 1 moves the window by one byte, so it takes 262,142 times "x" and both
  // bytes of "é". That is exactly the cap, and a length equal to the cap gets no note.
  const std::string exact = ok(ptr(big, 1, cap));
  EXPECT_EQ(exact.size(), pl::kPayloadCap - 2 + 2);  // whole "é", no note
  EXPECT_FALSE(exact.ends_with(pl::kFileTruncationNote));
  // The note follows the recorded length even when the file is shorter.
  EXPECT_EQ(ok(ptr(big, body.size() - 3, cap + 100)), "yyy" + std::string(pl::kFileTruncationNote));
}

TEST(RawPayload, LossyDecodingReplacesEachBadSequenceOnce) {
  // The first two bytes of a three-byte character form one incomplete sequence, so they give one
  // U+FFFD, not two.
  EXPECT_EQ(pl::decode_utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");
  // 0xFF gives one replacement and the valid "é" stays. ED A0 80 would encode a surrogate, which
  // UTF-8 forbids; A0 can't follow ED, so each of the three bytes is replaced by itself, making
  // four replacements in all.
  EXPECT_EQ(pl::decode_utf8_lossy("\xFF\xC3\xA9\xED\xA0\x80"), "\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(pl::decode_utf8_lossy("✓ ok"), "✓ ok");
}

class OutsideDatabases : public ::testing::Test {
 protected:
  void SetUp() override {
    make_traces_db(traces);
    make_opencode_db(opencode);
    // The digests are taken after both builders have closed their connections, so they describe
    // the finished files.
    traces_digest = file_digest(traces);
    opencode_digest = file_digest(opencode);
  }
  void TearDown() override {
    // Read-only means read-only: same bytes, no journal left behind.
    EXPECT_EQ(file_digest(traces), traces_digest);
    EXPECT_EQ(file_digest(opencode), opencode_digest);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      EXPECT_FALSE(fs::exists(traces.string() + suffix));
      EXPECT_FALSE(fs::exists(opencode.string() + suffix));
    }
  }
  // dir must be declared before the two paths, because their initializers use it and members are
  // initialized in declaration order.
  TempDir dir;
  fs::path traces = dir / "traces.db";
  fs::path opencode = dir / "opencode.db";
  std::string traces_digest, opencode_digest;
};

TEST_F(OutsideDatabases, TracesRecordsByRowId) {
  // Offset and length are both 0 here and the whole record still comes back: for a database record
  // the reference alone selects the text.
  EXPECT_EQ(ok(ptr(traces, 0, 0, "traces_db_event:42")), R"({"kind":"trace","n":42})");
  EXPECT_EQ(ok(ptr(traces, 0, 0, "traces_db_event:+42")), R"({"kind":"trace","n":42})");
  // Row 100 holds 300,000 bytes, so the first 262,144 are kept. Records end with a note of their
  // own, different from the one for files.
  const std::string big = ok(ptr(traces, 0, 0, "traces_db_event:100"));
  EXPECT_EQ(big, std::string(pl::kPayloadCap, 'a') + std::string(pl::kRecordTruncationNote));
  EXPECT_EQ(pl::kRecordTruncationNote.size(), 49u);

  const StoreError missing = err(ptr(traces, 0, 0, "traces_db_event:43"));
  EXPECT_EQ(missing.message(), "SQLite error: Query returned no rows");
  EXPECT_EQ(err(ptr(traces, 0, 0, "traces_db_event:7")).kind(), StoreError::Kind::Sqlite);  // NULL value
  EXPECT_EQ(err(ptr(dir / "none.db", 0, 0, "traces_db_event:42")).kind(), StoreError::Kind::Sqlite);
  // SQLite's default open mode would create an absent file, so a failed read must also leave
  // nothing behind.
  EXPECT_FALSE(fs::exists(dir / "none.db"));
}

// The length of 16 is on purpose: a reader that fell back to a byte range would return the start
// of the database file. The cases are an empty id, a bare sign, letters, a number above the 64-bit
// limit, an empty key and an unknown prefix.
TEST_F(OutsideDatabases, UnreadableReferencesNeverReadBytesOfTheDatabaseFile) {
  for (const char* ref : {"traces_db_event:", "traces_db_event:-", "traces_db_event:abc",
                          "traces_db_event:99999999999999999999", "cursor_kv:", "something:else"}) {
    const StoreError e = err(ptr(traces, 0, 16, ref));
    EXPECT_EQ(e.kind(), StoreError::Kind::PayloadMissing) << ref;
    EXPECT_EQ(e.message(), "Raw payload file missing: " + traces.string()) << ref;
  }
}

TEST_F(OutsideDatabases, LockedAndMalformedDatabasesGiveClearErrors) {
  {
    auto writer = raw(traces);
    // The exclusive lock shuts out readers as well, and setting id to itself leaves the rows as
    // they were.
    exec(writer, "BEGIN EXCLUSIVE; UPDATE events SET id = id");
    const StoreError e = err(ptr(traces, 0, 0, "traces_db_event:42"));
    EXPECT_EQ(e.kind(), StoreError::Kind::Sqlite);
    // SQLite may return an extended code; its low byte is the primary code.
    EXPECT_EQ(e.sqlite_code() & 0xff, SQLITE_BUSY);
    // Ending the transaction without a commit removes the journal and keeps the bytes, both of
    // which TearDown checks.
    exec(writer, "ROLLBACK");
  }
  const fs::path junk = dir / "junk.db";
  std::ofstream(junk) << std::string(4096, 'j');
  const StoreError bad = err(ptr(junk, 0, 0, "traces_db_event:1"));
  EXPECT_EQ(bad.kind(), StoreError::Kind::Sqlite);
  EXPECT_EQ(bad.message(), "SQLite error: file is not a database");
  EXPECT_EQ(err(ptr(junk, 0, 0, R"(opencode_message:["ses","m1"])")).kind(), StoreError::Kind::Sqlite);
  fs::remove(junk);
}

TEST_F(OutsideDatabases, OpenCodeMessagesAsCompactJson) {
  EXPECT_EQ(ok(ptr(opencode, 0, 0, R"(opencode_message:["ses","m1"])")),
            "{\"content\":\"fix the \\\"login\\\"\\n\\ttab\\u0001 ✓\",\"id\":\"m1\",\"role\":\"user\",\"timestamp\":1001}");
  // White space around the JSON array is accepted. The two text parts come back in ordinal order,
  // joined by a line break.
  EXPECT_EQ(ok(ptr(opencode, 0, 0, "opencode_message:  [\"ses\", \"m2\"] \n")),
            R"({"content":"first\nsecond","id":"m2","role":"assistant","timestamp":1002})");
  // Refused in turn: one id, three ids, text after the array, an id that is a number, a message of
  // a child session, and a message whose text is a number. Each gives the plain missing-file
  // message rather than a partial result.
  for (const char* ref : {R"(opencode_message:["ses"])", R"(opencode_message:["ses","m1","x"])",
                          R"(opencode_message:["ses","m1"]x)", R"(opencode_message:["ses",1])",
                          R"(opencode_message:["child","c1"])", R"(opencode_message:["ses","m3"])"}) {
    const StoreError e = err(ptr(opencode, 0, 0, ref));
    EXPECT_EQ(e.message(), "Raw payload file missing: " + opencode.string()) << ref;
  }
}

TEST_F(OutsideDatabases, CursorValuesComeFromItsKeyValueTable) {
  const fs::path vscdb = dir / "state.vscdb";
  {
    auto c = raw(vscdb);
    exec(c, "CREATE TABLE cursorDiskKV(key TEXT PRIMARY KEY, value BLOB);"
            "INSERT INTO cursorDiskKV VALUES('bubbleId:c1:b1', CAST('{\"text\":\"hi\"}' AS BLOB));");
  }
  // TearDown watches only the two fixture databases, so this one gets its own before and after
  // digest.
  const std::string before = file_digest(vscdb);
  // The value has 13 bytes and the pointer says 12, yet all of it is returned: the recorded length
  // does not cut a record. The value is stored as a BLOB and still read as text.
  EXPECT_EQ(ok(ptr(vscdb, 0, 12, "cursor_kv:bubbleId:c1:b1")), R"({"text":"hi"})");
  // An absent key counts as a missing payload, unlike an absent traces row, which gives an SQLite
  // error.
  EXPECT_EQ(err(ptr(vscdb, 0, 12, "cursor_kv:bubbleId:c1:b2")).kind(), StoreError::Kind::PayloadMissing);
  EXPECT_EQ(file_digest(vscdb), before);
}

// SQLite opens a database's rollback journal, write-ahead log and
// shared-memory file by name: a FIFO in any of those places makes the
// record unreadable, never a wait for a writer.
TEST_F(OutsideDatabases, AFifoBesideTheDatabaseNeverHoldsTheReader) {
  const fs::path vscdb = dir / "state.vscdb";
  {
    auto c = raw(vscdb);
    exec(c, "CREATE TABLE cursorDiskKV(key TEXT PRIMARY KEY, value BLOB);"
            "INSERT INTO cursorDiskKV VALUES('k', CAST('{}' AS BLOB));");
  }
  const std::pair<fs::path, const char*> records[] = {
      {traces, "traces_db_event:42"}, {opencode, R"(opencode_message:["ses","m1"])"}, {vscdb, "cursor_kv:k"}};
  for (const auto& [db, ref] : records) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      const fs::path fifo = db.string() + suffix;
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
      // Starts out holding a value, so the check for an error below passes only if the read really
      // ran and stored one. finishes joins its thread before returning, so reading r afterwards is
      // no data race.
      core_store::StoreResult<std::string> r = std::string();
      EXPECT_TRUE(finishes(fifo, [&](const std::atomic<bool>&) { r = pl::read_raw_payload(ptr(db, 0, 0, ref)); },
                           std::chrono::seconds(60)))
          << fifo;
      // The FIFO goes before the assertions, so that one failing here leaves nothing for TearDown
      // to trip over.
      fs::remove(fifo);
      ASSERT_FALSE(r.has_value()) << fifo;
      EXPECT_NE(r.error().message().find("not a regular file: "), std::string::npos) << r.error().message();
      EXPECT_TRUE(r.error().message().ends_with(fifo.filename().string())) << r.error().message();
      // With the FIFO gone the same record reads normally, which shows that the refusal came from
      // the FIFO and is not remembered.
      EXPECT_TRUE(pl::read_raw_payload(ptr(db, 0, 0, ref)).has_value()) << fifo;
    }
  }
}

}  // namespace
}  // namespace store_test
