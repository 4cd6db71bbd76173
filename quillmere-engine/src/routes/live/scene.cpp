/*
 * Reads a small optional JSON file beside the database and turns it into a reply with a weather, a
 * visitor and a note. The file is opened once, and its type and size are checked on that
 * descriptor before the bytes are read and parsed. A missing file is a normal case and gives an
 * empty object, while other failures map to one of four fixed messages. No state is kept between
 * calls, so an edit to the file shows on the next request.
 */
#include "routes/live/scene.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core_model/unicode.hpp"
#include "routes/body.hpp"

namespace quillmere_engine::routes::live {

using http::Json;

namespace {

enum class Weather { sunny, rain, snow, dusk, night };
enum class Visitor { butterfly, frog, hare, fox, firefly };
// The names stand in the order of the enumerators. enum_names hands over names alone, without
// values, so a new enumerator needs its name at the same position.
constexpr std::string_view WEATHERS[] = {"sunny", "rain", "snow", "dusk", "night"};
constexpr std::string_view VISITORS[] = {"butterfly", "frog", "hare", "fox", "firefly"};
std::span<const std::string_view> enum_names(core_model::fields::Tag<Weather>) { return WEATHERS; }
std::span<const std::string_view> enum_names(core_model::fields::Tag<Visitor>) { return VISITORS; }

// The scene file: each member absent or null when not set; nothing else.
struct SceneFile {
  std::optional<Weather> weather;
  std::optional<Visitor> visitor;
  std::optional<std::string> note;
};

constexpr auto record_table(core_model::fields::Tag<SceneFile>) {
  namespace f = core_model::fields;
  constexpr auto kOptional = f::Presence::Optional;
  return f::table("SceneFile", true, f::field("weather", &SceneFile::weather, kOptional),
                  f::field("visitor", &SceneFile::visitor, kOptional), f::field("note", &SceneFile::note, kOptional));
}

// Closes the descriptor on every path.
struct Fd {
  // A negative value means nothing is open. A copy would close the same descriptor twice, so keep
  // it as one local.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Expects UTF-8 and decodes it by the lead byte. For C2 85 the length is 2 and cp becomes (2 << 6)
// | 5 = 0x85, a control character, so the note is refused. A line feed (0x0A) is refused too,
// which keeps the note to one line.
bool scene_note_invalid(std::string_view note) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < note.size();) {
    const auto c = static_cast<unsigned char>(note[i]);
    uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      len = 2;
      cp = c & 0x1F;
    }
    // The second bound stops a sequence cut off at the end from reading past the note.
    for (std::size_t k = 1; k < len && i + k < note.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(note[i + k]) & 0x3F);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    i += len;
    ++chars;
  }
  // Counts characters, not bytes: 60 characters of three bytes each pass at 180 bytes.
  return chars > SCENE_NOTE_LIMIT;
}

RouteResult<Answer> read_scene(const std::string& db_path) {
  const std::filesystem::path path = std::filesystem::path(db_path).parent_path() / "mere.json";
  // A link is refused by the open itself (ELOOP); a FIFO never blocks it.
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    // errno must be tested before lstat below, which may overwrite it.
    if (errno == ENOENT) return Json::object();
    if (errno == ELOOP) return std::unexpected(RouteError::bad_request(SCENE_NOT_REGULAR));
    // Refuse a directory the same way as any other non-regular file.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return std::unexpected(RouteError::bad_request(SCENE_NOT_REGULAR));
    return std::unexpected(RouteError::internal(SCENE_UNREADABLE));
  }
  struct stat st {};
  // Asking the descriptor, not the path, means the file checked is the file read even if the path
  // is replaced meanwhile.
  if (::fstat(file.fd, &st) != 0) return std::unexpected(RouteError::internal(SCENE_UNREADABLE));
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(SCENE_FILE_LIMIT))
    return std::unexpected(RouteError::bad_request(SCENE_NOT_REGULAR));
  std::string bytes;
  // One byte more than the limit, so growth after the size check is noticed: with 2048 bytes
  // collected the loop asks for one more, and getting it makes 2049, which is refused below.
  char buf[SCENE_FILE_LIMIT + 1];
  while (bytes.size() <= SCENE_FILE_LIMIT) {
    const ssize_t n = ::read(file.fd, buf, SCENE_FILE_LIMIT + 1 - bytes.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(RouteError::internal(SCENE_UNREADABLE));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  auto v = body::read_record<SceneFile>(bytes);
  if (!v) return std::unexpected(RouteError::bad_request(SCENE_BAD_FORMAT));
  if (bytes.size() > SCENE_FILE_LIMIT) return std::unexpected(RouteError::bad_request(SCENE_BAD_NOTE));
  if (v->note && scene_note_invalid(*v->note)) return std::unexpected(RouteError::bad_request(SCENE_BAD_NOTE));
  auto name_or_null = [](const auto& e) {
    return e ? http::OrderedJson(std::string(core_model::fields::enum_name(*e))) : http::OrderedJson(nullptr);
  };
  http::OrderedJson doc = http::OrderedJson::object();
  // All three keys are written, null when not set, so a file with no values still differs from a
  // missing file.
  doc["weather"] = name_or_null(v->weather);
  doc["visitor"] = name_or_null(v->visitor);
  doc["note"] = v->note ? http::OrderedJson(*v->note) : http::OrderedJson(nullptr);
  return doc;
}

RouteResult<Answer> mere_scene(Call& call) { return read_scene(call.state.db_path); }

}  // namespace quillmere_engine::routes::live
