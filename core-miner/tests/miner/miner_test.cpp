// The frame every miner shares: the error's display texts, the redaction
// guard, the deadline and cancel checks, and reading an answer record.
#include <core_miner/miner/steps.hpp>
#include <core_miner/review_simulation/answer.hpp>

#include <gtest/gtest.h>

namespace {

namespace miner = core_miner::miner;
namespace provider = core_miner::provider;
using core_store::StoreError;

// Exercises the helpers that surround a provider call: wrapping errors, guarding the redacted
// prompt, stopping a run and parsing the answer. No provider answers here; responses, deadlines
// and answer texts are made by hand. Failures arrive as a MineError whose kind tells which error
// it holds, so the tests look at the held error as well as at the text.
TEST(MineError, DisplayTextsWrapTheHeldError) {
  EXPECT_EQ(miner::MineError(StoreError::not_found("c-1")).message(), "Store error: " + StoreError::not_found("c-1").message());
  EXPECT_EQ(miner::MineError(provider::ProviderError::timeout("codex")).message(),
            "Provider error: codex 调用超时，请检查登录与网络。");
  EXPECT_EQ(miner::MineError(provider::DecodeError{"missing field `action`", 1, 14}).message(),
            "JSON parse error: missing field `action` at line 1 column 14");
  // A check made after reading has no place in the text.
  EXPECT_EQ(miner::MineError(provider::DecodeError{"第 1 条决定…"}).message(), "JSON parse error: 第 1 条决定…");
  EXPECT_EQ(miner::MineError(StoreError::invalid("x")).kind(), miner::MineError::Kind::Store);
}

TEST(MinerSteps, RedactionThatStoppedEarlyIsRefused) {
  auto ok = miner::redact_for_provider("mail ops@example.com");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "mail <EMAIL>");
  // Builds a response whose text carries the placeholder while the input does not. That difference
  // is what gets it refused, so the check needs both texts.
  core_model::redact::RedactResponse cut;
  cut.redacted = std::string("mail ") + std::string(core_model::redact::kUnscannedPlaceholder);
  auto refused = miner::scanned_whole("mail ops@example.com", cut);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), miner::MineError::Kind::Store);
  EXPECT_EQ(refused.error().store()->kind(), StoreError::Kind::Invalid);
  // A text that quotes the placeholder itself is not a failure.
  const std::string quoted = "see " + std::string(core_model::redact::kUnscannedPlaceholder);
  EXPECT_TRUE(miner::redact_for_provider(quoted));
}

TEST(MinerSteps, CancelAndDeadlineEndTheRun) {
  miner::MineContext ctx;
  // A fresh context has neither a cancel flag nor a deadline, and both count as no limit.
  EXPECT_TRUE(miner::check_live(ctx, "x"));
  ctx.cancel = std::make_shared<std::atomic<bool>>(true);
  auto cancelled = miner::check_live(ctx, "记忆整理");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().provider()->kind(), provider::ProviderError::Kind::Timeout);
  EXPECT_EQ(cancelled.error().provider()->payload(), "记忆整理");
  // Clears the flag first, so that the next failure can come only from the deadline, which lies
  // one second in the past.
  ctx.cancel->store(false);
  ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_FALSE(miner::check_live(ctx, "x"));
  auto late = miner::call_provider(ctx, provider::ProviderKind::ClaudeCli, "p", std::nullopt, false, "x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().provider()->kind(), provider::ProviderError::Kind::Timeout);
}

TEST(MinerSteps, AnswerIsTheObjectInsideTheText) {
  using core_miner::review_simulation::Decision;
  auto d = miner::read_answer<Decision>("好的：\n```json\n{\"choice\":\"ask\",\"action\":\"a\",\"check\":\"c\"}\n```");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->choice, core_miner::review_simulation::Choice::ask);
  // The slice runs from the first brace to the last, so a second object is not silently dropped.
  // The first ends at column 41, and the error points to column 43, where the second begins.
  auto two = miner::read_answer<Decision>(R"({"choice":"ask","action":"a","check":"c"} {"x":1})");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "JSON parse error: trailing characters at line 1 column 43");
}

TEST(MinerSteps, ElapsedMillisecondsHaveTwoDecimals) {
  // The start lies 12.345 ms back and the clock only moves forward, so 12.34 is the lowest value
  // that rounding to two decimals can give. There is no upper bound, since a slow machine may add
  // time.
  const double ms = miner::elapsed_ms(std::chrono::steady_clock::now() - std::chrono::microseconds(12'345));
  EXPECT_GE(ms, 12.34);
  EXPECT_EQ(ms, std::round(ms * 100) / 100);
}

}  // namespace
