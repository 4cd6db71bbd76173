/*
 * Reads JSON text directly into caller-supplied records or into a generic JSON value, with an
 * error position in line and column. The public functions at the end build a Reader, a cursor over
 * the text, and run one top-level read followed by a check for leftovers. For a record, an
 * AnswerTable lists the fields, and each field's read function calls back into the Reader for its
 * own value. Inside, failures are thrown as Err, some without a position; these are placed where
 * the cursor stopped and turned into a DecodeError before leaving. Whoever calls a token method
 * must have the cursor at that token.
 */
#include "core_miner/provider/decode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <type_traits>

#include <fmt/format.h>

#include "core_model/unicode.hpp"

namespace core_miner::provider {

std::string DecodeError::display() const {
  // Line numbers start at 1, so 0 can mark an error without a position.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

using core_model::fields::Presence;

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
// Raised when containers being read nest too deep; skipped values are not counted.
constexpr const char* kRecursion = "recursion limit exceeded";

// An error; line 0 means "not placed yet": the innermost enclosing value
// reader places it where it stopped.
struct Err {
  std::string message;
  std::size_t line = 0;
  // Counted in bytes from the start of the line, not in characters.
  std::size_t column = 0;
};

// What a number token turned out to be.
struct Number {
  // Tells which one of the fields below holds the value; the others stay 0. "5" is U64, "-5" is
  // I64, while "1.0" and "-0" are F64.
  enum class Kind { U64, I64, F64 } kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// Shortest form that reads back to the same value ("2.0", "1e300", "1.5e-7").
std::string float_text(double v) {
  // Zero is handled apart because -0.0 equals 0 and would otherwise lose its sign.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back to the same
  // value.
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
  // The value is `digits` as an integer times ten to the power k, and kk is where the decimal
  // point falls. For 1234.5 the digits are "12345" and exp10 is 3, so k is -1 and kk is 4.
  const int k = exp10 - (length - 1);
  const int kk = length + k;
  std::string out;
  // Whole numbers up to 16 digits are written out with ".0", so 1e15 becomes "1000000000000000.0";
  // 1e16 has kk 17 and becomes "1e16".
  if (k >= 0 && kk <= 16) {
    out = digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out = digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // For 0.00015 the digits are "15" and kk is -3, which puts three zeros after the point.
    // 0.0000015 has kk -5 and goes to the exponent form "1.5e-6".
    out = "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}


// Formats the expected names for an error: `a`, then `a` or `b`, then a list after "one of". An
// empty span gives `none`, whose wording the caller chooses.
std::string one_of(std::span<const std::string_view> names, const char* none) {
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

// Made without a position, since the reader's cursor is not known here; Reader::fix() fills it in.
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

// A cursor that moves forward only: a failed read does not rewind. Its ValueSource methods are
// what the field readers in a table call, so those readers advance the same cursor.
class Reader final : public ValueSource {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // ---- positions ----------------------------------------------------------
  Err at(std::size_t index, const char* message) const {
    // Lines are counted afresh from the start of the text, so the cost falls on errors and not on
    // ordinary reading.
    std::size_t start_of_line = 0, line = 1;
    for (std::size_t k = 0; k < index && k < s_.size(); ++k)
      if (s_[k] == '\n') {
        ++line;
        start_of_line = k + 1;
      }
    return Err{message, line, index - start_of_line};
  }
  // Points at the last byte already eaten.
  Err error(const char* message) const { return at(i_, message); }
  // Points at the byte looked at but not eaten; at the end of the text it is held to the text's
  // length.
  Err peek_error(const char* message) const { return at(std::min(s_.size(), i_ + 1), message); }
  Err fix(Err e) const {
    // A position already set is kept, so calling this again at outer levels does not move the
    // error.
    if (e.line == 0) {
      Err placed = at(i_, "");
      e.line = placed.line;
      e.column = placed.column;
    }
    return e;
  }

  // The cast keeps bytes from 0x80 up positive; otherwise they could be taken for the -1 that
  // marks the end.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  // Has no bounds check; callers peek first.
  void eat() { ++i_; }
  // Returns the next byte without eating it, or -1 at the end.
  int ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    return peek();
  }
  bool at_end() { return ws() < 0; }

  // ---- tokens ---------------------------------------------------------------
  void parse_ident(std::string_view rest) {
    // The caller has eaten the first letter already. Text ending early, as in "nul", is an EOF
    // error, while "nulx" is an identifier error placed at the x.
    for (char expected : rest) {
      if (i_ >= s_.size()) throw error(kEofValue);
      const char c = s_[i_++];
      if (c != expected) throw error(kExpectedIdent);
    }
  }

  uint16_t hex4() {
    if (s_.size() - i_ < 4) {
      // Moves to the end so that the error is reported there and not at the start of the escape.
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
        // Steps over all four digits whichever one was wrong, so the error is placed at the last
        // of them.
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
        // Checked once for the whole string, because the loop copies single bytes and one
        // character may span several. The error is therefore placed at the closing quote.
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
    // A trailing surrogate cannot come first, so it is refused before a pair is looked for.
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
    // `start` is where the token began, sign included, because a number that turns out to be a
    // float is converted again from its text.
    if (i_ >= s_.size()) throw error(kEofValue);
    const char c = s_[i_++];
    uint64_t sig = 0;
    if (c == '0') {
      // A zero may not be followed by another digit, so "01" is an error.
      if (peek() >= '0' && peek() <= '9') throw peek_error(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      sig = static_cast<uint64_t>(c - '0');
      while (peek() >= '0' && peek() <= '9') {
        const uint64_t d = static_cast<uint64_t>(peek() - '0');
        // Tests for overflow before multiplying. 18446744073709551615 still fits; with a last
        // digit of 6 the remaining digits are skipped and the number becomes a float.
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
    // Unsigned negation wraps, and the cast reads it as signed: 5 gives -5, and
    // 9223372036854775808 gives the smallest int64_t.
    const int64_t neg = static_cast<int64_t>(0 - sig);
    // A result that is not negative means "-0" or a magnitude beyond int64_t. Both become floats,
    // which also keeps the sign of zero.
    if (neg >= 0) return Number{Number::Kind::F64, 0, 0, -static_cast<double>(sig)};
    return Number{Number::Kind::I64, 0, neg, 0};
  }

  // Fraction and exponent after the integer digits; the value from the text.
  Number float_tail(std::size_t start) {
    // Both parts are optional, since an integer too large for 64 bits also ends here with neither
    // of them.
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
    // strtod needs a terminated string, which a view into the text does not give.
    const std::string text(s_.substr(start, i_ - start));
    const double v = std::strtod(text.c_str(), nullptr);
    // Too large a value, such as 1e400, is refused; one too small to represent is accepted as
    // strtod rounds it.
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
    // Arrays and objects are named but not entered, so their error is placed before the bracket. A
    // scalar that is itself malformed throws its own syntax error in place of the type error.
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
    // The count starts at 128 and fails on reaching 0, so 127 open containers are accepted and the
    // 128th is refused.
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
    // Reached with a comma when the visitor stopped before the end, as when an array holds more
    // elements than a record has fields. "[1,]" and "[1,2]" get different messages.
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
    // A visitor that reads to the end leaves the cursor at '}', so another byte here follows a
    // visit that failed.
    if (c == ',') throw peek_error(kTrailingComma);
    if (c < 0) throw peek_error(kEofObject);
    throw peek_error(kTrailingCharacters);
  }

  // True when another element follows (the reader stands at it).
  bool next_element(bool& first) {
    int c = ws();
    // The bracket is left for end_seq() to eat. Testing it before anything else is what lets an
    // empty list through.
    if (c == ']') return false;
    // On the first call a comma is not eaten; it is left for the value reader, which refuses it.
    if (c == ',' && !first) {
      eat();
      c = ws();
    } else if (c >= 0) {
      if (!first) throw peek_error(kExpectedListEnd);
      first = false;
    } else {
      throw peek_error(kEofList);
    }
    // A bracket can be seen here just after a comma, as in "[1,]".
    if (c == ']') throw peek_error(kTrailingComma);
    if (c < 0) throw peek_error(kEofValue);
    return true;
  }

  // The next key, or nullopt at '}'.
  std::optional<std::string> next_key(bool& first) {
    // Follows the same steps as next_element(). The brace is left for end_map(), and the caller
    // must call colon() before reading the value.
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
    using T = decltype(visit());
    // Stands outside the try, so exceeding the depth limit skips the closing check.
    enter();
    std::optional<Err> visit_err;
    // A void visitor has no result to hold, so a bool takes its place. Other result types must be
    // default constructible.
    std::conditional_t<std::is_void_v<T>, bool, T> value{};
    try {
      if constexpr (std::is_void_v<T>)
        visit();
      else
        value = visit();
    } catch (Err& e) {
      // Held back rather than passed on, because the depth has to be restored and the closing
      // check still has to run.
      visit_err = std::move(e);
    }
    leave();
    std::optional<Err> end_err;
    try {
      map ? end_map() : end_seq();
    } catch (Err& e) {
      end_err = std::move(e);
    }
    // The visitor's error wins over one from the closing check, which is often just a consequence
    // of stopping early.
    if (visit_err) throw fix(*visit_err);
    if (end_err) throw fix(*end_err);
    if constexpr (!std::is_void_v<T>) return value;
  }

  // ---- typed values (the member readers' primitives) ----------------------
  std::string text() override { return read_text("a string"); }

  bool flag() override {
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

  int64_t i64() override {
    const Number n = read_number("i64");
    switch (n.kind) {
      case Number::Kind::U64:
        // 9223372036854775808 is an integer but does not fit, so it gets "invalid value"; 1.0 gets
        // "invalid type".
        if (n.u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(n.u);
        throw fix(custom(fmt::format("invalid value: integer `{}`, expected i64", n.u)));
      case Number::Kind::I64: return n.i;
      case Number::Kind::F64: break;
    }
    throw fix(invalid_type(number_unexpected(n), "i64"));
  }

  uint64_t u64() override {
    const Number n = read_number("u64");
    switch (n.kind) {
      case Number::Kind::U64: return n.u;
      // Negative integers are out of range here. "-0" was read as a float and falls to the type
      // error below.
      case Number::Kind::I64: throw fix(custom(fmt::format("invalid value: integer `{}`, expected u64", n.i)));
      case Number::Kind::F64: break;
    }
    throw fix(invalid_type(number_unexpected(n), "u64"));
  }

  bool null() override {
    // Returning false eats nothing but whitespace, so the caller can go on to read another kind of
    // value. A word that starts with n but is not null throws.
    if (ws() != 'n') return false;
    eat();
    parse_ident("ull");
    return true;
  }

  // `each` must read exactly one value per call, since next_element() then expects a comma or the
  // closing bracket. `context` is passed through untouched.
  void list(void (*each)(ValueSource&, void*), void* context) override {
    const int c = ws();
    if (c < 0) throw peek_error(kEofValue);
    if (c != '[') throw fix(peek_invalid_type("a sequence"));
    nested(false, [&] {
      bool first = true;
      while (next_element(first)) each(*this, context);
    });
  }

  std::map<std::string, std::string> text_map() override {
    return map_of<std::string>([&] { return read_text("a string"); });
  }

  std::map<std::string, int64_t> i64_map() override {
    return map_of<int64_t>([&] { return i64(); });
  }

  // An object read into a map, each value by `value`; a later repeat wins.
  template <class V, class F>
  std::map<std::string, V> map_of(F&& value) {
    const int c = ws();
    if (c < 0) throw peek_error(kEofValue);
    if (c != '{') throw fix(peek_invalid_type("a map"));
    return nested(true, [&] {
      std::map<std::string, V> out;
      bool first = true;
      while (auto key = next_key(first)) {
        colon();
        out[*key] = value();
      }
      return out;
    });
  }

  // Accepts "Name" or {"Name": null} and returns the name's index in `names`, so the caller's
  // order must match its own enumeration.
  std::size_t variant(std::span<const std::string_view> names) override {
    const int c = ws();
    if (c == '"') return variant_index(names);
    if (c == '{') {
      enter();
      std::size_t index = 0;
      try {
        index = variant_index(names);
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
        // This branch does not use nested(), so it has to restore the depth itself when a read
        // fails.
        leave();
        throw;
      }
      leave();
      const int close = ws();
      // Just one key is allowed; a comma here is an error.
      if (close == '}') {
        eat();
        return index;
      }
      if (close < 0) throw error(kEofObject);
      throw error(kExpectedValue);
    }
    if (c < 0) throw peek_error(kEofValue);
    throw peek_error(kExpectedValue);
  }

  // Fills `out` in place, from an array by field order or from an object by key. Fields read
  // before an error stay written, so `out` is to be used only after success.
  void record(const AnswerTable& table, void* out) override {
    const int c = ws();
    if (c < 0) throw peek_error(kEofValue);
    if (c == '[') return nested(false, [&] { record_from_seq(table, out); });
    if (c == '{') return nested(true, [&] { record_from_map(table, out); });
    throw fix(peek_invalid_type(fmt::format("struct {}", table.name)));
  }

 private:
  std::string read_text(std::string_view expected) {
    const int c = ws();
    if (c < 0) throw peek_error(kEofValue);
    if (c == '"') {
      eat();
      return parse_str();
    }
    throw fix(peek_invalid_type(expected));
  }

  Number read_number(const char* expected) {
    const int c = ws();
    if (c < 0) throw peek_error(kEofValue);
    // number_at_peek() expects a digit or a minus sign, so other input is turned into a type error
    // first.
    if (c != '-' && !(c >= '0' && c <= '9')) throw fix(peek_invalid_type(expected));
    return number_at_peek();
  }

  std::size_t variant_index(std::span<const std::string_view> names) {
    const std::string name = read_text("variant identifier");
    // The match is exact and case-sensitive, made after escapes in the string have been decoded.
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end())
      throw fix(custom(fmt::format("unknown variant `{}`, expected {}", name, one_of(names, "there are no variants"))));
    return static_cast<std::size_t>(it - names.begin());
  }

  void record_from_seq(const AnswerTable& table, void* out) {
    bool first = true;
    for (std::size_t k = 0; k < table.fields.size(); ++k) {
      const auto& f = table.fields[k];
      // At the closing bracket this keeps returning false without moving, so the fields left over
      // are each checked for being required.
      if (next_element(first)) {
        f.read(*this, out);
      } else if (f.presence == Presence::Required) {
        const std::size_t n = table.fields.size();
        // `k` equals the number of elements found. Two elements for three required fields give
        // "invalid length 2, expected struct ... with 3 elements".
        throw custom(fmt::format("invalid length {}, expected struct {} with {} element{}", k, table.name, n,
                                 n == 1 ? "" : "s"));
      }
    }
  }

  void record_from_map(const AnswerTable& table, void* out) {
    std::vector<bool> seen(table.fields.size(), false);
    bool first = true;
    while (auto key = next_key(first)) {
      std::size_t k = 0;
      while (k < table.fields.size() && table.fields[k].key != *key) ++k;
      if (k == table.fields.size()) {
        // A closed table refuses unknown keys; an open one skips their values, which must still be
        // well-formed JSON.
        if (table.closed) {
          std::vector<std::string_view> names;
          for (const auto& f : table.fields) names.push_back(f.key);
          throw custom(fmt::format("unknown field `{}`, expected {}", *key, one_of(names, "there are no fields")));
        }
        colon();
        ignore_value();
        continue;
      }
      // Checked before the value is read, so the first value stays in `out`. Plain maps differ:
      // there a later repeat wins.
      if (seen[k]) throw custom(fmt::format("duplicate field `{}`", *key));
      colon();
      table.fields[k].read(*this, out);
      seen[k] = true;
    }
    // Runs after the last key, since keys may come in another order. Of several missing fields,
    // the first in table order is reported.
    for (std::size_t k = 0; k < table.fields.size(); ++k) {
      if (!seen[k] && table.fields[k].presence == Presence::Required)
        throw custom(fmt::format("missing field `{}`", table.fields[k].key));
    }
  }

 public:
  // ---- skipped values (no nesting budget) -------------------------------------
  void ignore_number() {
    // Checks the form of the number but not its size, so 1e400 passes here although float_tail()
    // refuses it.
    if (peek() == '-') eat();
    // At the end of the text this still steps forward and yields 0, which fails the digit tests;
    // the cursor is pulled back before the error is placed.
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
      // A container is just opened and recorded here; the loop in ignore_value() reads what is
      // inside.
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
    // Takes the colon along with the key, so the cursor is ready for the value.
    colon();
  }

  void ignore_value() {
    // Holds the open brackets in place of recursion, so deep nesting in a skipped value uses
    // neither the call stack nor the depth budget.
    std::vector<char> stack;
    ignore_scalar_or_open(stack);
    // Tells whether the next item comes first in its container and so needs no comma. A scalar
    // leaves the stack empty and the loop does not run.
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
      // In "[1,[2]]" the 1 leaves the size unchanged, so a comma is required next; the inner
      // bracket raises it, so the 2 is read without one.
      just_opened = stack.size() > before;
    }
  }

  // ---- any value -------------------------------------------------------------
  nlohmann::json read_any() {
    // Recurses through nested(), so the depth limit applies at each array or object.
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
            // Each kind is returned in its own type, so the JSON value keeps unsigned, signed and
            // floating-point numbers apart.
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
    // Whitespace may follow the value, but nothing else: "{} x" is an error at the x.
    if (ws() >= 0) throw peek_error(kTrailingCharacters);
  }

 private:
  // Borrowed, not copied: the text must outlive the Reader.
  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 128;
};

DecodeError to_public(const Err& e) { return DecodeError{e.message, e.line, e.column}; }

}  // namespace

// `table` must describe the type behind `out`, as its readers write through the untyped pointer.
// `was_null` is set to true for a null and left alone otherwise, so the caller sets it beforehand;
// it must point to a bool when `null_allowed` is true.
std::expected<void, DecodeError> decode_record(std::string_view text, const AnswerTable& table, void* out,
                                               bool null_allowed, bool* was_null) {
  Reader r(text);
  try {
    if (null_allowed && r.null()) {
      *was_null = true;
    } else {
      r.record(table, out);
    }
    // Runs after the fields are written, so trailing text gives an error although `out` is already
    // filled.
    r.end();
    return {};
  } catch (const Err& e) {
    // The last chance to place an error that no inner level placed.
    return std::unexpected(to_public(r.fix(e)));
  }
}

// Reads one value of any type, with no table. In an object with repeated keys the last one stays.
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

}  // namespace core_miner::provider
