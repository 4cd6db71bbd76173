/*
 * Turns a request path into a response by trying one fixed picture, the field-guide prefix, the
 * two workshop paths and then the embedded table, in that order. Table entries can be replaced by
 * a file from the override folder if it passes a UTF-8 check; disk-only pictures are taken from
 * the first candidate folder where the file opens. Whether an override folder is set also decides
 * how long pictures may be cached. The helpers share no mutable state, and a failed open only
 * moves the search on or falls back to embedded bytes.
 */
#include "routes/assets.hpp"

#include <array>
#include <cstring>
#include <string>

#include "core_model/file_read.hpp"
#include "core_model/unicode.hpp"
#include "http/request.hpp"

namespace quillmere_engine::routes::assets {
namespace {

constexpr std::string_view NOT_FOUND = "未找到该路由";
constexpr std::string_view NO_WORKSHOP_PICTURE = "找不到工坊插画";
constexpr std::string_view BAD_FIELDGUIDE_NAME = "无效的图鉴资源文件名";
constexpr std::string_view UNSUPPORTED_TYPE = "不支持的资源类型";
constexpr std::string_view NO_FIELDGUIDE_PICTURE = "未找到该图鉴资源";

constexpr std::string_view FIELDGUIDE_PREFIX = "/assets/fieldguide/";
constexpr std::string_view WORKBUDDY_PATH = "/assets/agents/workbuddy.png";
constexpr std::string_view WORKSHOP_PICTURES[] = {"/assets/workshop/kitchen.webp", "/assets/workshop/animals.webp"};

constexpr const char* NO_STORE = "no-store";
constexpr const char* ONE_HOUR = "max-age=3600";

// Files larger than this are not UI files; a picture folder is no place for them.
constexpr std::size_t MAX_DISK_FILE = 32u << 20;
// The piece of an override file checked at a time.
constexpr std::size_t CHECK_PIECE = 64u << 10;

struct TypeByEnding {
  std::string_view ending;
  const char* content_type;
};
constexpr TypeByEnding FIELDGUIDE_TYPES[] = {
    {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},  {".png", "image/png"},
    {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".json", "application/json; charset=utf-8"},
};

http::Response ok(std::string body, const char* content_type, const char* cache) {
  http::Response r;
  r.status = 200;
  r.reason = "OK";
  r.content_type = content_type;
  r.cache_control = cache;
  r.body = std::move(body);
  return r;
}

// Disk files and embedded files are sent from where they are, never copied
// whole for each client.
http::Response ok_file(std::shared_ptr<const http::FileBody> file, const char* content_type, const char* cache) {
  http::Response r = ok({}, content_type, cache);
  r.file = std::move(file);
  return r;
}

// The response refers to `bytes` without copying them, so they must outlive the sending; entries
// of the embedded table do.
http::Response ok_embedded(std::string_view bytes, const char* content_type, const char* cache) {
  http::Response r = ok({}, content_type, cache);
  r.shared_body = http::SharedBytes{bytes, nullptr};
  return r;
}

const char* picture_cache(const AppState& state) { return state.ui_dir ? NO_STORE : ONE_HOUR; }

const EmbeddedAsset* find_embedded(std::string_view path) {
  for (const auto& a : embedded_assets())
    if (a.path == path) return &a;
  return nullptr;
}

// Expects the name already percent-decoded: "%2e%2e%2fa.png" arrives as "../a.png" and fails on
// its first dot. Slashes, backslashes, spaces and non-ASCII bytes fail the character test, so the
// name stays a single path component.
bool valid_fieldguide_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Endings are compared case-sensitively, so "a.PNG" has no type and gets null.
const char* fieldguide_type(std::string_view name) {
  if (name.size() < 4) return nullptr;
  for (const auto& t : FIELDGUIDE_TYPES)
    if (name.ends_with(t.ending)) return t.content_type;
  return nullptr;
}

std::expected<std::shared_ptr<const http::FileBody>, std::error_code> open_disk(const std::filesystem::path& p) {
  return http::FileBody::open(p, MAX_DISK_FILE);
}

// Bytes at the end of `s` that begin a UTF-8 sequence the next piece ends.
std::size_t cut_sequence(std::string_view s) {
  // A UTF-8 sequence has at most four bytes, so an unfinished one leaves at most three here. For a
  // piece ending in E4 BD, BD is skipped as a continuation byte, then E4 announces 3 bytes with 2
  // present, and 2 is returned. With E4 BD A0 the sequence is complete and the result is 0.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  // Reached for empty input or when only continuation bytes were seen; nothing is held back, and
  // the validity check judges them.
  return 0;
}

// True when the file's first `size()` bytes are well-formed UTF-8, read a
// piece at a time.
bool is_utf8_file(const http::FileBody& file) {
  // The extra three bytes hold the longest carried tail in front of a full piece.
  std::array<char, CHECK_PIECE + 3> buffer;
  std::size_t carried = 0;
  std::uint64_t offset = 0;
  while (offset < file.size()) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHECK_PIECE, file.size() - offset));
    const long n = file.read_at(offset, std::span<char>(buffer.data() + carried, want));
    if (n <= 0) return false;  // shorter than it was, or unreadable
    offset += static_cast<std::uint64_t>(n);
    const std::string_view piece(buffer.data(), carried + static_cast<std::size_t>(n));
    // At the end of the file nothing is held back, so a sequence broken off there reaches the
    // check and fails it.
    const std::size_t cut = offset < file.size() ? cut_sequence(piece) : 0;
    if (!core_model::unicode::is_valid_utf8(piece.substr(0, piece.size() - cut))) return false;
    // Source and target lie in the same buffer and may overlap after a short read, hence memmove.
    std::memmove(buffer.data(), piece.data() + piece.size() - cut, cut);
    carried = cut;
  }
  return true;
}

