#include "core_model/segment.hpp"
#include "segment/dictionary.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace seg = core_model::segment;
using Pieces = std::vector<std::string>;

const std::string kTestDir = QM_TEST_DIR;

std::vector<std::string> read_jsonl(const std::string& path) {
  std::vector<std::string> texts;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) texts.push_back(nlohmann::json::parse(line).get<std::string>());
  return texts;
}

struct Reference {
  Pieces search, cut, plain;
};

// Runs python3-jieba over a file of JSON strings, one per line. An empty
// result with `error` set means the reference could not run at all.
std::vector<Reference> jieba_reference(const std::string& jsonl, std::string& error) {
  std::string cmd = std::string("'") + QM_SYSTEM_PYTHON + "' '" + kTestDir +
                    "/segment/jieba_ref.py' '" + jsonl + "'";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) {
    error = "cannot start " + cmd;
    return {};
  }
  std::string output;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  int status = ::pclose(pipe);
  if (status != 0) {
    error = "python3-jieba reference failed (is python3-jieba installed? run scripts/bootstrap): " +
            cmd;
    return {};
  }
  std::vector<Reference> refs;
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t eol = output.find('\n', pos);
    if (eol == std::string::npos) eol = output.size();
    auto j = nlohmann::json::parse(output.substr(pos, eol - pos));
    refs.push_back({j.at("search").get<Pieces>(), j.at("cut").get<Pieces>(),
                    j.at("plain").get<Pieces>()});
    pos = eol + 1;
  }
  return refs;
}

Pieces owned(const std::vector<std::string_view>& views) { return {views.begin(), views.end()}; }

std::string show(const Pieces& pieces) {
  std::string s = nlohmann::json(pieces).dump();
  return s.size() > 2000 ? s.substr(0, 2000) + "…" : s;
}

// Compares every text with jieba in all three modes; stops at the first
// text that differs and shows it.
void expect_same_as_jieba(const std::vector<std::string>& texts, const std::string& jsonl) {
  std::string error;
  std::vector<Reference> refs = jieba_reference(jsonl, error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(refs.size(), texts.size()) << "reference output has a different number of lines";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    const std::string shown = nlohmann::json(t).dump().substr(0, 2000);
    Pieces search = owned(seg::cut_for_search(t));
    ASSERT_EQ(search, refs[i].search) << "cut_for_search differs on line " << i + 1 << ": "
                                      << shown << "\n ours:  " << show(search)
                                      << "\n jieba: " << show(refs[i].search);
    Pieces cut = owned(seg::cut(t));
    ASSERT_EQ(cut, refs[i].cut) << "cut differs on line " << i + 1 << ": " << shown
                                << "\n ours:  " << show(cut) << "\n jieba: " << show(refs[i].cut);
    Pieces plain = owned(seg::cut(t, false));
    ASSERT_EQ(plain, refs[i].plain) << "cut without HMM differs on line " << i + 1 << ": "
                                    << shown << "\n ours:  " << show(plain)
                                    << "\n jieba: " << show(refs[i].plain);
  }
}

TEST(Segment, CorpusMatchesJiebaPieceForPiece) {
  const std::string path = kTestDir + "/segment/corpus.jsonl";
  std::vector<std::string> texts = read_jsonl(path);
  ASSERT_GT(texts.size(), 300u);
  expect_same_as_jieba(texts, path);
}

// Random mixtures of the characters that steer the cutting (dictionary
// characters, rare CJK the HMM has never seen, ASCII word characters, CR LF,
// white space, punctuation, emoji) find ties and boundary cases that
// hand-written sentences miss.
TEST(Segment, SeededRandomTextsMatchJieba) {
  const std::vector<std::string> pool = {
      "的", "是", "我", "们", "中", "国", "人", "数", "据", "库", "分", "词", "测", "试",
      "北", "京", "大", "学", "生", "长", "江", "桥", "龘", "靐", "齉", "兲", "囧", "槑",
      "鬱", "灣", "䶮", "㐀", "鿕", "鿖", "a", "b", "Z", "0", "7", "9", ".", "%", "+",
      "#", "&", "_", "-", " ", "\t", "\r", "\n", "\r\n", "，", "。", "！", "(", ")",
      "/", "\\", "😀", "👍", "\u3000", "\u00a0", "Ａ", "１", "é", "B", "超", "T", "恤",
      "A", "c", "C", "x", "光", "卡拉", "OK"};
  std::mt19937 rng(20261228);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1), length(1, 40);
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) {
    std::string t;
    for (std::size_t n = length(rng); n > 0; --n) t += pool[pick(rng)];
    texts.push_back(t);
  }
  const std::string path =
      ::testing::TempDir() + "segment_random_" + std::to_string(::getpid()) + ".jsonl";
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& t : texts) out << nlohmann::json(t).dump() << '\n';
  }
  expect_same_as_jieba(texts, path);
  std::remove(path.c_str());
}

