// Prompt-line and list rules of task organising, role discovery and memory
// summaries.
#include <gtest/gtest.h>

#include <string_view>

#include "core_miner/memories/summary_schema.hpp"
#include "core_miner/organize/brief_lines.hpp"
#include "core_miner/taxonomy/folder_evidence.hpp"

namespace cm = core_miner;

// Pins three small formatters that turn records into prompt text, a lookup map or schema
// properties, with no store or provider involved. Each test passes a plain array and compares the
// exact output, including what stands in for empty fields. An empty input must give an empty
// result, as the brief lines and schema properties show.
TEST(SessionBriefLines, TemplateWithCutFields) {
  cm::organize::SessionBrief a;
  a.index = 1;
  // Five characters over the limit: 25 remain and the ellipsis is added after them. The goal below
  // is cut from 70 to 63 in the same way.
  a.folder = std::string(30, 'd');
  a.role_id = "builder";
  a.verdict = "smooth";
  a.turns = 12;
  a.goal = std::string(70, 'g');
  a.deliverable = "修好了登录";
  cm::organize::SessionBrief b;
  b.index = 2;
  b.folder = "无目录对话";
  b.role_id = "r";
  b.verdict = "unknown";
  b.turns = 0;
  b.goal = "  两个  空格  ";
  b.deliverable = std::string(54, '*');
  const cm::organize::SessionBrief briefs[] = {a, b};
  const auto lines = cm::organize::session_brief_lines(briefs);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[1] dir=" + std::string(25, 'd') + "… | role=builder | verdict=smooth | turns=12 | goal=" +
                          std::string(63, 'g') + "… | out=修好了登录");
  // Exactly at the limit stays whole; white space collapses as in clamp_chars.
  EXPECT_EQ(lines[1], "[2] dir=无目录对话 | role=r | verdict=unknown | turns=0 | goal=两个 空格 | out=" +
                          std::string(54, '*'));
  EXPECT_TRUE(cm::organize::session_brief_lines({}).empty());
}

TEST(FolderEvidence, BlocksAndKeyMap) {
  cm::taxonomy::FolderEvidence full{"Quill", "/home/u/quill", {"修 bug", "写文档"}, {"a.rs", "b.md"}, 7, 3};
  cm::taxonomy::FolderEvidence bare{"Empty", "/home/u/empty", {}, {}, 1, 0};
  // Differs from the first folder only in case, so both give the key "quill" and the later path,
  // /srv/quill, wins. The blocks are not merged: three folders still give three.
  cm::taxonomy::FolderEvidence again{"QUILL", "/srv/quill", {}, {}, 2, 2};
  const cm::taxonomy::FolderEvidence folders[] = {full, bare, again};

  const auto blocks = cm::taxonomy::folder_evidence_blocks(folders);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], "- 目录「Quill」(重点 7 条 / 高价值 3 条 | 常见文件: a.rs, b.md)\n  代表任务: 修 bug ; 写文档");
  EXPECT_EQ(blocks[1], "- 目录「Empty」(重点 1 条 / 高价值 0 条 | 常见文件: 无)\n  代表任务: （口语短指令）");

  const auto keys = cm::taxonomy::folder_key_map(folders);
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"quill", "/srv/quill"}, {"empty", "/home/u/empty"}}));
}

TEST(SummarySchema, OneStringPropertyPerNameInOrder) {
  // Deliberately not alphabetical: a sorted container would put "abstract" first, while the checks
  // want it last.
  const std::string_view names[] = {"title", "body", "abstract"};
  const auto props = cm::memories::summary_schema_properties(names);
  ASSERT_EQ(props.size(), 3u);
  EXPECT_EQ(props[0].first, "title");
  EXPECT_EQ(props[2].first, "abstract");
  for (const auto& [name, schema] : props) EXPECT_EQ(schema.dump(), "{\"type\":\"string\"}") << name;
  EXPECT_TRUE(cm::memories::summary_schema_properties({}).empty());
}

