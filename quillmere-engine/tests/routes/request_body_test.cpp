// The request-record reader: field kinds, presence, the array form, closed
// records and enumerations.
#include <gtest/gtest.h>

#include "core_miner/provider/kind_names.hpp"
#include "routes/body.hpp"

namespace {

namespace b = quillmere_engine::routes::body;
namespace f = core_model::fields;
using f::Presence;

enum class Colour { red, blue };
constexpr std::string_view COLOURS[] = {"red", "blue"};
// Names are matched by position, so COLOURS must keep the order of the enumerators. The function
// is found by argument-dependent lookup through Colour in the tag.
std::span<const std::string_view> enum_names(f::Tag<Colour>) { return COLOURS; }

// Has a member for each kind the reader is tested on: text, a narrow and a wide integer, a list,
// an enumeration and free JSON.
struct Sample {
  std::string name;
  uint8_t small = 0;
  std::optional<int64_t> big;
  std::vector<std::string> tags;
  std::optional<Colour> colour;
  b::Json extra;
};

// The order of the fields is also the order of the array form and of the names in error messages.
// `name` has no presence and is required. Default keeps the member's initial value when the key is
// absent but still refuses null for `small`; DefaultNone takes null as well.
constexpr auto record_table(f::Tag<Sample>) {
  return f::table("Sample", false, f::field("name", &Sample::name),
                  f::field("small", &Sample::small, Presence::Default),
                  f::field("big", &Sample::big, Presence::DefaultNone),
                  f::field("tags", &Sample::tags, Presence::Default),
                  f::field("colour", &Sample::colour, Presence::DefaultNone),
                  f::field("extra", &Sample::extra, Presence::Default));
}

// The same record, closed.
struct ClosedSample : Sample {};
// Copies the open table and changes one flag. The member pointers of Sample also work on the
// derived record.
constexpr auto record_table(f::Tag<ClosedSample>) {
  auto t = record_table(f::Tag<Sample>{});
  t.closed = true;
  return t;
}

TEST(RequestBody, ReadsOrRefusesEachKindAndForm) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The rows mark the edges: 255 fits a uint8_t and 256 does not; 3.0, 3e1 and -0 are no integers,
  // though free JSON takes -0. A repeated known field is refused, a repeated unknown key is
  // skipped. The array form may stop early if the rest have defaults, as in ["a"], but may not be
  // longer than the table.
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
      {R"({"name":"a","zz":1,"zz":2})", true},
      {R"({"name":"a","zz":{"k":1,"k":2}})", true},
      {R"({"name":"a","small":-0})", false},
      {R"({"name":"a","big":-0})", false},
      {R"({"name":"a","big":0})", true},
      {R"({"name":"a","extra":-0})", true},
      {R"(["a",-0])", false},
      {R"({"name":"a"} x)", false},
      {R"( {"name":"a"} )", true},
      {R"(["a"])", true},
      {R"(["a",1,null,["t"],"blue",{}])", true},
      {R"(["a",1,null,["t"],"blue",{},7])", false},
      {R"([])", false},
      {R"("a")", false},
      {"", false},
  };
  // Only acceptance is compared here; the values themselves are checked in
  // ValuesLandInTheirMembers.
  for (const auto& c : cases) EXPECT_EQ(b::read_record<Sample>(c.text).has_value(), c.ok) << c.text;
}

struct ProviderBody {
  std::optional<core_miner::provider::ProviderKind> provider;
};
// Optional lets the key be absent or null, as the two rows without a kind show.
constexpr auto record_table(f::Tag<ProviderBody>) {
  return f::table("ProviderBody", false, f::field("provider", &ProviderBody::provider, Presence::Optional));
}

TEST(RequestBody, ProviderKindMembersTakeExactNamesOnly) {
  // Names are neither trimmed nor case-folded, and short forms are refused. An enumeration may
  // also be written as an object whose single key maps to null.
  const std::pair<const char*, bool> cases[] = {
      {R"({"provider":"codex_cli"})", true},      {R"({"provider":{"codex_cli":null}})", true},
      {R"({"provider":null})", true},             {R"({})", true},
      {R"({"provider":"codex"})", false},         {R"({"provider":"Codex_cli"})", false},
      {R"({"provider":" codex_cli"})", false},    {R"({"provider":4})", false},
      {R"({"provider":["codex_cli"]})", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(b::read_record<ProviderBody>(text).has_value(), ok) << text;
}

TEST(RequestBody, ClosedRecordsRefuseUnknownKeys) {
  EXPECT_TRUE(b::read_record<ClosedSample>(R"({"name":"a"})"));
  EXPECT_FALSE(b::read_record<ClosedSample>(R"({"name":"a","other":1})"));
  EXPECT_FALSE(b::read_record<ClosedSample>(R"({"name":"a","other":1,"other":2})"));
}

// Where a record comes from stored text, the reader's own message is kept.
TEST(RequestBody, FailuresCarryTheReadersMessage) {
  // The offset counts from 0: the object fills 0 to 11, the space is 12 and the x is 13.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `name`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","small":-0})", "invalid value for `small`"},
      {R"(["a",1,null,[],null,null,7])", "invalid length 7, expected at most 6 elements"},
      {R"({"name":"a"} x)", "trailing characters at offset 13"},
  };
  for (const auto& [text, want] : cases) {
    const auto r = b::parse_record<Sample>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), want) << text;
  }
  // The expected names are listed in table order.
  EXPECT_EQ(b::parse_record<ClosedSample>(R"({"name":"a","other":1})").error(),
            "unknown field `other`, expected one of `name`, `small`, `big`, `tags`, `colour`, `extra`");
}

TEST(RequestBody, ValuesLandInTheirMembers) {
  // The keys are out of table order and `small` is missing, so this also shows matching by name
  // and the default staying in place.
  auto v = b::read_record<Sample>(R"({"colour":{"red":null},"name":"n","extra":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name, "n");
  EXPECT_EQ(v->small, 0);
  EXPECT_EQ(v->colour, Colour::red);
  EXPECT_TRUE(v->extra.is_null());
}

}  // namespace
