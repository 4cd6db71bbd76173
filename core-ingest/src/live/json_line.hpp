// One JSON line of an agent's log as a JSON value, read by simdjson and
// built into the value type the live rules read. Same verdicts as the
// value type's own parser (which reads the rare line simdjson refuses, such
// as one with an integer beyond 64 bits); a repeated key keeps its last
// value. One reader per thread.
#pragma once

#include <string_view>

#include <simdjson.h>

#include "core_ingest/live/observation.hpp"

namespace core_ingest::live {

class JsonLineReader {
 public:
  // The value of `text` (white space around it allowed), or a discarded
  // value when it is not one JSON document.
  Json parse(std::string_view text);

 private:
  simdjson::dom::parser parser_;
};

}  // namespace core_ingest::live
