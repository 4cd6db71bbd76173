/*
 * Checks the macros that unwrap a std::expected or return its error early from the enclosing
 * function. Small helpers fail on request with a Narrow error; their callers pass it on, either
 * converted implicitly to Wide or through a given mapping function.
 */
#include <core_model/try.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

struct Narrow {
  std::string text;
};
struct Wide {
  Wide(const Narrow& n) : text("wide: " + n.text) {}
  std::string text;
};

// Counts evaluations, since a macro could expand its argument twice.
int calls = 0;

std::expected<int, Narrow> number(bool ok) {
  ++calls;
  if (!ok) return std::unexpected(Narrow{"bad"});
  return 7;
}

std::expected<void, Narrow> check(bool ok) {
  if (!ok) return std::unexpected(Narrow{"no"});
  return {};
}

std::expected<int, Wide> doubled(bool ok) {
  QM_ASSIGN_OR_RETURN(const int n, number(ok));
  return n * 2;
}

std::expected<int, Wide> two_steps(bool first, bool second) {
  QM_TRY(check(first));
  QM_ASSIGN_OR_RETURN(int a, number(second));
  // A second use in the same scope must compile next to the first.
  QM_ASSIGN_OR_RETURN(int b, number(true));
  return a + b;
}

std::expected<void, std::string> mapped(bool ok) {
  QM_TRY_MAP(check(ok), [](const Narrow& n) { return "mapped " + n.text; });
  QM_ASSIGN_OR_RETURN_MAP(int v, number(ok), [](const Narrow& n) { return n.text; });
  (void)v;
  return {};
}

TEST(ErrorPropagation, PassesValuesAndConvertsErrors) {
  calls = 0;
  EXPECT_EQ(doubled(true).value(), 14);
  EXPECT_EQ(calls, 1);  // evaluated once
  EXPECT_EQ(doubled(false).error().text, "wide: bad");
  EXPECT_EQ(two_steps(true, true).value(), 14);
  EXPECT_EQ(two_steps(false, true).error().text, "wide: no");
  EXPECT_EQ(two_steps(true, false).error().text, "wide: bad");
}

TEST(ErrorPropagation, MapsErrorsExplicitly) {
  EXPECT_TRUE(mapped(true).has_value());
  // The first macro returns, so number's "bad" is never reached.
  EXPECT_EQ(mapped(false).error(), "mapped no");
}

}  // namespace
