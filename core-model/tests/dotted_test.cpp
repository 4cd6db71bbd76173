#include "core_model/dotted.hpp"

#include <gtest/gtest.h>

namespace {

using core_model::dotted::make_dotted_order;

struct DottedCase {
  uint32_t turn;
  std::optional<uint32_t> step;
  uint64_t event;
  const char* want;
};

TEST(DottedOrder, PadsEachFieldAndNeverCutsWideNumbers) {
  const DottedCase cases[] = {
      {3, std::nullopt, 42, "t00003.e000042"},
      {3, 2, 42, "t00003.s002.e000042"},
      {0, std::nullopt, 0, "t00000.e000000"},
      {0, 0, 0, "t00000.s000.e000000"},
      {123456, std::nullopt, 7, "t123456.e000007"},
      {1, 1234, 1234567, "t00001.s1234.e1234567"},
      {4294967295u, 4294967295u, 18446744073709551615ull,
       "t4294967295.s4294967295.e18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_dotted_order(c.turn, c.step, c.event), c.want);
}

TEST(DottedOrder, TextOrderFollowsTurnThenEventUpToFiveDigitTurns) {
  EXPECT_LT(make_dotted_order(1, std::nullopt, 999999), make_dotted_order(2, std::nullopt, 0));
  EXPECT_LT(make_dotted_order(7, std::nullopt, 9), make_dotted_order(7, std::nullopt, 10));
  // Past 99999 turns the sixth digit breaks text order.
  EXPECT_LT(make_dotted_order(123456, std::nullopt, 7), make_dotted_order(99999, std::nullopt, 1));
}

}  // namespace
