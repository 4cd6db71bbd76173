// Tool-call classes: every tool call of a session falls into one of eight
// classes, from its tool name and, for shell tools, from the words of its
// command. The session trace and the session strip count calls by class.
// Pure, stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace core_store::zivid {

// The classes in their fixed table order; the order indexes the counters and
// breaks ties in `kind_counts`.
inline constexpr std::array<std::string_view, 8> kToolClasses{"read",   "research", "edit", "run",
                                                              "verify", "browser",  "plan", "other"};

using ClassCounters = std::array<int64_t, 8>;

// Index of a class name in `kToolClasses`; 7 ("other") for unknown names.
std::size_t class_index(std::string_view kind);

struct KindCount {
  std::string kind;
  int64_t n = 0;  // always at least 1
};

// One entry per class counted above 0, highest count first, ties in table order.
std::vector<KindCount> kind_counts(const ClassCounters& counters);

// The class of a tool call from its tool name and its event's short summary.
std::string_view classify_tool(std::string_view tool_name, std::string_view short_summary);

// Words of a command: pieces between characters that are not ASCII letters,
// digits, '-', '.' or '_'; empty pieces dropped.
std::vector<std::string_view> command_words(std::string_view command);

nlohmann::ordered_json to_json(const KindCount& v);

}  // namespace core_store::zivid
