// The step rules of the Antigravity parser, over parsed simdjson values.
#pragma once

#include <string>
#include <string_view>

#include <simdjson.h>

namespace core_ingest::parsers::antigravity {

// Short summary of a tool step: name, file name, first changed line of an edit.
std::string tool_step_summary(std::string_view tool_name, const simdjson::dom::element& call);

}  // namespace core_ingest::parsers::antigravity
