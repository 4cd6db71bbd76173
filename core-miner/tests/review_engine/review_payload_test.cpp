// The written forms behind the review-job input hash: evidence objects, the
// member triples and the six-item input array, byte for byte.
#include <core_miner/review_engine/payload.hpp>
#include <core_model/types.hpp>

#include <gtest/gtest.h>

namespace {

namespace re = core_miner::review_engine;
namespace fg = core_store::fieldguide;

// append_json_string adds to the end of its argument, so each check starts from an empty string
// and sees only the quoted form of its own input.
std::string json_text(std::string_view s) {
  std::string out;
  re::append_json_string(out, s);
  return out;
}

// The escapes are pinned because the hash is taken over these bytes: another valid JSON spelling
// of the same text would give another hash.
TEST(ReviewPayload, StringEscapes) {
  EXPECT_EQ(json_text("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(json_text("l\nq\"t\t"), R"("l\nq\"t\t")");
  EXPECT_EQ(json_text("\b\f\r"), R"("\b\f\r")");
  EXPECT_EQ(json_text(std::string("\x01\x1f\0", 3)), R"("\u0001\u001f\u0000")");
  // Slashes and non-ASCII text are written as they are, and so is byte 0x7f in the next check.
  EXPECT_EQ(json_text("修复 /路径"), "\"修复 /路径\"");
  EXPECT_EQ(json_text("\x7f"), "\"\x7f\"");
  // A byte that is not valid UTF-8 becomes U+FFFD, three bytes in the output, so the written text
  // stays valid.
  EXPECT_EQ(json_text("bad \xff byte"), "\"bad \xEF\xBF\xBD byte\"");
}

TEST(ReviewPayload, EvidenceObjectsAndTheInputArray) {
  fg::ReviewEvidence e;
  e.session_id = "s1";
  e.event_id = "e1";
  e.event_seq = 3;
  e.ts_ms = -5;
  e.role = fg::ReviewRole::passed;
  e.text = "ok";
  std::string one;
  re::append_evidence_json(one, e);
  // An empty claims list is still written as [], and the keys keep a fixed order without spaces.
  // Leaving a key out when it is empty would change the hash.
  EXPECT_EQ(one, R"({"session_id":"s1","event_id":"e1","event_seq":3,"ts_ms":-5,"role":"passed","text":"ok","claims":[]})");
  e.claims = {fg::ReviewClaim::result, fg::ReviewClaim::did_well};
  // Only the text is set, which also pins the defaults: empty ids, zero sequence and time, and the
  // role "context".
  fg::ReviewEvidence ctx;
  ctx.text = "背景";
  const std::vector<fg::ReviewEvidence> list = {ctx, e};
  const std::vector<std::array<std::string, 3>> members = {{"s1", "smooth", "rule"}};
  EXPECT_EQ(re::review_input_json("fg-v5-decision", "标题", std::string("/w"), list, 12, members),
            R"(["fg-v5-decision","标题","/w",[{"session_id":"","event_id":"","event_seq":0,"ts_ms":0,"role":"context",)"
            R"("text":"背景","claims":[]},{"session_id":"s1","event_id":"e1","event_seq":3,"ts_ms":-5,"role":"passed",)"
            R"("text":"ok","claims":["result","did_well"]}],12,[["s1","smooth","rule"]]])");
  // A missing directory is written as null and not as an empty string, so the two cases cannot
  // share a hash.
  EXPECT_EQ(re::review_input_json("p", "t", std::nullopt, {}, -1, {}), R"(["p","t",null,[],-1,[]])");
  // One verdict label apart: another hash.
  const std::vector<std::array<std::string, 3>> other = {{"s1", "failed", "rule"}};
  EXPECT_NE(core_model::types::sha256_hex(re::review_input_json("p", "t", std::nullopt, list, 1, members)),
            core_model::types::sha256_hex(re::review_input_json("p", "t", std::nullopt, list, 1, other)));
}

}  // namespace
