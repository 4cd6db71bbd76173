#include "core_miner/provider/decode.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "core_model/unicode.hpp"

#include <core_model/unicode.hpp>

namespace core_miner::provider {

std::string DecodeError::display() const { return fmt::format("{} at line {} column {}", message, line, column); }

namespace {

using OJson = nlohmann::ordered_json;

// Reader messages.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kRecursion = "recursion limit exceeded";

// An error; line 0 means "not placed yet": the innermost enclosing value
// reader places it where it stopped.
struct Err {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
};

// What a number token turned out to be.
struct Number {
  enum class Kind { U64, I64, F64 } kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// Shortest form that reads back to the same value ("2.0", "1e300", "1.5e-7").
std::string float_text(double v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  const int exp10 = std::stoi(sci.substr(e + 1));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);
  const int kk = length + k;
  std::string out;
  if (k >= 0 && kk <= 16) {
    out = digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out = digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}


std::string one_of(const std::vector<std::string_view>& names, const char* none) {
  if (names.empty()) return none;
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Err custom(std::string message) { return Err{std::move(message), 0, 0}; }

std::string number_unexpected(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return fmt::format("integer `{}`", n.u);
    case Number::Kind::I64: return fmt::format("integer `{}`", n.i);
    case Number::Kind::F64: return fmt::format("floating point `{}`", float_text(n.f));
  }
  return {};
}

Err invalid_type(const std::string& unexpected, std::string_view expected) {
  return custom(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // ---- positions ----------------------------------------------------------
  Err at(std::size_t index, const char* message) const {
    std::size_t start_of_line = 0, line = 1;
    for (std::size_t k = 0; k < index && k < s_.size(); ++k)
      if (s_[k] == '\n') {
        ++line;
        start_of_line = k + 1;
      }
    return Err{message, line, index - start_of_line};
  }
  Err error(const char* message) const { return at(i_, message); }
  Err peek_error(const char* message) const { return at(std::min(s_.size(), i_ + 1), message); }
  Err fix(Err e) const {
    if (e.line == 0) {
      Err placed = at(i_, "");
      e.line = placed.line;
      e.column = placed.column;
    }
    return e;
  }

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void eat() { ++i_; }
  int ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    return peek();
  }
  bool at_end() { return ws() < 0; }

  // ---- tokens ---------------------------------------------------------------
  void parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) throw error(kEofValue);
      const char c = s_[i_++];
      if (c != expected) throw error(kExpectedIdent);
    }
  }

