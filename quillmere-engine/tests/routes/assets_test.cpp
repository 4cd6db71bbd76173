// The asset router: embedded files, the live override folder, the disk-only
// pictures, field-guide name checks and cache rules.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "core_model/testing/temp_dir.hpp"
#include "routes/assets.hpp"

namespace fs = std::filesystem;
using quillmere_engine::AppState;
using quillmere_engine::routes::assets::embedded_assets;
using quillmere_engine::routes::assets::serve_asset;
using quillmere_engine::routes::assets::ui_dir_candidates;

namespace {

void write_file(const fs::path& p, const std::string& bytes) {
  // Parent folders come first because a stream does not create them. The temporary stream closes
  // at the end of its statement, so the bytes are on disk before the next request reads the path.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The bytes an answer sends, whichever form its body has.
std::string bytes_of(const quillmere_engine::http::Response& r) {
  // An answer without an open file carries its bytes in memory, and payload() gives them.
  if (!r.file) return std::string(r.payload());
  std::string out(r.file->size(), '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked, so reading goes on from the offset reached. A
  // result of zero or below ends it.
  while (got < out.size()) {
    const long n = r.file->read_at(got, std::span<char>(out.data() + got, out.size() - got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // After an early stop the string is cut to what was really read, so a short file shows up as a
  // mismatch and not as trailing zero bytes.
  out.resize(got);
  return out;
}

std::string error_of(const quillmere_engine::http::Response& r) {
  // Parsing throws when the body is not JSON, and at() throws when there is no "error" key, so
  // either case fails the calling test.
  auto j = nlohmann::json::parse(r.body);
  return j.at("error").get<std::string>();
}

// The router runs inside the test process, so its own folder is the one holding the test binary,
// read here from the Linux proc link.
fs::path exe_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

}  // namespace

TEST(AssetRouter, EmbeddedTableHoldsEveryUiFile) {
  // The count is pinned, so adding or dropping an embedded file means changing this number too.
  EXPECT_EQ(embedded_assets().size(), 35u);
  for (const auto& a : embedded_assets()) EXPECT_FALSE(a.bytes.empty()) << a.path;
}

TEST(AssetRouter, MainPageAndUnknownPaths) {
  AppState s;
  auto page = serve_asset(s, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_STREQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_STREQ(page.cache_control, "no-store");
  EXPECT_NE(bytes_of(page).find("<title>Quillmere | 本地 AI 复盘与记忆</title>"), std::string::npos);
  // The two scripts answer with different JavaScript types, so each is pinned on its own.
  EXPECT_STREQ(serve_asset(s, "/logic.js").content_type, "application/javascript; charset=utf-8");
  EXPECT_STREQ(serve_asset(s, "/app.js").content_type, "text/javascript; charset=utf-8");
  EXPECT_STREQ(serve_asset(s, "/style.css").content_type, "text/css; charset=utf-8");
  EXPECT_STREQ(serve_asset(s, "/assets/agents/codex.svg").content_type, "image/svg+xml");
  // Paths match exactly: "/index.html" is no second name for "/", a trailing slash is not dropped,
  // and ".." is not folded into "/app.js".
  for (const char* p : {"/index.html", "/api/nothing", "/assets/workshop/other.webp", "/app.js/", "/../app.js"}) {
    auto r = serve_asset(s, p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(error_of(r), "未找到该路由") << p;
  }
}

TEST(AssetRouter, OverrideFolderIsReadOnEveryRequest) {
  core_model::testing::TempDir dir;
  AppState s;
  s.ui_dir = dir.path().string();
  // A state with no override folder gives the reference copy that the fallbacks below are compared
  // with.
  const std::string embedded = bytes_of(serve_asset(AppState{}, "/app.js"));
  write_file(dir.path() / "app.js", "console.log('live');");
  auto r = serve_asset(s, "/app.js");
  EXPECT_EQ(bytes_of(r), "console.log('live');");
  EXPECT_STREQ(r.cache_control, "no-store");
  // The same state serves both requests, so the return to the embedded copy shows that a deleted
  // override is noticed without a restart.
  fs::remove(dir.path() / "app.js");
  EXPECT_EQ(bytes_of(serve_asset(s, "/app.js")), embedded);
  // Not UTF-8: the embedded copy is served.
  write_file(dir.path() / "app.js", std::string("\xff\xfe bad", 6));
  EXPECT_EQ(bytes_of(serve_asset(s, "/app.js")), embedded);
  // The mascot page lives under its own name.
  write_file(dir.path() / "mascot" / "index.html", "<p>hud</p>");
  EXPECT_EQ(bytes_of(serve_asset(s, "/live-hud.html")), "<p>hud</p>");
}

// No answer holds a copy of its file: embedded bytes are sent from where
// they lie, an override file from the open file, checked as UTF-8 a piece at
// a time (a character cut by a piece's end is still whole).
TEST(AssetRouter, FilesAreSentFromWhereTheyLie) {
  AppState plain;
  const auto embedded = serve_asset(plain, "/app.js");
  const auto* entry = &*std::find_if(embedded_assets().begin(), embedded_assets().end(),
                                     [](const auto& a) { return a.path == "/app.js"; });
  // Comparing addresses, not contents, is what proves that no copy was made.
  EXPECT_EQ(embedded.payload().data(), entry->bytes.data());
  EXPECT_TRUE(embedded.body.empty());

  core_model::testing::TempDir dir;
  AppState s;
  s.ui_dir = dir.path().string();
  const std::string wide = "\xe4\xb8\xad";  // one character in three bytes
  // With cut 1 the first piece holds 65535 letters and one byte of the character; with cut 2 it
  // holds 65534 letters and two bytes. Either way the rest arrives in the next piece.
  for (std::size_t cut : {1u, 2u}) {
    // The character straddles the end of the first 64 KiB piece.
    const std::string good = std::string(65536 - cut, 'a') + wide + std::string(100, 'b');
    write_file(dir.path() / "app.js", good);
    auto r = serve_asset(s, "/app.js");
    ASSERT_TRUE(r.file) << cut;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(bytes_of(r), good) << cut;
  }
  // A bad byte past the first piece, or a character cut by the file's end.
  for (const std::string& bad : {std::string(70000, 'a') + "\xff", std::string(65536, 'a') + wide.substr(0, 2)}) {
    write_file(dir.path() / "app.js", bad);
    // The size in the message tells the cases apart: 70001 bytes for the stray byte, 65538 for the
    // cut character.
    EXPECT_EQ(bytes_of(serve_asset(s, "/app.js")), bytes_of(embedded)) << bad.size();
  }
}

TEST(AssetRouter, WorkbuddyMarkIsNeverReadFromDisk) {
  core_model::testing::TempDir dir;
  write_file(dir.path() / "assets" / "agents" / "workbuddy.png", "not the embedded one");
  AppState plain;
  AppState over;
  over.ui_dir = dir.path().string();
  auto a = serve_asset(plain, "/assets/agents/workbuddy.png");
  auto b = serve_asset(over, "/assets/agents/workbuddy.png");
  EXPECT_EQ(bytes_of(a), bytes_of(b));
  // The first byte of a PNG signature is not a letter, so the readable part starts at offset 1.
  EXPECT_EQ(bytes_of(a).substr(1, 3), "PNG");
  EXPECT_STREQ(a.cache_control, "max-age=3600");
  // The cache rule follows the state and not the source of the bytes: with an override folder set,
  // even this embedded picture is not cached.
  EXPECT_STREQ(b.cache_control, "no-store");
  EXPECT_STREQ(a.content_type, "image/png");
}

TEST(AssetRouter, FieldGuideNames) {
  AppState s;
  struct Case {
    std::string path;
    int status;
    const char* error;
  };
  // With ".png" added, these 124 letters make a name of 128, the longest accepted. It gets as far
  // as the disk lookup, while the 129-letter row is refused as a name.
  const std::string n128(124, 'a');
  // The rows also pin the order of checks: name, then type, then disk. The 129 letters have no
  // extension, yet get the name error with 400. "bird.PNG" shows that the extension is
  // case-sensitive.
  const Case cases[] = {
      {"/assets/fieldguide/", 400, "无效的图鉴资源文件名"},
      {"/assets/fieldguide/a%2Fb.png", 400, "无效的图鉴资源文件名"},
      {"/assets/fieldguide/a%5Cb.png", 400, "无效的图鉴资源文件名"},
      {"/assets/fieldguide/.x.png", 400, "无效的图鉴资源文件名"},
      {"/assets/fieldguide/a..b.png", 400, "无效的图鉴资源文件名"},
      {"/assets/fieldguide/%2E%2E%2Fetc.png", 400, "无效的图鉴资源文件名"},
      {"/assets/fieldguide/a+b.png", 400, "无效的图鉴资源文件名"},
      {"/assets/fieldguide/%E9%B8%9F.png", 400, "无效的图鉴资源文件名"},
      {"/assets/fieldguide/" + std::string(129, 'a'), 400, "无效的图鉴资源文件名"},
      {"/assets/fieldguide/bird.PNG", 404, "不支持的资源类型"},
      {"/assets/fieldguide/png", 404, "不支持的资源类型"},
      {"/assets/fieldguide/bird.gif", 404, "不支持的资源类型"},
      {"/assets/fieldguide/" + n128 + ".png", 404, "未找到该图鉴资源"},
      {"/assets/fieldguide/missing-bird_1.jpeg", 404, "未找到该图鉴资源"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(s, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    // Two different refusals share status 404, so the text is needed to tell them apart.
    EXPECT_EQ(error_of(r), c.error) << c.path;
  }
}

TEST(AssetRouter, PicturesFromTheCandidateFolders) {
  AppState s;
  const auto candidates = ui_dir_candidates(s);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], exe_dir() / "ui");
  // The paths are compared as built, with ".." left in, so the router must not normalise them.
  EXPECT_EQ(candidates[1], exe_dir() / ".." / "Resources" / "ui");
  EXPECT_EQ(candidates[2], exe_dir());

  // A picture only under the bundle's resources folder is found.
  const std::string tag = std::to_string(::getpid());
  const fs::path dir = exe_dir() / ".." / "Resources" / "ui" / "assets" / "fieldguide";
  // These files go into a real folder beside the test binary, so the process id in the name keeps
  // parallel runs from touching each other's files.
  const std::string bird = "qm-test-bird-" + tag + ".png";
  const std::string index = "qm-test-index-" + tag + ".json";
  write_file(dir / bird, "PNGDATA");
  write_file(dir / index, "{}");
  auto r = serve_asset(s, "/assets/fieldguide/" + bird);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(bytes_of(r), "PNGDATA");
  EXPECT_STREQ(r.content_type, "image/png");
  EXPECT_STREQ(r.cache_control, "max-age=3600");
  auto j = serve_asset(s, "/assets/fieldguide/" + index);
  EXPECT_STREQ(j.content_type, "application/json; charset=utf-8");
  // The index is not cached even without an override folder, unlike the picture above.
  EXPECT_STREQ(j.cache_control, "no-store");
  // The checks above do not return on failure, so this clean-up still runs after a mismatch.
  fs::remove(dir / bird);
  fs::remove(dir / index);

  // With an override folder it comes first and nothing is cached.
  core_model::testing::TempDir over;
  AppState o;
  o.ui_dir = over.path().string();
  EXPECT_EQ(ui_dir_candidates(o).front(), over.path());
  write_file(over.path() / "assets" / "fieldguide" / "owl.webp", "W");
  write_file(over.path() / "assets" / "workshop" / "kitchen.webp", "K");
  auto owl = serve_asset(o, "/assets/fieldguide/owl.webp");
  EXPECT_EQ(bytes_of(owl), "W");
  EXPECT_STREQ(owl.cache_control, "no-store");
  auto k = serve_asset(o, "/assets/workshop/kitchen.webp");
  EXPECT_EQ(bytes_of(k), "K");
  EXPECT_STREQ(k.content_type, "image/webp");
  EXPECT_STREQ(k.cache_control, "no-store");
  // A folder of that name is no picture.
  fs::create_directories(over.path() / "assets" / "fieldguide" / "dir.png");
  // The name passes both the name and type checks and the path exists, so only a test for a
  // regular file can refuse it.
  EXPECT_EQ(serve_asset(o, "/assets/fieldguide/dir.png").status, 404);
  // This workshop name is known to the router and only its file is absent, hence a message of its
  // own. An unknown name such as other.webp gets the general route error.
  auto none = serve_asset(s, "/assets/workshop/animals.webp");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(error_of(none), "找不到工坊插画");
}
