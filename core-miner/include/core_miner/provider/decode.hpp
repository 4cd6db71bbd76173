// The one strict reader of AI answer records and of the small JSON documents
// the miners keep. A record is a struct with a field table
// (`core_model/fields.hpp`: key, member, required or defaulted, open or
// closed); the reader fills the struct from an object or from an array of
// its field values in declaration order. Exact keys, no coercion, a repeated
// key fails, unknown keys are skipped (open) or fail (closed), at most 127
// nested levels, only white space after the value. Errors carry the reader's
// message and the 1-based line and column (bytes) where reading stopped.
//
// Member types the reader accepts: std::string (text), bool (flag), int64_t,
// uint64_t, std::map<std::string, std::string> and std::map<std::string,
// int64_t> (maps of texts or integers; a repeated key keeps its later value), an enumeration with `enum_names` (the bare name
// or {"name": null}), a nested record, std::vector of any of these, and
// std::optional of any of these (null reads as none).
//
// The record modules own their records and tables; this reader knows none of
// them. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_model/fields.hpp"

namespace core_miner::provider {

struct DecodeError {
  std::string message;
  std::size_t line = 0;  // 0: not placed (a check made after reading)
  std::size_t column = 0;
  // "{message} at line {line} column {column}", or the message alone when not
  // placed.
  std::string display() const;
};

class ValueSource;
using AnswerReadFn = void (*)(ValueSource&, void* record);
using AnswerTable = core_model::fields::ErasedTable<AnswerReadFn>;

// What the reader offers the member readers below. A failed read ends the
// whole decode; nothing partly read is handed out.
class ValueSource {
 public:
  virtual std::string text() = 0;
  virtual bool flag() = 0;
  virtual int64_t i64() = 0;
  virtual uint64_t u64() = 0;
  // The index of the name read among `names`.
  virtual std::size_t variant(std::span<const std::string_view> names) = 0;
  // True when the next value is null (then consumed).
  virtual bool null() = 0;
  // An array: `each(source, context)` once per element.
  virtual void list(void (*each)(ValueSource&, void*), void* context) = 0;
  virtual void record(const AnswerTable& table, void* out) = 0;
  virtual std::map<std::string, std::string> text_map() = 0;
  virtual std::map<std::string, int64_t> i64_map() = 0;

 protected:
  ~ValueSource() = default;
};

// The member rules of the answer reader, one per member type.
struct AnswerRead {
  static void read(ValueSource& s, std::string& v) { v = s.text(); }
  static void read(ValueSource& s, bool& v) { v = s.flag(); }
  static void read(ValueSource& s, int64_t& v) { v = s.i64(); }
  static void read(ValueSource& s, uint64_t& v) { v = s.u64(); }
  static void read(ValueSource& s, std::map<std::string, std::string>& v) { v = s.text_map(); }
  static void read(ValueSource& s, std::map<std::string, int64_t>& v) { v = s.i64_map(); }
  template <core_model::fields::Enumeration E>
  static void read(ValueSource& s, E& v) {
    v = static_cast<E>(s.variant(enum_names(core_model::fields::Tag<E>{})));
  }
  template <core_model::fields::Record R>
  static void read(ValueSource& s, R& v);
  template <class T>
  static void read(ValueSource& s, std::vector<T>& v) {
    s.list(
        [](ValueSource& src, void* list) {
          auto& out = *static_cast<std::vector<T>*>(list);
          read(src, out.emplace_back());
        },
        &v);
  }
  template <class T>
  static void read(ValueSource& s, std::optional<T>& v) {
    if (s.null()) {
      v.reset();
      return;
    }
    read(s, v.emplace());
  }
};

// The table of `R` as the reader walks it.
template <core_model::fields::Record R>
const AnswerTable& answer_table() {
  return core_model::fields::erased_table<R, AnswerReadFn, AnswerRead>();
}

template <core_model::fields::Record R>
void AnswerRead::read(ValueSource& s, R& v) {
  s.record(answer_table<R>(), &v);
}

// The whole text as one record into `out` (already default-initialised);
// with `null_allowed`, a top-level `null` sets `*was_null` instead.
std::expected<void, DecodeError> decode_record(std::string_view text, const AnswerTable& table, void* out,
                                               bool null_allowed = false, bool* was_null = nullptr);

// The whole text as one record of type R.
template <core_model::fields::Record R>
std::expected<R, DecodeError> decode_answer(std::string_view text) {
  R out{};
  auto r = decode_record(text, answer_table<R>(), &out);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// As `decode_answer`, with a top-level `null` meaning no record.
template <core_model::fields::Record R>
std::expected<std::optional<R>, DecodeError> decode_optional_answer(std::string_view text) {
  R out{};
  bool was_null = false;
  auto r = decode_record(text, answer_table<R>(), &out, true, &was_null);
  if (!r) return std::unexpected(std::move(r.error()));
  if (was_null) return std::optional<R>();
  return std::optional<R>(std::move(out));
}

// Any JSON value under the same rules of white space, nesting and trailing
// characters (a repeated key keeps its later value).
std::expected<nlohmann::json, DecodeError> decode_json_value(std::string_view text);

}  // namespace core_miner::provider
