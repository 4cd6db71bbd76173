// The record rules of the WorkBuddy parser, over parsed simdjson values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <simdjson.h>

namespace core_ingest::parsers::workbuddy {

// What one accepted record is.
struct UserText { std::string text; };
struct AssistantText { std::string text; };
struct ToolCall { std::string name; };
struct ToolResult { std::optional<std::string> name; bool is_error = false; };
struct AbortedTurn {};
using WorkbuddyRecord = std::variant<UserText, AssistantText, ToolCall, ToolResult, AbortedTurn>;

// The classification of one parsed record of session `wanted_id`; nullopt
// for records of other sessions, side chains, meta records and unknown shapes.
std::optional<WorkbuddyRecord> parse_workbuddy_record(const simdjson::dom::element& record,
                                                      std::string_view wanted_id);

}  // namespace core_ingest::parsers::workbuddy
