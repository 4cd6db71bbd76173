#include "core_model/saturating.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct Case {
  int64_t a, b, add, sub, mul;
};

TEST(Saturating, ClampsAtBothEndsAndIsExactInside) {
  const Case cases[] = {
      {2, 3, 5, -1, 6},
      {kMax, 1, kMax, kMax - 1, kMax},
      {kMax, kMax, kMax, 0, kMax},
      {kMin, -1, kMin, kMin + 1, kMax},
      {kMin, 1, kMin + 1, kMin, kMin},
      {kMax, -2, kMax - 2, kMax, kMin},
      {-1, kMax, kMax - 1, kMin, -kMax},
      {0, kMin, kMin, kMax, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    EXPECT_EQ(core_model::sat_add(c.a, c.b), c.add);
    EXPECT_EQ(core_model::sat_sub(c.a, c.b), c.sub);
    EXPECT_EQ(core_model::sat_mul(c.a, c.b), c.mul);
  }
}

TEST(Saturating, SumStaysAtTheLimitOnceReached) {
  EXPECT_EQ(core_model::sat_sum({kMax, kMax, -5}), kMax - 5);
  EXPECT_EQ(core_model::sat_sum({1, 2, 3}), 6);
  int64_t acc = kMax - 1;
  core_model::sat_accumulate(acc, 10);
  EXPECT_EQ(acc, kMax);
}

}  // namespace
