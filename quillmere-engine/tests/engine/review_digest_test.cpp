// The review digest text of the task review stream's "human_delta" event.
#include <gtest/gtest.h>

#include "streams.hpp"

namespace {

core_store::tasks::EvidenceTaskReview review(std::vector<std::string> takeaways, std::string upgrade) {
  core_store::tasks::EvidenceTaskReview r;
  r.human_takeaways = std::move(takeaways);
  r.human_prompt_upgrade = std::move(upgrade);
  return r;
}

TEST(ReviewDigest, TakeawaysThenTheUpgrade) {
  using quillmere_engine::streams::human_delta_text;
  EXPECT_EQ(human_delta_text(review({}, "  ")), "");
  EXPECT_EQ(human_delta_text(review({}, "  先写测试  ")), "先写测试");
  EXPECT_EQ(human_delta_text(review({"先复现", "再修"}, "")), "1. 先复现\n2. 再修");
  EXPECT_EQ(human_delta_text(review({"先复现", "再修"}, " 说清验收 ")), "1. 先复现\n2. 再修\n\n说清验收");
  // Takeaways are copied as they are stored.
  EXPECT_EQ(human_delta_text(review({" a\nb "}, "")), "1.  a\nb ");
}

}  // namespace
