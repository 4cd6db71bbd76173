/*
 * Writes review evidence and whole review inputs as compact JSON, appended piece by piece to a
 * string the caller owns. Field order, spacing and escapes are fixed here, so equal inputs give
 * equal bytes. The candidate collector hashes review_input_json to recognise input already
 * reviewed; changing any of this output changes those hashes, and old reviews would no longer
 * match.
 */
#include "core_miner/review_engine/payload.hpp"

#include "core_model/unicode.hpp"

namespace core_miner::review_engine {

namespace unicode = core_model::unicode;

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_i64(std::string& out, int64_t v) { out += std::to_string(v); }

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Valid multi-byte characters are copied unescaped and invalid bytes become U+FFFD, so the
    // output stays valid UTF-8. The loop relies on decode giving a length above zero even for
    // invalid input.
    if (c >= 0x80) {
      const auto d = unicode::decode(text, i);
      if (d.valid) out.append(text.substr(i, d.len));
      else out += "\xEF\xBF\xBD";
      i += d.len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void append_evidence_json(std::string& out, const core_store::fieldguide::ReviewEvidence& e) {
  out += "{\"session_id\":";
  append_json_string(out, e.session_id);
  out += ",\"event_id\":";
  append_json_string(out, e.event_id);
  out += ",\"event_seq\":";
  append_i64(out, e.event_seq);
  out += ",\"ts_ms\":";
  append_i64(out, e.ts_ms);
  out += ",\"role\":";
  append_json_string(out, core_store::fieldguide::to_string(e.role));
  out += ",\"text\":";
  append_json_string(out, e.text);
  out += ",\"claims\":[";
  // The comma goes before every item but the first, so an empty list comes out as [].
  for (std::size_t i = 0; i < e.claims.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, core_store::fieldguide::to_string(e.claims[i]));
  }
  out += "]}";
}

void append_evidence_list_json(std::string& out, std::span<const core_store::fieldguide::ReviewEvidence> items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append_evidence_json(out, items[i]);
  }
  out += ']';
}

// Each triple becomes an inner array whose meaning rests on position alone, so the caller must
// keep its order.
void append_triples_json(std::string& out, std::span<const std::array<std::string, 3>> triples) {
  out += '[';
  for (std::size_t i = 0; i < triples.size(); ++i) {
    if (i) out += ',';
    out += '[';
    for (std::size_t k = 0; k < 3; ++k) {
      if (k) out += ',';
      append_json_string(out, triples[i][k]);
    }
    out += ']';
  }
  out += ']';
}

std::string review_input_json(std::string_view policy, std::string_view title,
                              const std::optional<std::string>& directory,
                              std::span<const core_store::fieldguide::ReviewEvidence> evidence, int64_t turns,
                              std::span<const std::array<std::string, 3>> members) {
  // The outer value is an array without keys, so each part is known by its place.
  std::string out = "[";
  append_json_string(out, policy);
  out += ',';
  append_json_string(out, title);
  out += ',';
  // A missing directory is written as null, which holds its place and stays distinct from an empty
  // string.
  if (directory) append_json_string(out, *directory);
  else out += "null";
  out += ',';
  append_evidence_list_json(out, evidence);
  out += ',';
  append_i64(out, turns);
  out += ',';
  append_triples_json(out, members);
  out += ']';
  return out;
}

}  // namespace core_miner::review_engine
