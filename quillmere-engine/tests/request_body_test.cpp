// The request-record reader: field kinds, presence, the array form, closed
// records and enumerations.
#include <gtest/gtest.h>

#include "routes/body.hpp"

namespace {

namespace b = quillmere_engine::routes::body;
using b::Kind;
using b::Presence;

constexpr std::string_view COLOURS[] = {"red", "blue"};

// The order here is the order of the array form and of the returned values: name is slot 0, colour
// slot 4, extra slot 5. Only name is required, so ["a"] is a complete record and [] is not.
constexpr b::Field FIELDS[] = {
    {"name", Kind::String, Presence::Required},
    {"small", Kind::U8, Presence::Default},
    {"big", Kind::I64, Presence::DefaultNone},
    {"tags", Kind::StringList, Presence::Default},
    {"colour", Kind::Enum, Presence::DefaultNone, COLOURS},
    {"extra", Kind::Any, Presence::Default},
};

TEST(RequestBody, ReadsOrRefusesEachKindAndForm) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The number cases sit on the edges: 255 fits U8 and 256 does not, and 9223372036854775808 is
  // one above the largest signed 64-bit value. 3.0 and 3e1 are refused although their values are
  // whole. Null passes for DefaultNone and Any fields but not for name or small. Six array items
  // fill the six fields, so a seventh is refused.
  const Case cases[] = {
      {R"({"name":"a"})", true},
      {R"({"name":""})", true},
      {R"({"name":null})", false},
      {R"({})", false},
      {R"({"name":"a","small":255})", true},
      {R"({"name":"a","small":256})", false},
      {R"({"name":"a","small":-1})", false},
      {R"({"name":"a","small":3.0})", false},
      {R"({"name":"a","small":3e1})", false},
      {R"({"name":"a","small":"3"})", false},
      {R"({"name":"a","small":null})", false},
      {R"({"name":"a","big":-9223372036854775808})", true},
      {R"({"name":"a","big":9223372036854775808})", false},
      {R"({"name":"a","big":null})", true},
      {R"({"name":"a","tags":[]})", true},
      {R"({"name":"a","tags":["x",1]})", false},
      {R"({"name":"a","colour":"red"})", true},
      {R"({"name":"a","colour":{"blue":null}})", true},
      {R"({"name":"a","colour":"Red"})", false},
      {R"({"name":"a","colour":{"blue":1}})", false},
      {R"({"name":"a","extra":null})", true},
      {R"({"name":"a","unknown":{"deep":[1,2,{}]}})", true},
      {R"({"name":"a","name":"b"})", false},
      {R"({"name":"a"} x)", false},
      {R"( {"name":"a"} )", true},
      {R"(["a"])", true},
      {R"(["a",1,null,["t"],"blue",{}])", true},
      {R"(["a",1,null,["t"],"blue",{},7])", false},
      {R"([])", false},
      {R"("a")", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(b::read_record(c.text, FIELDS).has_value(), c.ok) << c.text;
}

TEST(RequestBody, ProviderKindMembersTakeExactNamesOnly) {
  // Optional accepts both an absent key and null, unlike the required name above.
  constexpr b::Field fields[] = {{"provider", Kind::Enum, Presence::Optional, b::PROVIDER_KIND_NAMES}};
  const std::pair<const char*, bool> cases[] = {
      {R"({"provider":"codex_cli"})", true},      {R"({"provider":{"codex_cli":null}})", true},
      {R"({"provider":null})", true},             {R"({})", true},
      {R"({"provider":"codex"})", false},         {R"({"provider":"Codex_cli"})", false},
      {R"({"provider":" codex_cli"})", false},    {R"({"provider":4})", false},
      {R"({"provider":["codex_cli"]})", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(b::read_record(text, fields).has_value(), ok) << text;
}

// The third argument closes the record; without it the unknown key in the cases above is skipped,
// whatever it holds.
TEST(RequestBody, ClosedRecordsRefuseUnknownKeys) {
  EXPECT_TRUE(b::read_record(R"({"name":"a"})", FIELDS, true));
  EXPECT_FALSE(b::read_record(R"({"name":"a","other":1})", FIELDS, true));
}

TEST(RequestBody, ValuesComeBackInFieldOrder) {
  auto v = b::read_record(R"({"colour":{"red":null},"name":"n","extra":null})", FIELDS);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], "n");
  // The reader leaves an absent field's slot empty even under Presence::Default, so the caller has
  // to supply the default.
  EXPECT_FALSE((*v)[1]);
  // The object form {"red":null} comes back as the plain name.
  EXPECT_EQ((*v)[4], "red");
  // An explicit null in an Any field fills its slot with a JSON null, which keeps it distinct from
  // an absent key.
  ASSERT_TRUE((*v)[5]);
  EXPECT_TRUE((*v)[5]->is_null());
}

}  // namespace
