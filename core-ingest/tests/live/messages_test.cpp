// Message pages of live sessions: extraction from transcript windows, page
// windows and cursors, and OpenCode's rows.
#include <unistd.h>

#include <gtest/gtest.h>

#include "core_ingest/live/extract.hpp"
#include "core_ingest/live/scan.hpp"
#include "live/fixture.hpp"

namespace lv = core_ingest::live;
using namespace live_test;

namespace {

// The records become one byte string in order, as they would lie in a transcript file. Tests that
// count newlines in the result rely on line() ending each record with one.
std::string join_lines(const std::vector<OJson>& lines) {
  std::string out;
  for (const auto& l : lines) out += line(l);
  return out;
}

// The callers here leave start at 0, so an offset the reader reports equals a position in the
// joined text.
lv::ExtractedMessages extract(std::string_view key, const std::vector<OJson>& lines, uint64_t start = 0) {
  return lv::read_transcript_messages(key, start, join_lines(lines), "1:2");
}

// Without a phase the key is left out of the payload, not written as null.
OJson codex_event(std::string_view type, std::string_view text, std::optional<std::string> phase = std::nullopt) {
  OJson p = {{"type", type}, {"message", text}};
  if (phase) p["phase"] = *phase;
  return {{"type", "event_msg"}, {"timestamp", rfc3339(NOW)}, {"payload", p}};
}

// Codex names the text part by direction: input_text for the user, output_text for any other role.
// The nested braces make content an array that holds one part object.
OJson codex_item(std::string_view role, std::string_view text) {
  const char* part = role == "user" ? "input_text" : "output_text";
  return {{"type", "response_item"},
          {"timestamp", rfc3339(NOW)},
          {"payload", {{"type", "message"}, {"role", role}, {"content", {{{"type", part}, {"text", text}}}}}}};
}

// The role doubles as the record's type. An empty stop leaves stop_reason out, as in a record that
// does not close a turn. Content may be a plain string or an array of parts.
OJson claude(std::string_view role, OJson content, std::string_view stop = "") {
  OJson msg = {{"role", role}, {"content", std::move(content)}};
  if (!stop.empty()) msg["stop_reason"] = stop;
  return {{"type", role}, {"sessionId", "s"}, {"timestamp", rfc3339(NOW)}, {"message", msg}};
}

TEST(LiveMessages, CodexDoubleReportIsFoldedButRepeatedTurnsStay) {
  // Codex reports one answer twice, as an event and as a response item. The pair must give one
  // message, and the phase that only the event carries must survive the fold.
  auto m = extract("codex:c", {codex_event("agent_message", "Fixed the bug.", "final_answer"),
                               codex_item("assistant", "Fixed the bug.")});
  ASSERT_EQ(m.items.size(), 1u);
  EXPECT_EQ(m.items[0].phase, "final_answer");
  EXPECT_EQ(m.coverage, "available");

  // A task_started record between two equal texts marks a turn boundary, so the fold must not
  // reach across it.
  const OJson started = {{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}};
  m = extract("codex:c", {codex_event("user_message", "run the tests again"), started,
                          codex_item("user", "run the tests again")});
  EXPECT_EQ(m.items.size(), 2u) << "the same words in two turns are two messages";
}

TEST(LiveMessages, FilterDropsInjectedAndToolTexts) {
  const OJson queued = {{"type", "attachment"},
                        {"sessionId", "s"},
                        {"timestamp", rfc3339(NOW)},
                        {"attachment",
                         {{"type", "queued_command"}, {"humanTurn", true}, {"source_uuid", "u-1"},
                          {"prompt", "also update the docs"}}}};
  // Six records leave two messages. Both user texts are dropped whole, the second although its tag
  // is in upper case and follows ordinary words. The three copies of the queued command, which
  // share one source_uuid, count once as a request, and the assistant's text is the other message.
  auto m = extract("claude:s", {claude("user", "<command-name>/compact</command-name>"),
                                claude("user", "please look <SYSTEM-REMINDER>x</SYSTEM-REMINDER>"), queued, queued,
                                queued, claude("assistant", {{{"type", "text"}, {"text", "Sure."}}}, "end_turn")});
  ASSERT_EQ(m.items.size(), 2u);
  EXPECT_EQ(m.items[0].text, "also update the docs");
  EXPECT_EQ(m.items[0].phase, "request");
  EXPECT_EQ(m.items[1].phase, "final_answer");
  EXPECT_NE(m.items[0].message_key, m.items[1].message_key);
}

TEST(LiveMessages, AskUserQuestionBecomesOneQuestion) {
  // The secret question must vanish completely, text included. In the other, labels are trimmed,
  // an option may be a bare string or an object with a label, and the empty option gives no
  // bullet.
  const OJson input = {
      {"questions",
       {{{"question", "What is the password?"}, {"isSecret", true}},
        {{"question", " Which database? "}, {"options", {"SQLite", {{"label", " Postgres "}}, ""}}}}}};
  auto m = extract("claude:s", {claude("assistant", {{{"type", "tool_use"}, {"name", "AskUserQuestion"}, {"input", input}}})});
  ASSERT_EQ(m.items.size(), 1u);
  EXPECT_EQ(m.items[0].text, "Which database?\n• SQLite\n• Postgres");
  EXPECT_EQ(m.items[0].phase, "question");
}

TEST(LiveMessages, AtMostEightyNewestAndLongTextsClipped) {
  std::vector<OJson> lines;
  for (int i = 0; i < 120; ++i) lines.push_back(claude("assistant", "answer number " + std::to_string(i), "end_turn"));
  const std::string bytes = join_lines(lines);
  auto m = lv::read_transcript_messages("claude:s", 0, bytes, "1:2");
  // Of 120 answers the newest 80 stay, so numbers 0 to 39 fall out and the first one kept is
  // number 40. Dropping any makes the coverage partial.
  ASSERT_EQ(m.items.size(), 80u);
  EXPECT_EQ(m.items.front().text, "answer number 40");
  EXPECT_EQ(m.coverage, "partial");
  std::size_t off = 0;
  // Each pass moves off just behind the next newline. After 40 passes it is the start of the line
  // with answer 40, which is where an older page has to end.
  for (int i = 0; i < 40; ++i) off = bytes.find('\n', off) + 1;
  EXPECT_EQ(m.oldest_offset, off);

  // The text is ASCII, so 5000 characters are 5000 bytes. The clipped text is exactly 4096 bytes,
  // and the truncated flag is what tells a reader that more existed.
  const std::string long_text(5000, 'x');
  m = extract("claude:s", {claude("assistant", long_text, "end_turn")});
  ASSERT_EQ(m.items.size(), 1u);
  EXPECT_EQ(m.items[0].text.size(), 4096u);
  EXPECT_TRUE(m.items[0].truncated);
}

TEST(LiveMessages, AgentRulesAndUnsupportedKeys) {
  // Without the closing tag the request has no known end, so the record yields no message instead
  // of a partial one.
  const OJson open_request = {{"source", "USER_EXPLICIT"}, {"type", "USER_INPUT"}, {"created_at", rfc3339(NOW)},
                              {"content", "<USER_REQUEST> fix it, no closing tag"}};
  EXPECT_TRUE(extract("antigravity:a", {open_request}).items.empty());
  const OJson request = {{"source", "USER_EXPLICIT"}, {"type", "USER_INPUT"}, {"created_at", rfc3339(NOW)},
                         {"content", "<USER_REQUEST>\nFix the exporter\n</USER_REQUEST>"}};
  auto m = extract("antigravity:a", {request});
  ASSERT_EQ(m.items.size(), 1u);
  EXPECT_EQ(m.items[0].text, "Fix the exporter");
  EXPECT_EQ(m.items[0].ts_ms, NOW);
  // These keys have no transcript format to read. The lines are valid Claude records on purpose:
  // the key alone decides, and the answer is status_only with no items.
  for (auto key : {"opencode:ses_1", "bridge:x", "nokey"}) {
    m = extract(key, {claude("user", "hello there")});
    EXPECT_EQ(m.coverage, "status_only") << key;
    EXPECT_TRUE(m.items.empty()) << key;
  }
}

// A transcript followed by a scanner, for page reads.
struct Followed {
  // Must stay declared before path, whose initializer uses it; members are initialized in
  // declaration order.
  TempDir home;
  fs::path path = home.path() / ".claude/projects/p/s.jsonl";
  lv::LiveSources sources;
  // Call it after writing the file, because a write would replace the modification time set here.
  // The fixed time is what a later change of the file is compared with.
  void scan() {
    set_mtime_ms(path, NOW - 1000);
    sources.read(home.path(), NOW);
  }
  // Needs a scan first. The source carries the file size that scan saw, so take a new one after
  // another scan.
  lv::MessageSource source() { return sources.message_source("claude:s"); }
};

TEST(LiveMessagePages, SmallTranscriptIsWhollyAvailable) {
  Followed f;
  // Each answer is longer than 2000 bytes, so 102400 bytes need at most 52 of them. With the
  // prompt that stays below the limit of 80 messages, and one page can hold the whole file.
  std::string body = claude_user("s", "start the work now", NOW - 5000);
  while (body.size() < 100 * 1024) body += claude_answer("s", "step done: " + std::string(2000, '.'), NOW - 4000);
  write_file(f.path, body);
  f.scan();
  auto page = f.source().read(std::nullopt);
  EXPECT_EQ(page.coverage, "available");
  EXPECT_FALSE(page.before);
  const auto lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
  EXPECT_EQ(page.items.size(), lines);
  ASSERT_TRUE(page.stream_id);
  EXPECT_TRUE(f.source().cache_key(std::nullopt));
  // An offset equal to the file size is still valid and means everything before the end, so the
  // result matches the read without a cursor.
  EXPECT_EQ(f.source().read(*page.stream_id + ":+" + std::to_string(body.size())).items.size(), lines)
      << "a cursor may carry a plus sign";
}

TEST(LiveMessagePages, LargeTranscriptPagesBackwardsWithCursors) {
  Followed f;
  // Lines made by splicing numbers into one answer: quick to build.
  const std::string answer = claude_answer("s", "answer #" + std::string(200, '.'), NOW);
  const auto hole = answer.find('#');
  std::string body;
  // The number replaces the # in the template, so the texts differ from line to line. The loop
  // runs to 3 MiB, which is more than one page returns.
  for (int n = 0; body.size() < 3u << 20; ++n) {
    body.append(answer, 0, hole);
    body += std::to_string(n);
    body.append(answer, hole + 1);
  }
  write_file(f.path, body);
  f.scan();
  auto src = f.source();
  auto newest = src.read(std::nullopt);
  EXPECT_EQ(newest.coverage, "partial");
  ASSERT_TRUE(newest.before);
  ASSERT_EQ(newest.items.size(), 80u);
  // A cursor is the stream id, a colon and a byte offset. Cutting at the first colon relies on the
  // stream id having none.
  const uint64_t cut = std::stoull(newest.before->substr(newest.before->find(':') + 1));
  EXPECT_GE(cut, body.size() - lv::NEWEST_PAGE_BYTES);
  EXPECT_EQ(body[cut - 1], '\n') << "the cursor points at a line's start";
  auto older = src.read(newest.before);
  ASSERT_EQ(older.items.size(), 80u);
  EXPECT_EQ(older.stream_id, newest.stream_id);
  // The offset is an exclusive upper bound. If the older page included the line at the cursor, the
  // message at the seam would appear twice.
  EXPECT_NE(older.items.back().message_key, newest.items.front().message_key);
  EXPECT_NE(src.cache_key(newest.before), src.cache_key(std::nullopt));

  const std::string stream = *newest.stream_id;
  // In order: a foreign stream, offset 0 with nothing before it, one byte past the end, a negative
  // number, a sign without digits, a number too large for 64 bits, and no offset at all. Each must
  // be refused rather than read as some other page.
  for (const std::string& bad : {"other:" + std::to_string(cut), stream + ":0", stream + ":" + std::to_string(body.size() + 1),
                                stream + ":-5", stream + ":+", stream + ":99999999999999999999999", stream})
    EXPECT_EQ(src.read(bad).coverage, "unavailable") << bad;
}

TEST(LiveMessagePages, RewrittenOrLinkedTranscriptIsUnavailable) {
  Followed f;
  write_file(f.path, claude_user("s", "first prompt here", NOW - 2000) + claude_answer("s", "first", NOW - 1000));
  f.scan();
  auto src = f.source();
  EXPECT_EQ(src.read(std::nullopt).coverage, "available");
  // Appending is fine.
  append(f.path, claude_answer("s", "more", NOW));
  EXPECT_EQ(src.read(std::nullopt).coverage, "available");
  // The size the scan saw, but a new time: rewritten.
  f.scan();
  src = f.source();
  const auto size = std::get<lv::TranscriptSource>(src.kind).size;
  // Spaces plus one newline give exactly the scanned size, so the size check cannot notice the
  // rewrite and the modification time has to.
  write_file(f.path, std::string(size - 1, ' ') + "\n");
  set_mtime_ms(f.path, NOW + 5000);
  EXPECT_EQ(src.read(std::nullopt).coverage, "unavailable");
  // Shorter than the scan saw: truncated.
  write_file(f.path, claude_user("s", "x", NOW));
  EXPECT_EQ(src.read(std::nullopt).coverage, "unavailable");

  // A link in place of the transcript.
  Followed g;
  write_file(g.path, claude_user("s", "first prompt here", NOW - 2000));
  g.scan();
  // The source is taken while the path is still a regular file. The link put there afterwards
  // leads to the same bytes, so the refusal comes from the link itself and not from changed
  // content.
  auto linked = g.source();
  const fs::path real = g.path.parent_path() / "real.jsonl";
  fs::rename(g.path, real);
  fs::create_symlink(real, g.path);
  // Capturing has to begin before the read, which writes its failure message to stderr.
  testing::internal::CaptureStderr();
  EXPECT_EQ(linked.read(std::nullopt).coverage, "unavailable");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("workshop transcript read failed: "), std::string::npos);
}

