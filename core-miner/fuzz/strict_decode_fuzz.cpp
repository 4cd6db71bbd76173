// The strict answer reader over a record with a field of every kind, read
// open and closed, and as a plain JSON value. A record that reads must read
// again, to the same value, from its own compact form.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core_miner/provider/decode.hpp"
#include "fuzz_util.hpp"

namespace {
using namespace core_miner::provider;
using Kind = TypeSpec::Kind;

TypeSpec of(Kind kind) { return TypeSpec{kind, nullptr, nullptr, {}}; }
TypeSpec list_of(TypeSpec element) {
  return TypeSpec{Kind::List, std::make_shared<const TypeSpec>(std::move(element)), nullptr, {}};
}

const RecordSpec& inner() {
  static const RecordSpec spec{"Inner", true, {{"id", of(Kind::Text), std::nullopt},
                                               {"n", of(Kind::U64), nlohmann::ordered_json(0)}}};
  return spec;
}

RecordSpec every_kind(bool closed) {
  TypeSpec nested{Kind::Record, nullptr, &inner(), {}};
  TypeSpec level{Kind::Enum, nullptr, nullptr, {"low", "high"}};
  TypeSpec maybe{Kind::OptionalEnum, nullptr, nullptr, {"a", "b", "c"}};
  return RecordSpec{closed ? "Closed" : "Open",
                    closed,
                    {{"text", of(Kind::Text), std::nullopt},
                     {"flag", of(Kind::Flag), nlohmann::ordered_json(false)},
                     {"i", of(Kind::I64), nlohmann::ordered_json(0)},
                     {"u", of(Kind::U64), nlohmann::ordered_json(0)},
                     {"words", list_of(of(Kind::Text)), nlohmann::ordered_json::array()},
                     {"items", list_of(nested), nlohmann::ordered_json::array()},
                     {"level", level, nlohmann::ordered_json("low")},
                     {"maybe", maybe, nlohmann::ordered_json(nullptr)},
                     {"tags", of(Kind::StringMap), nlohmann::ordered_json::object()}}};
}

void check_error(const DecodeError& e) {
  miner_fuzz::require(!e.message.empty(), "an error has a message");
  miner_fuzz::require(e.line >= 1, "an error is placed");
}

void check_record(std::string_view text, const RecordSpec& spec) {
  const auto r = decode_answer(text, spec);
  if (!r) {
    check_error(r.error());
    return;
  }
  miner_fuzz::require(r->is_object() && r->size() == spec.fields.size(), "every field is present");
  std::size_t k = 0;
  for (auto it = r->begin(); it != r->end(); ++it, ++k)
    miner_fuzz::require(it.key() == spec.fields[k].key, "fields in declaration order");
  const auto again = decode_answer(r->dump(), spec);
  miner_fuzz::require(again.has_value() && *again == *r, "a record reads back from its own form");
  const auto optional = decode_optional_answer(text, spec);
  miner_fuzz::require(optional.has_value() && optional->has_value() && **optional == *r,
                      "the optional reader agrees");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const RecordSpec open = every_kind(false);
  static const RecordSpec closed = every_kind(true);
  const std::string_view text = miner_fuzz::as_text(data, size);
  check_record(text, open);
  check_record(text, closed);
  const auto value = decode_json_value(text);
  if (value) {
    const auto again = decode_json_value(value->dump());
    miner_fuzz::require(again.has_value() && *again == *value, "a value reads back from its own form");
  } else {
    check_error(value.error());
  }
  return 0;
}