  uint16_t hex4() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      throw error(kEofString);
    }
    uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_ + static_cast<std::size_t>(k)];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else {
        i_ += 4;
        throw error(kInvalidEscape);
      }
      n = static_cast<uint16_t>(n * 16 + d);
    }
    i_ += 4;
    return n;
  }

  // After the opening quote; leaves the position after the closing quote.
  std::string parse_str() {
    std::string out;
    while (true) {
      if (i_ >= s_.size()) throw error(kEofString);
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        if (!core_model::unicode::is_valid_utf8(out)) throw error(kInvalidCodePoint);
        return out;
      }
      if (c == '\\') {
        ++i_;
        escape(out);
        continue;
      }
      if (c < 0x20) {
        ++i_;
        throw error(kControlChar);
      }
      out += static_cast<char>(c);
      ++i_;
    }
  }

  void escape(std::string& out) {
    if (i_ >= s_.size()) throw error(kEofString);
    const char c = s_[i_++];
    switch (c) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: throw error(kInvalidEscape);
    }
    const uint16_t n1 = hex4();
    char32_t cp = n1;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) throw error(kLoneSurrogate);
    if (n1 >= 0xD800 && n1 <= 0xDBFF) {
      if (i_ >= s_.size()) throw error(kEofString);
      if (s_[i_] != '\\') {
        ++i_;
        throw error(kEndOfHexEscape);
      }
      ++i_;
      if (i_ >= s_.size()) throw error(kEofString);
      if (s_[i_] != 'u') {
        ++i_;
        throw error(kEndOfHexEscape);
      }
      ++i_;
      const uint16_t n2 = hex4();
      if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(kLoneSurrogate);
      cp = 0x10000 + ((static_cast<char32_t>(n1 - 0xD800) << 10) | static_cast<char32_t>(n2 - 0xDC00));
    }
    core_model::unicode::append_utf8(out, cp);
  }

  // A number token whose sign (if any) was eaten already.
  Number parse_integer(bool positive, std::size_t start) {
    if (i_ >= s_.size()) throw error(kEofValue);
    const char c = s_[i_++];
    uint64_t sig = 0;
    if (c == '0') {
      if (peek() >= '0' && peek() <= '9') throw peek_error(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      sig = static_cast<uint64_t>(c - '0');
      while (peek() >= '0' && peek() <= '9') {
        const uint64_t d = static_cast<uint64_t>(peek() - '0');
        if (sig >= UINT64_MAX / 10 && (sig > UINT64_MAX / 10 || d > UINT64_MAX % 10)) {
          while (peek() >= '0' && peek() <= '9') eat();
          return float_tail(start);
        }
        eat();
        sig = sig * 10 + d;
      }
    } else {
      throw error(kInvalidNumber);
    }
    if (peek() == '.' || peek() == 'e' || peek() == 'E') return float_tail(start);
    if (positive) return Number{Number::Kind::U64, sig, 0, 0};
    const int64_t neg = static_cast<int64_t>(0 - sig);
    if (neg >= 0) return Number{Number::Kind::F64, 0, 0, -static_cast<double>(sig)};
    return Number{Number::Kind::I64, 0, neg, 0};
  }

  // Fraction and exponent after the integer digits; the value from the text.
  Number float_tail(std::size_t start) {
    if (peek() == '.') {
      eat();
      bool digit = false;
      while (peek() >= '0' && peek() <= '9') {
        eat();
        digit = true;
      }
      if (!digit) throw peek_error(peek() < 0 ? kEofValue : kInvalidNumber);
    }
    if (peek() == 'e' || peek() == 'E') {
      eat();
      if (peek() == '+' || peek() == '-') eat();
      if (i_ >= s_.size()) throw error(kEofValue);
      const char c = s_[i_++];
      if (c < '0' || c > '9') throw error(kInvalidNumber);
      while (peek() >= '0' && peek() <= '9') eat();
    }
    const std::string text(s_.substr(start, i_ - start));
    const double v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) throw error(kOutOfRange);
    return Number{Number::Kind::F64, 0, 0, v};
  }

  Number number_at_peek() {
    const std::size_t start = i_;
    if (peek() == '-') {
      eat();
      return parse_integer(false, start);
    }
    return parse_integer(true, start);
  }

  // The found value for an invalid-type error; a scalar is consumed whole.
  Err peek_invalid_type(std::string_view expected) {
    const int c = peek();
    Err e;
    if (c == 'n') {
      eat();
      parse_ident("ull");
      e = invalid_type("null", expected);
    } else if (c == 't') {
      eat();
      parse_ident("rue");
      e = invalid_type("boolean `true`", expected);
    } else if (c == 'f') {
      eat();
      parse_ident("alse");
      e = invalid_type("boolean `false`", expected);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      e = invalid_type(number_unexpected(number_at_peek()), expected);
    } else if (c == '"') {
      eat();
      e = invalid_type("string " + core_model::unicode::debug_quoted(parse_str()), expected);
    } else if (c == '[') {
      e = invalid_type("sequence", expected);
    } else if (c == '{') {
      e = invalid_type("map", expected);
    } else {
      return peek_error(kExpectedValue);
    }
    return fix(e);
  }

  void enter() {
    if (--depth_ == 0) throw peek_error(kRecursion);
    eat();
  }
  void leave() { ++depth_; }

  void end_seq() {
    const int c = ws();
    if (c == ']') {
      eat();
      return;
    }
    if (c == ',') {
      eat();
      if (ws() == ']') throw peek_error(kTrailingComma);
      throw peek_error(kTrailingCharacters);
    }
    if (c < 0) throw peek_error(kEofList);
    throw peek_error(kTrailingCharacters);
  }

  void end_map() {
    const int c = ws();
    if (c == '}') {
      eat();
      return;
    }
    if (c == ',') throw peek_error(kTrailingComma);
    if (c < 0) throw peek_error(kEofObject);
    throw peek_error(kTrailingCharacters);
  }

  // True when another element follows (the reader stands at it).
  bool next_element(bool& first) {
    int c = ws();
    if (c == ']') return false;
    if (c == ',' && !first) {
      eat();
      c = ws();
    } else if (c >= 0) {
      if (!first) throw peek_error(kExpectedListEnd);
      first = false;
    } else {
      throw peek_error(kEofList);
    }
    if (c == ']') throw peek_error(kTrailingComma);
    if (c < 0) throw peek_error(kEofValue);
    return true;
  }

  // The next key, or nullopt at '}'.
  std::optional<std::string> next_key(bool& first) {
    int c = ws();
    if (c == '}') return std::nullopt;
    if (c == ',' && !first) {
      eat();
      c = ws();
    } else if (c >= 0) {
      if (!first) throw peek_error(kExpectedObjectEnd);
      first = false;
    } else {
      throw peek_error(kEofObject);
    }
    if (c == '"') {
      eat();
      return parse_str();
    }
    if (c == '}') throw peek_error(kTrailingComma);
    if (c < 0) throw peek_error(kEofValue);
    throw peek_error(kKeyMustBeString);
  }

  void colon() {
    const int c = ws();
    if (c == ':') {
      eat();
      return;
    }
    if (c < 0) throw peek_error(kEofObject);
    throw peek_error(kExpectedColon);
  }

  // Runs `visit` inside a '[' or '{' the reader stands at, then the closing
  // check; a visit error is placed after the closing check, as the reader
  // stops there.
  template <class F>
  auto nested(bool map, F&& visit) -> decltype(visit()) {
    enter();
    std::optional<Err> visit_err;
    decltype(visit()) value;
    try {
      value = visit();
    } catch (Err& e) {
      visit_err = std::move(e);
    }
    leave();
    std::optional<Err> end_err;
    try {
      map ? end_map() : end_seq();
    } catch (Err& e) {
      end_err = std::move(e);
    }
    if (visit_err) throw fix(*visit_err);
    if (end_err) throw fix(*end_err);
    return value;
  }

  // ---- typed values ---------------------------------------------------------
  OJson read(const TypeSpec& t) {
    using K = TypeSpec::Kind;
    switch (t.kind) {
      case K::Text: return read_text("a string");
      case K::Flag: return read_flag();
      case K::I64: return read_int(true);
      case K::U64: return read_int(false);
      case K::List: return read_list(*t.element);
      case K::Record: return read_record(*t.record);
      case K::Enum: return read_enum(t.variants);
      case K::OptionalEnum:
        if (ws() == 'n') {
          eat();
          parse_ident("ull");
          return nullptr;
        }
        return read_enum(t.variants);
      case K::StringMap: return read_string_map();
    }
    return nullptr;
  }

  OJson read_text(std::string_view expected) {
    const int c = ws();
    if (c < 0) throw peek_error(kEofValue);
    if (c == '"') {
      eat();
      return parse_str();
    }
    throw fix(peek_invalid_type(expected));
  }

  OJson read_flag() {
    const int c = ws();
    if (c < 0) throw peek_error(kEofValue);
    if (c == 't') {
      eat();
      parse_ident("rue");
      return true;
    }
    if (c == 'f') {
      eat();
      parse_ident("alse");
      return false;
    }
    throw fix(peek_invalid_type("a boolean"));
  }

  OJson read_int(bool is_signed) {
    const int c = ws();
    if (c < 0) throw peek_error(kEofValue);
    if (c != '-' && !(c >= '0' && c <= '9')) throw fix(peek_invalid_type(is_signed ? "i64" : "u64"));
    const Number n = number_at_peek();
    const char* expected = is_signed ? "i64" : "u64";
    switch (n.kind) {
      case Number::Kind::U64:
        if (!is_signed) return n.u;
        if (n.u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(n.u);
        throw fix(custom(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected)));
      case Number::Kind::I64:
        if (is_signed) return n.i;
        throw fix(custom(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected)));
      case Number::Kind::F64:
        throw fix(invalid_type(number_unexpected(n), expected));
    }
    return nullptr;
  }

  OJson read_list(const TypeSpec& element) {
    const int c = ws();
    if (c < 0) throw peek_error(kEofValue);
    if (c != '[') throw fix(peek_invalid_type("a sequence"));
    return nested(false, [&] {
      OJson list = OJson::array();
      bool first = true;
      while (next_element(first)) list.push_back(read(element));
      return list;
    });
  }

  OJson read_string_map() {
    const int c = ws();
    if (c < 0) throw peek_error(kEofValue);
    if (c != '{') throw fix(peek_invalid_type("a map"));
    return nested(true, [&] {
      std::map<std::string, std::string> sorted;
      bool first = true;
      while (auto key = next_key(first)) {
        colon();
        sorted[*key] = read_text("a string").get<std::string>();  // a later repeat wins
      }
      OJson out = OJson::object();
      for (auto& [k, v] : sorted) out[k] = v;
      return out;
    });
  }

  std::string variant_name(const std::vector<std::string_view>& variants) {
    const std::string name = read_text("variant identifier").get<std::string>();
    if (std::find(variants.begin(), variants.end(), name) == variants.end())
      throw fix(custom(fmt::format("unknown variant `{}`, expected {}", name, one_of(variants, "there are no variants"))));
    return name;
  }

  OJson read_enum(const std::vector<std::string_view>& variants) {
    const int c = ws();
    if (c == '"') return variant_name(variants);
    if (c == '{') {
      enter();
      std::string name;
      try {
        name = variant_name(variants);
        colon();
        // The variant's value must be unit (null).
        const int v = ws();
        if (v < 0) throw peek_error(kEofValue);
        if (v == 'n') {
          eat();
          parse_ident("ull");
        } else {
          throw fix(peek_invalid_type("unit"));
        }
      } catch (Err&) {
        leave();
        throw;
      }
      leave();
      const int close = ws();
      if (close == '}') {
        eat();
        return name;
      }
      if (close < 0) throw error(kEofObject);
      throw error(kExpectedValue);
    }
    if (c < 0) throw peek_error(kEofValue);
    throw peek_error(kExpectedValue);
  }

  OJson read_record(const RecordSpec& record) {
    const int c = ws();
    if (c < 0) throw peek_error(kEofValue);
    if (c == '[') return nested(false, [&] { return record_from_seq(record); });
    if (c == '{') return nested(true, [&] { return record_from_map(record); });
    throw fix(peek_invalid_type(fmt::format("struct {}", record.name)));
  }

  OJson record_from_seq(const RecordSpec& record) {
    OJson out = OJson::object();
    bool first = true;
    for (std::size_t k = 0; k < record.fields.size(); ++k) {
      const auto& f = record.fields[k];
      if (next_element(first)) {
        out[std::string(f.key)] = read(f.type);
      } else if (f.fallback) {
        out[std::string(f.key)] = *f.fallback;
      } else {
        const std::size_t n = record.fields.size();
        throw custom(fmt::format("invalid length {}, expected struct {} with {} element{}", k, record.name, n,
                                 n == 1 ? "" : "s"));
      }
    }
    return out;
  }

  OJson record_from_map(const RecordSpec& record) {
    std::vector<std::optional<OJson>> values(record.fields.size());
    bool first = true;
    while (auto key = next_key(first)) {
      std::size_t k = 0;
      while (k < record.fields.size() && record.fields[k].key != *key) ++k;
      if (k == record.fields.size()) {
        if (record.closed) {
          std::vector<std::string_view> names;
          for (const auto& f : record.fields) names.push_back(f.key);
          throw custom(fmt::format("unknown field `{}`, expected {}", *key, one_of(names, "there are no fields")));
        }
        colon();
        ignore_value();
        continue;
      }
      if (values[k]) throw custom(fmt::format("duplicate field `{}`", *key));
      colon();
      values[k] = read(record.fields[k].type);
    }
    OJson out = OJson::object();
    for (std::size_t k = 0; k < record.fields.size(); ++k) {
      const auto& f = record.fields[k];
      if (values[k]) {
        out[std::string(f.key)] = std::move(*values[k]);
      } else if (f.fallback) {
        out[std::string(f.key)] = *f.fallback;
      } else {
        throw custom(fmt::format("missing field `{}`", f.key));
      }
    }
    return out;
  }

  // ---- skipped values (no nesting budget) -------------------------------------
  void ignore_number() {
    if (peek() == '-') eat();
    const int c = i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : (i_++, 0);
    if (c == '0') {
      if (peek() >= '0' && peek() <= '9') throw peek_error(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      while (peek() >= '0' && peek() <= '9') eat();
    } else {
      if (i_ > s_.size()) i_ = s_.size();
      throw error(kInvalidNumber);
    }
    if (peek() == '.') {
      eat();
      bool digit = false;
      while (peek() >= '0' && peek() <= '9') {
        eat();
        digit = true;
      }
      if (!digit) throw peek_error(kInvalidNumber);
    }
    if (peek() == 'e' || peek() == 'E') {
      eat();
      if (peek() == '+' || peek() == '-') eat();
      const int d = i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0;
      if (d < '0' || d > '9') throw error(kInvalidNumber);
      while (peek() >= '0' && peek() <= '9') eat();
    }
  }

  void ignore_scalar_or_open(std::vector<char>& stack) {
    const int c = ws();
    if (c < 0) throw peek_error(kEofValue);
    switch (c) {
      case 'n': eat(); parse_ident("ull"); return;
      case 't': eat(); parse_ident("rue"); return;
      case 'f': eat(); parse_ident("alse"); return;
      case '"': eat(); parse_str(); return;
      case '[': case '{': eat(); stack.push_back(static_cast<char>(c)); return;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ignore_number();
          return;
        }
        throw peek_error(kExpectedValue);
    }
  }

  void object_key() {
    const int c = ws();
    if (c == '"') {
      eat();
      parse_str();
    } else if (c < 0) {
      throw peek_error(kEofObject);
    } else {
      throw peek_error(kKeyMustBeString);
    }
    colon();
  }

  void ignore_value() {
    std::vector<char> stack;
    ignore_scalar_or_open(stack);
    bool just_opened = !stack.empty();
    while (!stack.empty()) {
      const char frame = stack.back();
      const int c = ws();
      const char close = frame == '[' ? ']' : '}';
      if (c == close) {
        eat();
        stack.pop_back();
        just_opened = false;
        continue;
      }
      if (c < 0) throw peek_error(frame == '[' ? kEofList : kEofObject);
      if (!just_opened) {
        if (c != ',') throw peek_error(frame == '[' ? kExpectedListEnd : kExpectedObjectEnd);
        eat();
      }
      if (frame == '{') object_key();
      const std::size_t before = stack.size();
      ignore_scalar_or_open(stack);
      just_opened = stack.size() > before;
    }
  }

  // ---- any value -------------------------------------------------------------
  nlohmann::json read_any() {
    const int c = ws();
    if (c < 0) throw peek_error(kEofValue);
    try {
      switch (c) {
        case 'n': eat(); parse_ident("ull"); return nullptr;
        case 't': eat(); parse_ident("rue"); return true;
        case 'f': eat(); parse_ident("alse"); return false;
        case '"': eat(); return parse_str();
        case '[':
          return nested(false, [&] {
            nlohmann::json list = nlohmann::json::array();
            bool first = true;
            while (next_element(first)) list.push_back(read_any());
            return list;
          });
        case '{':
          return nested(true, [&] {
            nlohmann::json map = nlohmann::json::object();
            bool first = true;
            while (auto key = next_key(first)) {
              colon();
              map[*key] = read_any();  // a later repeat wins
            }
            return map;
          });
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            const Number n = number_at_peek();
            if (n.kind == Number::Kind::U64) return n.u;
            if (n.kind == Number::Kind::I64) return n.i;
            return n.f;
          }
          throw peek_error(kExpectedValue);
      }
    } catch (Err& e) {
      throw fix(std::move(e));
    }
  }

  void end() {
    if (ws() >= 0) throw peek_error(kTrailingCharacters);
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 128;
};

