// Builders of the outside databases the payload tests read: an OpenCode
// database and another application's traces database, made by the test.
#pragma once

#include <fstream>
#include <sstream>

#include "store_fixture.hpp"

namespace store_test {

// The rows are laid out so that one rule decides each result. For m2 the readable text is "first",
// a line break, then "second": p2b is inserted before p2a, so ordinal has to give the order, and
// the tool part, the ignored part and the part holding broken JSON must all drop out. Message c1
// is as well formed as m1, so the parent_id of its session is what sets it apart. The path must
// not hold these tables yet, since the CREATE statements have no IF NOT EXISTS.
inline void make_opencode_db(const fs::path& file) {
  auto c = raw(file);
  exec(c,
       "CREATE TABLE session_v2(id TEXT PRIMARY KEY, parent_id TEXT, time_archived INTEGER);"
       "CREATE TABLE session_message(id TEXT PRIMARY KEY, session_id TEXT, seq INTEGER, time_created INTEGER, "
       "type TEXT, data TEXT);"
       "CREATE TABLE session_part(id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, type TEXT, ordinal INTEGER, "
       "data TEXT);"
       "INSERT INTO session_v2 VALUES('ses', NULL, NULL), ('child', 'ses', NULL), ('old', NULL, 1700), ('other', NULL, NULL);"
       // ses: user 1, assistant 2 (parts out of order), user 3 with a number, user 4 empty,
       // assistant 5 with only a synthetic part, user 6 synthetic, 7 malformed data, 12 a later user.
       "INSERT INTO session_message VALUES"
       "('m1','ses',1,1001,'user','{\"text\":\"fix the \\\"login\\\"\\n\\ttab\\u0001 ✓\"}'),"
       "('m2','ses',2,1002,'assistant','{\"finish\":\"stop\"}'),"
       "('m3','ses',3,1003,'user','{\"text\":42}'),"
       "('m4','ses',4,1004,'user','{\"text\":\"\"}'),"
       "('m5','ses',5,1005,'assistant','{}'),"
       "('m6','ses',6,1006,'user','{\"text\":\"hidden\",\"synthetic\":true}'),"
       "('m7','ses',7,1007,'user','not json'),"
       "('m8','ses',8,1008,'system','{\"text\":\"sys\"}'),"
       "('m12','ses',12,1012,'user','{\"text\":\"later\",\"ignored\":0}'),"
       "('c1','child',1,2001,'user','{\"text\":\"child text\"}'),"
       "('o1','old',1,3001,'user','{\"text\":\"archived text\"}'),"
       "('x1','other',1,4001,'user','{\"text\":\"other text\"}');"
       "INSERT INTO session_part VALUES"
       "('p2b','m2','ses','text',2,'{\"text\":\"second\"}'),"
       "('p2a','m2','ses','text',1,'{\"text\":\"first\"}'),"
       "('p2c','m2','ses','tool',0,'{\"text\":\"tool noise\"}'),"
       "('p2d','m2','ses','text',3,'{\"text\":\"skip\",\"ignored\":true}'),"
       "('p2e','m2','ses','text',4,'broken'),"
       "('p5','m5','ses','text',1,'{\"text\":\"synthetic only\",\"synthetic\":1}');");
}

// Row 42 is the ordinary record, and row 7 exists but holds NULL, which lets a test tell an empty
// value from a missing row.
inline void make_traces_db(const fs::path& file) {
  auto c = raw(file);
  exec(c,
       "CREATE TABLE events(id INTEGER PRIMARY KEY, event_json TEXT);"
       "INSERT INTO events VALUES(42, '{\"kind\":\"trace\",\"n\":42}'), (7, NULL);");
  // 300,000 bytes is more than the payload cap of 262,144, so reading row 100 has to cut the
  // record.
  auto st = c.prepare("INSERT INTO events VALUES(?1, ?2)");
  ASSERT_TRUE(st->run(int64_t{100}, std::string(300'000, 'a')).has_value());
}

// Reads in binary mode so that the digest covers the exact bytes. A file that can't be opened
// hashes like an empty one, without an error.
inline std::string file_digest(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ct::sha256_hex(ss.str());
}

}  // namespace store_test
