#include "core_miner/review_engine/biome.hpp"

#include <array>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "core_model/unicode.hpp"
#include "core_store/analytics/helpers.hpp"

namespace core_miner::review_engine {

namespace {

struct KeywordGroup {
  std::string_view biome;
  std::array<std::string_view, 20> keywords;  // unused places stay empty
};

// Tested in this order, each group's keywords in their order; a match is a
// plain substring (inside words and paths too).
constexpr std::array<KeywordGroup, 4> kGroups = {{
    {"meadow",
     {"css", "html", "ui", "样式", "布局", "弹窗", "配色", "视觉", "窄屏", "组件", "前端", "layout", "modal", "style",
      "theme", "frontend", "hud", "design", "tailwind", "swiftui"}},
    {"timber",
     {"git", "worktree", "cron", "定时", "脚本", "部署", "deploy", "build", "ci", "docker", "shell", "bash", "ops",
      "运维", "发布", "publish", "script", "migration", "sql", "workstream"}},
    {"canopy",
     {"文案", "播客", "写稿", "访谈", "调研", "总结", "小红书", "公众号", "文章", "文档", "research", "writing", "draft",
      "blog", "podcast", "interview", "humanizer", "markdown", "copy", "report"}},
    {"creek",
     {"debug", "bug", "排错", "排查", "报错", "超时", "锁", "crash", "panic", "timeout", "error", "fix", "故障", "测试",
      "test", "zivid", "log", "内存"}},
}};

constexpr uint32_t kUnknownHour = 14;

}  // namespace

std::string_view classify_biome(std::string_view title, std::optional<std::string_view> directory,
                                std::string_view extra, uint32_t hour) {
  const std::string text =
      core_model::unicode::ascii_lower(fmt::format("{} {} {}", title, directory.value_or(""), extra));
  for (const auto& group : kGroups)
    for (std::string_view k : group.keywords)
      if (!k.empty() && text.find(k) != std::string::npos) return group.biome;
  if (text.find("性能") != std::string::npos || hour < 5 || hour > 20) return "creek";
  return "meadow";
}

// The hour is read once from the zone. Stepping back hour by hour until the
// date changes would count an hour too many or too few on the days the
// clocks change.
uint32_t local_hour_from_ms(int64_t ms) {
  if (core_store::analytics::format_local_ymd(ms).empty()) return kUnknownHour;
  const int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return kUnknownHour;
  return static_cast<uint32_t>(tm.tm_hour);
}

}  // namespace core_miner::review_engine
