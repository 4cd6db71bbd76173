// Record tables: the one description of a record's JSON members that every
// strict reader and writer of records shares. A table names the record, says
// whether the record refuses keys it does not name ("closed"), and lists its
// members in declaration order: the JSON key, the struct member and whether
// the key may be absent. A member that may be absent keeps the value the
// struct's own initialiser gave it, so the struct states the defaults.
//
// A record type `R` publishes its table through a `constexpr` function
// `record_table(core_model::fields::Tag<R>)` declared in R's namespace (found
// by argument-dependent lookup); an enumeration `E` read from JSON names its
// variants, in variant order, through `enum_names(core_model::fields::Tag<E>)`.
// Each reader brings its own value rules and error wording and reaches the
// members through `erased_table` (or walks `table_of<R>` itself).
//
// Header-only; tables are constants; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace core_model::fields {

template <class T>
struct Tag {};

// Whether a key may be absent. The answer reader uses Required and Default
// (and reads null by the member's type: only optional members take it);
// request bodies use all four (their reader states what null means).
enum class Presence : uint8_t {
  Required,     // must be given
  Optional,     // may be absent or null (not given); an array form must still hold it
  Default,      // may be absent: the member keeps its initial value
  DefaultNone,  // may be absent or null (not given); may be left off an array form's end
};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence = Presence::Required;
};

template <class R, class... Ms>
struct Table {
  std::string_view name;  // short type name, as decode messages show it
  bool closed = false;
  std::tuple<Field<R, Ms>...> fields;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Presence presence = Presence::Required) {
  return Field<R, M>{key, member, presence};
}

template <class R, class... Ms>
constexpr Table<R, Ms...> table(std::string_view name, bool closed, Field<R, Ms>... fields) {
  return Table<R, Ms...>{name, closed, {fields...}};
}

template <class R>
concept Record = requires { record_table(Tag<R>{}); };

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  { enum_names(Tag<E>{}) } -> std::convertible_to<std::span<const std::string_view>>;
};

// The table of `R`, as a constant.
template <Record R>
inline constexpr auto table_of = record_table(Tag<R>{});

template <Record R>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(table_of<R>.fields)>;

// One member of `R` with its type erased behind the reader's own function:
// `read(source, record)` reads the member of the record at `record` by the
// reader's rules for the member's type.
template <class Fn>
struct ErasedField {
  std::string_view key;
  Presence presence;
  Fn read;
};

template <class Fn>
struct ErasedTable {
  std::string_view name;
  bool closed;
  std::span<const ErasedField<Fn>> fields;
};

// The table of `R` for a reader whose record logic is not a template: `Read`
// has a static `read(source, member)` for every member type it accepts, and
// `Fn` is the function pointer type `(source, void* record)` its record logic
// calls. Built once per (R, Read).
template <Record R, class Fn, class Read>
const ErasedTable<Fn>& erased_table() {
  static constexpr auto fields = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<ErasedField<Fn>, sizeof...(I)>{ErasedField<Fn>{
        std::get<I>(table_of<R>.fields).key, std::get<I>(table_of<R>.fields).presence,
        [](auto& source, void* record) -> decltype(auto) {
          return Read::read(source, static_cast<R*>(record)->*(std::get<I>(table_of<R>.fields).member));
        }}...};
  }(std::make_index_sequence<field_count<R>>{});
  static constexpr ErasedTable<Fn> erased{table_of<R>.name, table_of<R>.closed, fields};
  return erased;
}

// Calls `f(field)` for each field of `R` in declaration order.
template <Record R, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... fs) { (f(fs), ...); }, table_of<R>.fields);
}

// The variant name of `e`; empty for a value outside the names.
template <Enumeration E>
std::string_view enum_name(E e) {
  const std::span<const std::string_view> names = enum_names(Tag<E>{});
  const auto i = static_cast<std::size_t>(e);
  return i < names.size() ? names[i] : std::string_view();
}

}  // namespace core_model::fields