// Accurate mode covers the text exactly, in order; search mode only adds
// views into the text.
void expect_views_cover(std::string_view text) {
  std::string joined;
  for (std::string_view p : seg::cut(text)) {
    ASSERT_FALSE(p.empty());
    ASSERT_EQ(p.data(), text.data() + joined.size());
    joined += p;
  }
  EXPECT_EQ(joined.size(), text.size());
  for (std::string_view p : seg::cut_for_search(text)) {
    ASSERT_GE(p.data(), text.data());
    ASSERT_LE(p.data() + p.size(), text.data() + text.size());
  }
}

// Start-up reads the built-in blob's header only; every index the lookups
// follow is checked here instead (a broken blob aborts).
TEST(Segment, BuiltInBlobIndicesAreInRange) {
  core_model::segment::detail::Dictionary::get().check_indices();
}

TEST(Segment, EmptyTextHasNoPieces) {
  EXPECT_TRUE(seg::cut("").empty());
  EXPECT_TRUE(seg::cut("", false).empty());
  EXPECT_TRUE(seg::cut_for_search("").empty());
}

// Each byte that does not start a well-formed UTF-8 sequence is one piece of
// its own, exactly where a lone punctuation byte would be.
TEST(Segment, InvalidUtf8BytesArePiecesOfTheirOwn) {
  struct Case {
    std::string text, same_shape;
  };
  const Case cases[] = {
      {"\x80", "!"},                                  // lone continuation byte
      {"中文\xff测试", "中文!测试"},                  // byte that never occurs in UTF-8
      {"数据\xC0\xAF库", "数据!!库"},                // overlong '/'
      {"\xED\xA0\x80代理", "!!!代理"},              // UTF-16 surrogate
      {"\xF4\x90\x80\x80超出范围", "!!!!超出范围"},  // above U+10FFFF
      {"中文\xE4\xB8测试", "中文!!测试"},            // truncated 中 inside a block
      {"结尾截断\xE4\xB8", "结尾截断!!"},            // truncated at the end
      {"abc\xfe\xfe" "def", "abc!!def"},
      {"\xF0\x9F\x98", "!!!"},                      // truncated emoji
  };
  auto shape = [](std::string_view base, const std::vector<std::string_view>& pieces) {
    std::vector<std::pair<std::ptrdiff_t, std::size_t>> s;
    for (auto p : pieces) s.emplace_back(p.data() - base.data(), p.size());
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.same_shape);
    ASSERT_EQ(c.text.size(), c.same_shape.size());
    EXPECT_EQ(shape(c.text, seg::cut(c.text)), shape(c.same_shape, seg::cut(c.same_shape)));
    EXPECT_EQ(shape(c.text, seg::cut_for_search(c.text)),
              shape(c.same_shape, seg::cut_for_search(c.same_shape)));
    EXPECT_EQ(shape(c.text, seg::cut(c.text, false)),
              shape(c.same_shape, seg::cut(c.same_shape, false)));
    expect_views_cover(c.text);
  }
}

// Megabyte texts: one long dictionary block, one long run the HMM has to
// take whole, and ordinary mixed text; no deep recursion, no quadratic work.
TEST(Segment, MegabyteTextsAreCutCompletely) {
  std::string block, unknown, mixed;
  while (block.size() < (1u << 20)) block += "中华人民共和国成立于一九四九年人工智能正在改变软件开发";
  while (unknown.size() < (1u << 20)) unknown += "龘靐齉䶮";
  for (std::size_t i = 0; mixed.size() < (1u << 20); ++i)
    mixed += "修改 src/main.rs 第" + std::to_string(i) + "行，成功率99.9%\r\n";
  for (const std::string* t : {&block, &unknown, &mixed}) expect_views_cover(*t);

  auto pieces = seg::cut(unknown);
  EXPECT_GT(pieces.size(), unknown.size() / 12);
}

// The segmenter is shared read-only: threads cutting at once, and loading
// the dictionary at once when this test runs in a process of its own (as
// under CTest), get exactly the pieces of a lone cut.
TEST(Segment, ConcurrentCutsAgreeWithALoneCut) {
  std::vector<std::string> texts = read_jsonl(kTestDir + "/segment/corpus.jsonl");
  std::vector<std::vector<Pieces>> got(8);
  std::vector<std::thread> threads;
  for (auto& mine : got)
    threads.emplace_back([&texts, &mine] {
      for (const auto& t : texts) mine.push_back(owned(seg::cut_for_search(t)));
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Pieces alone = owned(seg::cut_for_search(texts[i]));
    for (const auto& mine : got) ASSERT_EQ(mine[i], alone) << "line " << i + 1;
  }
}

}  // namespace
