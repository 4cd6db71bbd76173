// GET /api/mere: the optional scene file "mere.json" beside the database,
// which names a weather, a visiting animal and a one-line note for the farm
// view. The engine only reads it: opened without following a link and
// without blocking, checked on the descriptor (a regular file of at most
// 2048 bytes) before a byte is read. Nothing is cached. A route body of the
// frame (routes/frame.hpp); blocking, on the pool.
#pragma once

#include <string>
#include <string_view>

#include "routes/frame.hpp"

namespace quillmere_engine::routes::live {

inline constexpr std::size_t SCENE_FILE_LIMIT = 2048;
inline constexpr std::size_t SCENE_NOTE_LIMIT = 60;  // characters
inline constexpr std::string_view SCENE_NOT_REGULAR = "mere.json 只接受 2 KB 以内的普通文件";
inline constexpr std::string_view SCENE_UNREADABLE = "无法读取 mere.json";
inline constexpr std::string_view SCENE_BAD_FORMAT = "请检查 mere.json 的格式、天气和访客名称";
inline constexpr std::string_view SCENE_BAD_NOTE = "mere.json 的留言限一行，最多 60 个字";

// True when the note has more than 60 characters or a control character
// (U+0000..U+001F, U+007F..U+009F).
bool scene_note_invalid(std::string_view note);

// The scene {note, visitor, weather} of the file beside `db_path`, {}
// without a file, or the refusal.
RouteResult<Answer> read_scene(const std::string& db_path);
// GET /api/mere: `read_scene` beside the engine's database.
RouteResult<Answer> mere_scene(Call& call);

}  // namespace quillmere_engine::routes::live
