// This system's words that depend on the system it runs on, one row per
// system: macOS names its app bundle, its folders and the Command key, every
// other system the engine's own folder and the Ctrl key. The row is chosen
// once, for the system the program is built for. Constants only; any thread.
#pragma once

#include <string_view>

namespace core_model {

struct PlatformWords {
  std::string_view ctl_not_found;  // no usable quillmere-ctl where the engine looks
  std::string_view sync_key;       // the shortcut that reads the agents' logs now
};

inline constexpr PlatformWords MAC_PLATFORM_WORDS{
    .ctl_not_found = "找不到可执行的 quillmere-ctl。请从「应用程序」打开完整的 Quillmere 后重试。",
    .sync_key = "⌘R",
};

inline constexpr PlatformWords OTHER_PLATFORM_WORDS{
    .ctl_not_found = "找不到可执行的 quillmere-ctl。它应和 quillmere-engine 在同一个文件夹里，请放回那里后重试。",
    .sync_key = "Ctrl+R",
};

#if defined(__APPLE__)
inline constexpr const PlatformWords& PLATFORM_WORDS = MAC_PLATFORM_WORDS;
#else
inline constexpr const PlatformWords& PLATFORM_WORDS = OTHER_PLATFORM_WORDS;
#endif

}  // namespace core_model
