#include "routes/assets.hpp"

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

const char* picture_cache(const AppState& state) { return state.ui_dir ? NO_STORE : ONE_HOUR; }

const EmbeddedAsset* find_embedded(std::string_view path) {
  for (const auto& a : embedded_assets())
    if (a.path == path) return &a;
  return nullptr;
}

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

const char* fieldguide_type(std::string_view name) {
  if (name.size() < 4) return nullptr;
  for (const auto& t : FIELDGUIDE_TYPES)
    if (name.ends_with(t.ending)) return t.content_type;
  return nullptr;
}

std::expected<std::string, std::error_code> read_disk(const std::filesystem::path& p) {
  return core_model::file_read::read_regular_file(p, MAX_DISK_FILE);
}

http::Response serve_embedded(const AppState& state, const EmbeddedAsset& asset) {
  if (state.ui_dir) {
    // A broken override file is silently replaced by the embedded copy.
    auto text = read_disk(std::filesystem::path(*state.ui_dir) / std::string(asset.name));
    if (text && core_model::unicode::is_valid_utf8(*text)) return ok(std::move(*text), asset.content_type, NO_STORE);
  }
  return ok(std::string(asset.bytes), asset.content_type, NO_STORE);
}

http::Response serve_workshop(const AppState& state, std::string_view path) {
  const std::string rel(path.substr(1));
  for (const auto& dir : ui_dir_candidates(state))
    if (auto bytes = read_disk(dir / rel)) return ok(std::move(*bytes), "image/webp", picture_cache(state));
  return http::json_error(404, NO_WORKSHOP_PICTURE);
}

http::Response serve_fieldguide(const AppState& state, std::string_view path) {
  const std::string name = http::percent_decode(path.substr(FIELDGUIDE_PREFIX.size()));
  if (!valid_fieldguide_name(name)) return http::json_error(400, BAD_FIELDGUIDE_NAME);
  const char* type = fieldguide_type(name);
  if (!type) return http::json_error(404, UNSUPPORTED_TYPE);
  const bool image = std::string_view(type).starts_with("image/");
  const char* cache = (!state.ui_dir && image) ? ONE_HOUR : NO_STORE;
  for (const auto& dir : ui_dir_candidates(state))
    if (auto bytes = read_disk(dir / "assets" / "fieldguide" / name)) return ok(std::move(*bytes), type, cache);
  return http::json_error(404, NO_FIELDGUIDE_PICTURE);
}

}  // namespace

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
  if (path == WORKBUDDY_PATH) {
    const EmbeddedAsset* a = find_embedded(path);
    if (!a) return http::json_error(404, NOT_FOUND);
    return ok(std::string(a->bytes), "image/png", picture_cache(state));
  }
  if (path.size() >= FIELDGUIDE_PREFIX.size() && path.starts_with(FIELDGUIDE_PREFIX))
    return serve_fieldguide(state, path);
  for (auto w : WORKSHOP_PICTURES)
    if (path == w) return serve_workshop(state, path);
  if (const EmbeddedAsset* a = find_embedded(path)) return serve_embedded(state, *a);
  return http::json_error(404, NOT_FOUND);
}

}  // namespace quillmere_engine::routes::assets
