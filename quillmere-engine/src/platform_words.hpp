// The engine's words that depend on the system it runs on, one row per
// system: macOS names its app bundle and folders, every other system the
// engine's own folder. The row is chosen once, for the system the engine is
// built for. Constants only; any thread.
#pragma once

#include <string_view>

namespace quillmere_engine {

struct PlatformWords {
  std::string_view ctl_not_found;  // no usable quillmere-ctl where the engine looks
};

inline constexpr PlatformWords MAC_PLATFORM_WORDS{
    .ctl_not_found = "找不到可执行的 quillmere-ctl。请从「应用程序」打开完整的 Quillmere 后重试。",
};

inline constexpr PlatformWords OTHER_PLATFORM_WORDS{
    .ctl_not_found = "找不到可执行的 quillmere-ctl。它应和 quillmere-engine 在同一个文件夹里，请放回那里后重试。",
};

#if defined(__APPLE__)
inline constexpr const PlatformWords& PLATFORM_WORDS = MAC_PLATFORM_WORDS;
#else
inline constexpr const PlatformWords& PLATFORM_WORDS = OTHER_PLATFORM_WORDS;
#endif

}  // namespace quillmere_engine
