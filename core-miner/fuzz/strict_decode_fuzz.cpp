// The strict answer reader over a record with a member of every kind, read
// open and closed, and as a plain JSON value. A record that reads must read
// again, to the same value, from its own JSON form.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_miner/provider/decode.hpp"
#include "core_model/fields_json.hpp"
#include "fuzz_util.hpp"

namespace fuzz_records {

namespace f = core_model::fields;

// Gives the same input bytes to the strict reader as an open record, as a closed record and as a
// plain JSON value. The record types exist to cover the member kinds, and the reader finds their
// tables through overloads on Tag, which is why these stand in the records' namespace. A
// successful read must survive a round trip through its JSON form, and a refused one must carry a
// usable error. A broken check aborts, which the fuzzer reports as a crash.
enum class Level { low, high };
enum class Letter { a, b, c };
constexpr std::string_view LEVELS[] = {"low", "high"};
constexpr std::string_view LETTERS[] = {"a", "b", "c"};
// The names are listed in the order of the enumerators and must stay so. The arrays live at
// namespace scope, so the returned span does not dangle.
inline std::span<const std::string_view> enum_names(f::Tag<Level>) { return LEVELS; }
inline std::span<const std::string_view> enum_names(f::Tag<Letter>) { return LETTERS; }

struct Inner {
  std::string id;
  uint64_t n = 0;
};
// id has no default and must be present, while n may be left out. This record is closed even
// inside the open variant of Every.
constexpr auto record_table(f::Tag<Inner>) {
  return f::table("Inner", true, f::field("id", &Inner::id), f::field("n", &Inner::n, f::Presence::Default));
}

// No member depends on Closed; the parameter only makes two distinct types, so that each can have
// its own table.
template <bool Closed>
struct Every {
  std::string text;
  bool flag = false;
  int64_t i = 0;
  uint64_t u = 0;
  std::vector<std::string> words;
  std::vector<Inner> items;
  Level level = Level::low;
  std::optional<Letter> maybe;
  std::map<std::string, std::string> tags;
};
// Only text is required, so a very short input can already read as a record and reach the
// round-trip checks.
template <bool Closed>
constexpr auto record_table(f::Tag<Every<Closed>>) {
  using R = Every<Closed>;
  constexpr auto d = f::Presence::Default;
  return f::table(Closed ? "Closed" : "Open", Closed, f::field("text", &R::text), f::field("flag", &R::flag, d),
                  f::field("i", &R::i, d), f::field("u", &R::u, d), f::field("words", &R::words, d),
                  f::field("items", &R::items, d), f::field("level", &R::level, d),
                  f::field("maybe", &R::maybe, d), f::field("tags", &R::tags, d));
}

}  // namespace fuzz_records

namespace {
using namespace core_miner::provider;

void check_error(const DecodeError& e) {
  miner_fuzz::require(!e.message.empty(), "an error has a message");
  miner_fuzz::require(e.line >= 1, "an error is placed");
}

// Records are compared through their JSON forms, so the structs need no equality operator. The raw
// input is no reference, since defaults may have filled members it lacks.
template <class R>
void check_record(std::string_view text) {
  const auto r = decode_answer<R>(text);
  if (!r) {
    check_error(r.error());
    return;
  }
  const auto form = core_model::fields::record_to_json(*r);
  const auto again = decode_answer<R>(form.dump());
  miner_fuzz::require(again.has_value() && core_model::fields::record_to_json(*again) == form,
                      "a record reads back from its own form");
  // Two layers are checked: the outer value says that reading succeeded, the inner one that a
  // record was present.
  const auto optional = decode_optional_answer<R>(text);
  miner_fuzz::require(optional.has_value() && optional->has_value() &&
                          core_model::fields::record_to_json(**optional) == form,
                      "the optional reader agrees");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = miner_fuzz::as_text(data, size);
  check_record<fuzz_records::Every<false>>(text);
  check_record<fuzz_records::Every<true>>(text);
  const auto value = decode_json_value(text);
  if (value) {
    const auto again = decode_json_value(value->dump());
    miner_fuzz::require(again.has_value() && *again == *value, "a value reads back from its own form");
  } else {
    check_error(value.error());
  }
  return 0;
}