DecodeError to_public(const Err& e) { return DecodeError{e.message, e.line, e.column}; }

}  // namespace

std::expected<nlohmann::ordered_json, DecodeError> decode_answer(std::string_view text, const RecordSpec& record) {
  Reader r(text);
  try {
    OJson value = r.read_record(record);
    r.end();
    return value;
  } catch (const Err& e) {
    return std::unexpected(to_public(r.fix(e)));
  }
}

std::expected<std::optional<nlohmann::ordered_json>, DecodeError> decode_optional_answer(std::string_view text,
                                                                                        const RecordSpec& record) {
  Reader r(text);
  try {
    std::optional<OJson> value;
    if (r.ws() == 'n') {
      r.eat();
      r.parse_ident("ull");
    } else {
      value = r.read_record(record);
    }
    r.end();
    return value;
  } catch (const Err& e) {
    return std::unexpected(to_public(r.fix(e)));
  }
}

std::expected<nlohmann::json, DecodeError> decode_json_value(std::string_view text) {
  Reader r(text);
  try {
    nlohmann::json value = r.read_any();
    r.end();
    return value;
  } catch (const Err& e) {
    return std::unexpected(to_public(r.fix(e)));
  }
}

namespace records {
namespace {

using K = TypeSpec::Kind;
TypeSpec scalar(K kind) { return TypeSpec{kind, nullptr, nullptr, {}}; }
TypeSpec text() { return scalar(K::Text); }
TypeSpec list_of(TypeSpec element) {
  return TypeSpec{K::List, std::make_shared<const TypeSpec>(std::move(element)), nullptr, {}};
}
TypeSpec record_of(const RecordSpec& r) { return TypeSpec{K::Record, nullptr, &r, {}}; }
TypeSpec enum_of(std::vector<std::string_view> names, bool optional = false) {
  return TypeSpec{optional ? K::OptionalEnum : K::Enum, nullptr, nullptr, std::move(names)};
}
FieldSpec required(std::string_view key, TypeSpec type) { return FieldSpec{key, std::move(type), std::nullopt}; }
FieldSpec with_default(std::string_view key, TypeSpec type, OJson fallback) {
  return FieldSpec{key, std::move(type), std::move(fallback)};
}
std::vector<std::string_view> provider_names() {
  return {"open_ai_api", "anthropic_api", "gemini_api", "claude_cli",
          "codex_cli",   "antigravity_cli", "gemini_cli", "offline_heuristic"};
}

}  // namespace

const RecordSpec& llm_task_card_entry() {
  static const RecordSpec r{"LlmTaskCardEntry", false,
                            {required("slug", text()), required("title", text()), required("summary", text()),
                             required("role_id", text()), required("status", text()),
                             required("session_indices", list_of(scalar(K::U64))),
                             required("latest_deliverable", text())}};
  return r;
}
const RecordSpec& llm_organize_output() {
  static const RecordSpec r{"LlmOrganizeOutput", false, {required("tasks", list_of(record_of(llm_task_card_entry())))}};
  return r;
}
const RecordSpec& llm_role_entry() {
  static const RecordSpec r{"LlmRoleEntry", false,
                            {required("role_id", text()), required("role_title", text()),
                             required("role_subtitle", text()), required("plot_label", text()),
                             required("folder_names", list_of(text())), required("keywords", list_of(text()))}};
  return r;
}
const RecordSpec& llm_taxonomy_output() {
  static const RecordSpec r{"LlmTaxonomyOutput", false, {required("roles", list_of(record_of(llm_role_entry())))}};
  return r;
}
const RecordSpec& consolidated() {
  static const RecordSpec r{"Consolidated", true, {required("memory_summary", text())}};
  return r;
}
const RecordSpec& automatic() {
  static const RecordSpec r{"Automatic", false,
                            {required("task_id", text()), required("provider", enum_of(provider_names())),
                             required("next_ms", scalar(K::I64)), required("failed", scalar(K::Flag))}};
  return r;
}
const RecordSpec& pointer() {
  static const RecordSpec r{"Pointer", false,
                            {required("thread_id", text()), required("session_id", text()), required("date", text()),
                             required("title", text()), required("summary", text())}};
  return r;
}
const RecordSpec& index() {
  static const RecordSpec r{"Index", false,
                            {required("memory_summary", text()), required("revisions", scalar(K::StringMap)),
                             required("updated_at_ms", scalar(K::I64)),
                             with_default("provider", enum_of(provider_names(), true), nullptr),
                             with_default("sources", list_of(record_of(pointer())), OJson::array())}};
  return r;
}
const RecordSpec& rollout() {
  static const RecordSpec r{"Rollout", true, {required("rollout_summary", text()), required("rollout_slug", text())}};
  return r;
}
const RecordSpec& raw_whip_llm_output() {
  static const RecordSpec r{"RawWhipLlmOutput", false,
                            {with_default("prompt", text(), ""), with_default("shiba_bark", text(), "")}};
  return r;
}
const RecordSpec& point_ref() {
  static const RecordSpec r{"PointRef", true, {required("text", text()), required("source", text())}};
  return r;
}
const RecordSpec& review_rule_slots() {
  static const RecordSpec r{"ReviewRuleSlots", false,
                            {required("when", text()), required("do", text()), required("avoid", text()),
                             required("except", text())}};
  return r;
}
const RecordSpec& claim_refs() {
  static const RecordSpec r{"ClaimRefs", true,
                            {required("result", list_of(text())), required("did_well", list_of(text())),
                             required("did_wrong", list_of(text())), required("rule", list_of(text()))}};
  return r;
}
const RecordSpec& one_shot_case_output() {
  static const RecordSpec r{
      "OneShotCaseOutput",
      false,
      {required("task_title", text()), required("decision", record_of(point_ref())),
       required("open_goals", list_of(record_of(point_ref()))), required("did_well", text()),
       required("did_wrong", text()), required("rule_summary", text()),
       required("slots", record_of(review_rule_slots())),
       required("outcome", enum_of({"success", "recovered", "failed", "unverified"})), required("result", text()),
       required("refs", record_of(claim_refs())), required("target_skill", text()), required("skill_diff", text())}};
  return r;
}
const RecordSpec& specimen_flavor_output() {
  static const RecordSpec r{"SpecimenFlavorOutput", false,
                            {required("species_bio", text()), required("encounter_caption", text())}};
  return r;
}
const RecordSpec& raw_one_shot_llm_output() {
  static const RecordSpec r{"RawOneShotLlmOutput", false,
                            {required("worth_reviewing", scalar(K::Flag)), with_default("skip_reason", text(), ""),
                             required("case", record_of(one_shot_case_output())),
                             required("specimen_flavor", record_of(specimen_flavor_output()))}};
  return r;
}
const RecordSpec& decision() {
  static const RecordSpec r{"Decision", true,
                            {required("choice", enum_of({"inspect", "change", "ask", "deliver", "wait"})),
                             required("action", text()), required("check", text())}};
  return r;
}
const RecordSpec& raw_verdict() {
  static const RecordSpec r{"RawVerdict", false,
                            {required("s", text()), required("status", text()),
                             with_default("detour", scalar(K::Flag), false), with_default("score", scalar(K::I64), 0),
                             with_default("reason", text(), ""), with_default("cite", text(), "")}};
  return r;
}
const RecordSpec& raw_catchup_action() {
  static const RecordSpec r{"RawCatchupAction", false,
                            {with_default("label", text(), ""), with_default("why", text(), ""),
                             with_default("prompt", text(), ""), with_default("kind", text(), "")}};
  return r;
}
const RecordSpec& raw_catchup_item() {
  static const RecordSpec r{"RawCatchupItem", false,
                            {required("s", text()), with_default("title", text(), ""),
                             with_default("state", text(), ""), with_default("where_you_left_off", text(), ""),
                             with_default("memory_hint", text(), ""),
                             with_default("suggestions", list_of(record_of(raw_catchup_action())), OJson::array())}};
  return r;
}

}  // namespace records
}  // namespace core_miner::provider