http::Response serve_embedded(const AppState& state, const EmbeddedAsset& asset) {
  if (state.ui_dir) {
    // A broken override file is silently replaced by the embedded copy.
    auto file = open_disk(std::filesystem::path(*state.ui_dir) / std::string(asset.name));
    if (file && is_utf8_file(**file)) return ok_file(std::move(*file), asset.content_type, NO_STORE);
  }
  return ok_embedded(asset.bytes, asset.content_type, NO_STORE);
}

http::Response serve_workshop(const AppState& state, std::string_view path) {
  // The leading slash must go: joining a folder with an absolute path would discard the folder.
  const std::string rel(path.substr(1));
  for (const auto& dir : ui_dir_candidates(state))
    if (auto file = open_disk(dir / rel)) return ok_file(std::move(*file), "image/webp", picture_cache(state));
  return http::json_error(404, NO_WORKSHOP_PICTURE);
}

http::Response serve_fieldguide(const AppState& state, std::string_view path) {
  const std::string name = http::percent_decode(path.substr(FIELDGUIDE_PREFIX.size()));
  if (!valid_fieldguide_name(name)) return http::json_error(400, BAD_FIELDGUIDE_NAME);
  const char* type = fieldguide_type(name);
  if (!type) return http::json_error(404, UNSUPPORTED_TYPE);
  const bool image = std::string_view(type).starts_with("image/");
  // JSON is not cached even without an override folder; only images get the hour.
  const char* cache = (!state.ui_dir && image) ? ONE_HOUR : NO_STORE;
  for (const auto& dir : ui_dir_candidates(state))
    if (auto file = open_disk(dir / "assets" / "fieldguide" / name)) return ok_file(std::move(*file), type, cache);
  return http::json_error(404, NO_FIELDGUIDE_PICTURE);
}

}  // namespace

// Folders are listed without checking that they exist; a missing one simply fails when a file in
// it is opened.
std::vector<std::filesystem::path> ui_dir_candidates(const AppState& state) {
  std::vector<std::filesystem::path> out;
  if (state.ui_dir) out.emplace_back(*state.ui_dir);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return out;
  const auto dir = exe.parent_path();
  out.push_back(dir / "ui");
  out.push_back(dir / ".." / "Resources" / "ui");
  out.push_back(dir);
  return out;
}

http::Response serve_asset(const AppState& state, std::string_view path) {
  // Answered before the table lookup at the end, so this picture skips the override folder and its
  // UTF-8 check, which PNG bytes would fail.
  if (path == WORKBUDDY_PATH) {
    const EmbeddedAsset* a = find_embedded(path);
    if (!a) return http::json_error(404, NOT_FOUND);
    return ok_embedded(a->bytes, "image/png", picture_cache(state));
  }
  if (path.size() >= FIELDGUIDE_PREFIX.size() && path.starts_with(FIELDGUIDE_PREFIX))
    return serve_fieldguide(state, path);
  for (auto w : WORKSHOP_PICTURES)
    if (path == w) return serve_workshop(state, path);
  if (const EmbeddedAsset* a = find_embedded(path)) return serve_embedded(state, *a);
  return http::json_error(404, NOT_FOUND);
}

}  // namespace quillmere_engine::routes::assets