TEST(LiveMessagePages, NoSourceKinds) {
  // The reason given to NoSource comes back unchanged as the page's coverage, and there is nothing
  // to cache.
  lv::MessageSource ambiguous{"claude:s", lv::NoSource{"ambiguous"}};
  auto page = ambiguous.read(std::nullopt);
  EXPECT_EQ(page.coverage, "ambiguous");
  EXPECT_TRUE(page.items.empty());
  EXPECT_FALSE(ambiguous.cache_key(std::nullopt));
  // The comparison is on the exact string, so it fixes the field order too, and absent values must
  // appear as null instead of being left out.
  EXPECT_EQ(lv::to_json(page).dump(),
            R"({"session_id":"claude:s","coverage":"ambiguous","items":[],"before":null,"stream_id":null})");
}

TEST(LiveMessagePages, OpenCodeRowsPageBySequence) {
  TempDir home;
  const fs::path db = opencode_db(home.path());
  sql_exec(db, kSessionV2);
  sql_exec(db, "INSERT INTO session_v2 VALUES('ses_a','t','/p',NULL,NULL,NULL,NULL,NULL,1),"
               "('ses_b','t','/p',NULL,NULL,NULL,NULL,NULL,1)");
  std::string rows;
  for (int i = 1; i <= 90; ++i) {
    rows += (i > 1 ? "," : "") + std::string("('a") + std::to_string(i) + "','ses_a'," + std::to_string(i) + "," +
            std::to_string(1000 + i) + ",'user','{\"text\":\"request number " + std::to_string(i) + "\"}')";
  }
  // These rows share one timestamp and reuse sequence numbers 1 to 3 of the other session. Paging
  // must therefore filter by session.
  for (int i = 1; i <= 3; ++i)
    rows += ",('b" + std::to_string(i) + "','ses_b'," + std::to_string(i) + ",1000,'user','{\"text\":\"ask " +
            std::to_string(i) + " please\"}')";
  sql_exec(db, "INSERT INTO session_message VALUES" + rows);

  lv::MessageSource a{"opencode:ses_a", lv::OpenCodeSource{db.string()}};
  auto page = a.read(std::nullopt);
  ASSERT_EQ(page.items.size(), 80u);
  EXPECT_EQ(page.items.front().text, "request number 11");
  EXPECT_EQ(page.items.back().text, "request number 90");
  EXPECT_EQ(page.coverage, "partial");
  ASSERT_TRUE(page.before && page.stream_id);
  // The cursor carries the sequence of the oldest message returned. 90 rows with a limit of 80
  // give 11 to 90, so the next read takes what lies below 11: rows 1 to 10, after which nothing is
  // left and coverage is available.
  EXPECT_EQ(*page.before, *page.stream_id + ":11");
  EXPECT_FALSE(a.cache_key(std::nullopt));
  auto older = a.read(page.before);
  ASSERT_EQ(older.items.size(), 10u);
  EXPECT_EQ(older.items.back().text, "request number 10");
  EXPECT_EQ(older.coverage, "available");

  lv::MessageSource b{"opencode:ses_b", lv::OpenCodeSource{db.string()}};
  page = b.read(std::nullopt);
  EXPECT_EQ(page.items.size(), 3u);
  EXPECT_EQ(page.coverage, "available");
  EXPECT_FALSE(page.before);

  // An unknown session in a readable database is status_only, while a database that cannot be
  // opened is unavailable. Callers can tell having no messages from a failed read.
  lv::MessageSource empty{"opencode:ses_none", lv::OpenCodeSource{db.string()}};
  EXPECT_EQ(empty.read(std::nullopt).coverage, "status_only");
  lv::MessageSource broken{"opencode:ses_a", lv::OpenCodeSource{(home.path() / "nothing.db").string()}};
  EXPECT_EQ(broken.read(std::nullopt).coverage, "unavailable") << "no file: the page is left as it was";
}

}  // namespace
