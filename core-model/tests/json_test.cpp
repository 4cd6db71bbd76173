#include "core_model/json.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace core_model::json;

TEST(ParseStrict, AcceptsOneDocumentWithSurroundingWhiteSpace) {
  for (const char* text : {"{}", " \t\r\n{\"a\":[1,2,{\"b\":null}]} \n", "[]", "\"x\"", "0", "-1.5e3",
                           "true", "null", R"({"a":{"k":1},"b":{"k":2}})", R"([{"k":1},{"k":1}])"}) {
    const auto r = parse_strict(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  }
}

TEST(ParseStrict, KeepsKeyOrder) {
  const auto r = parse_strict(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(dump_compact(*r), R"({"z":1,"a":2,"m":3})");
}

TEST(ParseStrict, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // expected part of the message
  };
  const Case cases[] = {
      {"second document", "{} {}", "trailing characters at offset 3"},
      {"trailing word", "{\"a\":1}\n  x", "trailing characters at offset 10"},
      {"trailing after literal", "true false", "trailing characters at offset 5"},
      {"trailing after number", "12 3", "trailing characters at offset 3"},
      {"trailing after string", R"("a\"b" c)", "trailing characters at offset 7"},
      {"trailing bracket", "[[1]]]", "trailing characters at offset 5"},
      {"duplicate key", R"({"a":1,"a":2})", "duplicate field `a`"},
      {"duplicate nested key", R"({"x":[{"ok":1,"b":{"c":1,"c":1}}]})", "duplicate field `c`"},
      {"empty text", "", "unexpected end of input"},
      {"only white space", "  \n", "unexpected end of input"},
      {"unclosed", R"({"a":1)", "parse error"},
      {"comment", "{} // note", "trailing characters"},
      {"invalid utf-8 in string", "\"a\xff\"", "parse error"},
      {"nesting too deep", std::string(600, '[') + std::string(600, ']'), "nesting deeper than 512"},
  };
  for (const auto& c : cases) {
    const auto r = parse_strict(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_EQ(r.error().message.find("[json.exception"), std::string::npos) << r.error().message;
    // Messages may quote the input; they must still be valid UTF-8.
    EXPECT_NO_THROW((void)Json(r.error().message).dump()) << c.name;
  }
}

TEST(ParseStrict, NestingLimitCountsEveryArrayAndObject) {
  const auto nested = [](int levels, std::string_view inner) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += i % 2 ? "[" : R"({"k":)";
    s += inner;
    for (int i = levels - 1; i >= 0; --i) s += i % 2 ? "]" : "}";
    return s;
  };
  for (std::string_view inner : {"1", "[]", "{}"}) {
    const int extra = inner == "1" ? 0 : 1;
    EXPECT_TRUE(parse_strict(nested(128 - extra, inner), 128).has_value()) << inner;
    const auto deep = parse_strict(nested(129 - extra, inner), 128);
    ASSERT_FALSE(deep.has_value()) << inner;
    EXPECT_EQ(deep.error().message, "recursion limit exceeded: nesting deeper than 128 levels");
    EXPECT_TRUE(parse_strict(nested(512 - extra, inner)).has_value()) << inner;
    EXPECT_FALSE(parse_strict(nested(513 - extra, inner)).has_value()) << inner;
  }
}

TEST(ParseStrict, SameKeyInSiblingObjectsIsFine) {
  EXPECT_TRUE(parse_strict(R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})").has_value());
}

const Json kDoc = Json::parse(R"({
  "s": "text", "b": true, "i": -5, "u": 4294967295, "big": 18446744073709551615,
  "f": 1.5, "whole_f": 2.0, "n": null, "list": ["a", "b"], "mixed": ["a", 1], "obj": {"k": 1}
})");

TEST(Required, ReadsEachSupportedType) {
  EXPECT_EQ(required<std::string>(kDoc, "s").value(), "text");
  EXPECT_EQ(required<bool>(kDoc, "b").value(), true);
  EXPECT_EQ(required<int64_t>(kDoc, "i").value(), -5);
  EXPECT_EQ(required<int32_t>(kDoc, "i").value(), -5);
  EXPECT_EQ(required<uint32_t>(kDoc, "u").value(), 4294967295u);
  EXPECT_EQ(required<uint64_t>(kDoc, "big").value(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(required<double>(kDoc, "f").value(), 1.5);
  EXPECT_EQ(required<double>(kDoc, "i").value(), -5.0);
  EXPECT_EQ(required<std::vector<std::string>>(kDoc, "list").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(required<Json>(kDoc, "obj").value(), Json::parse(R"({"k":1})"));
  EXPECT_TRUE(required<Json>(kDoc, "n").value().is_null());
}

TEST(Required, FailuresNameTheField) {
  // Each reader maps its result to "ok?" so one table holds every type.
  const auto ok = [](const auto& r) -> std::expected<bool, JsonError> {
    if (!r) return std::unexpected(r.error());
    return true;
  };
  const std::pair<std::expected<bool, JsonError>, const char*> cases[] = {
      {ok(required<std::string>(kDoc, "goal")), "missing field `goal`"},
      {ok(required<std::string>(kDoc, "i")), "invalid type for `i`: expected a string"},
      {ok(required<std::string>(kDoc, "n")), "invalid type for `n`: expected a string"},
      {ok(required<bool>(kDoc, "s")), "invalid type for `s`: expected a boolean"},
      {ok(required<int64_t>(kDoc, "f")), "invalid type for `f`: expected an integer"},
      {ok(required<int64_t>(kDoc, "whole_f")), "expected an integer"},
      {ok(required<int64_t>(kDoc, "big")), "out of range for i64"},
      {ok(required<uint32_t>(kDoc, "i")), "out of range for u32"},
      {ok(required<uint64_t>(kDoc, "i")), "out of range for u64"},
      {ok(required<int32_t>(kDoc, "u")), "out of range for i32"},
      {ok(required<double>(kDoc, "s")), "expected a number"},
      {ok(required<std::vector<std::string>>(kDoc, "mixed")), "`mixed`: expected an array of strings"},
      {ok(required<std::string>(Json::array(), "x")), "expected an object"},
  };
  for (const auto& [result, message] : cases) {
    ASSERT_FALSE(result.has_value()) << message;
    EXPECT_NE(result.error().message.find(message), std::string::npos) << result.error().message;
  }
}

TEST(Optional, MissingOrNullIsAbsentWrongTypeFails) {
  EXPECT_EQ(optional<std::string>(kDoc, "missing").value(), std::nullopt);
  EXPECT_EQ(optional<std::string>(kDoc, "n").value(), std::nullopt);
  EXPECT_EQ(optional<int64_t>(kDoc, "i").value(), -5);
  EXPECT_EQ(optional<std::string>(kDoc, "s").value(), "text");
  const auto wrong = optional<std::string>(kDoc, "b");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "invalid type for `b`: expected a string, found a boolean");
  EXPECT_FALSE(optional<uint32_t>(kDoc, "i").has_value());
}

TEST(DumpCompact, NoSpacesAndInvalidUtf8Replaced) {
  Json j = Json::object();
  j["b"] = "中文\t";
  j["a"] = Json::array({1, 2.5, nullptr});
  EXPECT_EQ(dump_compact(j), R"({"b":"中文\t","a":[1,2.5,null]})");
  EXPECT_EQ(dump_compact(Json("a\xff" "b")), "\"a\xef\xbf\xbd" "b\"");
}

}  // namespace
