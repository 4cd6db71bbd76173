// The one strict reader of AI answer records and the small JSON documents the
// miners keep: a record is described by a table (key, type, required or
// default, open or closed) and read from an object or from an array of its
// field values in declaration order. Exact keys, no coercion, a repeated key
// fails, unknown keys are skipped (open) or fail (closed), at most 127 nested
// levels, only white space after the value. Errors carry the reader's message
// and the 1-based line and column (bytes) where reading stopped.
//
// Pure; tables are built once and shared read-only; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace core_miner::provider {

struct DecodeError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // "{message} at line {line} column {column}"
  std::string display() const;
};

struct RecordSpec;

struct TypeSpec {
  enum class Kind { Text, Flag, I64, U64, List, Record, Enum, OptionalEnum, StringMap };
  Kind kind = Kind::Text;
  std::shared_ptr<const TypeSpec> element;  // List
  const RecordSpec* record = nullptr;       // Record
  std::vector<std::string_view> variants;   // Enum, OptionalEnum
};

struct FieldSpec {
  std::string_view key;
  TypeSpec type;
  // The value when the key is absent; nullopt means required.
  std::optional<nlohmann::ordered_json> fallback;
};

struct RecordSpec {
  std::string_view name;  // short type name, e.g. "LlmOrganizeOutput"
  bool closed = false;    // closed records refuse keys they do not name
  std::vector<FieldSpec> fields;
};

// The whole text as one record: an object with every field in declaration
// order (defaults filled in; enumerations as their names; an absent optional
// enumeration as null).
std::expected<nlohmann::ordered_json, DecodeError> decode_answer(std::string_view text, const RecordSpec& record);
// As `decode_answer`, with a top-level `null` meaning no record.
std::expected<std::optional<nlohmann::ordered_json>, DecodeError> decode_optional_answer(std::string_view text,
                                                                                        const RecordSpec& record);
// Any JSON value under the same rules of white space, nesting and trailing
// characters (a repeated key keeps its later value).
std::expected<nlohmann::json, DecodeError> decode_json_value(std::string_view text);

// The answer records and stored documents read with `decode_answer`.
namespace records {
const RecordSpec& llm_organize_output();
const RecordSpec& llm_task_card_entry();
const RecordSpec& llm_taxonomy_output();
const RecordSpec& llm_role_entry();
const RecordSpec& consolidated();
const RecordSpec& automatic();
const RecordSpec& index();
const RecordSpec& pointer();
const RecordSpec& rollout();
const RecordSpec& raw_whip_llm_output();
const RecordSpec& raw_one_shot_llm_output();
const RecordSpec& one_shot_case_output();
const RecordSpec& point_ref();
const RecordSpec& review_rule_slots();
const RecordSpec& claim_refs();
const RecordSpec& specimen_flavor_output();
const RecordSpec& decision();
const RecordSpec& raw_verdict();
const RecordSpec& raw_catchup_item();
const RecordSpec& raw_catchup_action();
}  // namespace records

}  // namespace core_miner::provider
