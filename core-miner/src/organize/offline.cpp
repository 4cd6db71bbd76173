/*
 * Builds task cards from session briefs without asking a provider, and holds the slug, status and
 * folder rules that the provider path uses too. Briefs are grouped by the first topic whose
 * keyword they contain, else by folder; groups are ranked and the leading ones become cards. No
 * state is kept between calls. Briefs are expected newest first: the status rule, the ranking and
 * the focus text all take the front of a list as the latest session.
 */
#include "core_miner/organize/offline.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "core_model/unicode.hpp"
#include "core_store/tasks/text.hpp"

namespace core_miner::organize {

namespace unicode = core_model::unicode;
using core_store::tasks::AiTaskCardRecord;
using core_store::tasks::text::clamp_chars;

namespace {

constexpr std::size_t kSlugChars = 36;
constexpr std::string_view kGeneralWork = "general-work";
constexpr std::string_view kNoFocus = "围绕该主题的近期 AI 协作";

struct Topic {
  std::string_view id;
  std::string_view title;
  std::vector<std::string_view> keywords;
};

// Tested in order; keywords are plain substrings of the lower-cased text.
const std::array<Topic, 6>& topics() {
  // The order settles texts that fit several topics: one with both "swift" and "git" goes to
  // ios-release. A hit inside a longer word counts too, as "git" in "digital". New keywords must
  // be lower case to match.
  static const std::array<Topic, 6> kTopics = {{
      {"ui-polish", "界面与体验打磨", {"官网", "首页", "界面", "排版", "样式", "icon", "图标", "ui", "设计"}},
      {"ios-release", "iOS 调试与发布准备", {"ios", "swift", "模拟器", "上架", "审核", "app store", "xcode"}},
      {"equity-research", "投研分析与纪要核验", {"研报", "财报", "估值", "个股", "纪要", "量化", "ticker", "research"}},
      {"content-editorial", "内容精选与图文排版", {"文章", "周刊", "精选", "小红书", "公众号", "润色", "文案", "pdf"}},
      {"agent-dev", "智能体工作流与排错", {"agent", "mcp", "skill", "zivid", "prompt", "langgraph", "swarm"}},
      {"eng-ops", "工程构建与发布运维", {"部署", "发布", "数据库", "migration", "cloud run", "ci", "git", "构建"}},
  }};
  return kTopics;
}

struct StatusWord {
  std::string_view given;
  std::string_view status;
};
// The given words must be lower case, since normalize_card_status lowers its input before
// comparing.
constexpr std::array<StatusWord, 12> kStatusWords = {{{"done", "done"},
                                                      {"finished", "done"},
                                                      {"completed", "done"},
                                                      {"已收口", "done"},
                                                      {"blocked", "blocked"},
                                                      {"stuck", "blocked"},
                                                      {"failed", "blocked"},
                                                      {"卡住", "blocked"},
                                                      {"active", "active"},
                                                      {"ongoing", "active"},
                                                      {"in_progress", "active"},
                                                      {"进行中", "active"}}};

const Topic* topic_of(const SessionBrief& b) {
  std::string text = b.goal;
  // The space keeps the end of the goal and the start of the deliverable from forming a keyword
  // across the join.
  text += ' ';
  text += b.deliverable;
  const std::string lowered = unicode::to_lower(text);
  for (const auto& t : topics())
    for (std::string_view k : t.keywords)
      if (lowered.find(k) != std::string::npos) return &t;
  return nullptr;
}

struct Group {
  std::string key;
  const Topic* topic = nullptr;  // null: a folder group
  std::string folder;
  std::vector<const SessionBrief*> briefs;
};

// Counts are kept in order of first appearance and sorted stably, so a tie goes to the role seen
// first: a, b, b, a gives a. An empty list gives an empty string.
std::string most_common_role(const std::vector<const SessionBrief*>& briefs) {
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (const auto* b : briefs) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == b->role_id; });
    if (it == counts.end())
      counts.emplace_back(b->role_id, 1);
    else
      ++it->second;
  }
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return counts.empty() ? std::string() : counts.front().first;
}

// derive_card_status takes a contiguous span of briefs, while groups hold pointers.
std::vector<SessionBrief> copies(const std::vector<const SessionBrief*>& briefs) {
  std::vector<SessionBrief> out;
  out.reserve(briefs.size());
  for (const auto* b : briefs) out.push_back(*b);
  return out;
}

}  // namespace

// Keeps ASCII letters, lowered, and digits; everything else becomes a dash, runs of dashes shrink
// to one and the ends are trimmed. "Topic: UI--Polish!" becomes "ai-card:topic-ui-polish".
std::string sanitize_card_slug(std::string_view proposed, std::size_t position) {
  std::string mapped;
  for (std::size_t i = 0; i < proposed.size();) {
    const auto d = unicode::decode(proposed, i);
    i += d.len;
    const char32_t c = d.cp;
    if (d.valid && c >= 'A' && c <= 'Z')
      mapped += static_cast<char>(c - 'A' + 'a');
    else if (d.valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      mapped += static_cast<char>(c);
    else
      mapped += '-';
  }
  std::string joined;
  for (char c : mapped)
    if (c != '-' || joined.empty() || joined.back() != '-') joined += c;
  const auto first = joined.find_first_not_of('-');
  // Nothing usable is left of a slug written only in Chinese, so its position names it: position 2
  // gives "ai-card:topic-3".
  if (first == std::string::npos) return fmt::format("ai-card:topic-{}", position + 1);
  const auto last = joined.find_last_not_of('-');
  // Only ASCII remains at this point, so cutting by bytes cannot split a character.
  return "ai-card:" + joined.substr(first, last - first + 1).substr(0, kSlugChars);
}

// The first two briefs count as recent, which needs newest-first input. failed, smooth gives
// blocked (1 failure against 1 good); failed, smooth, smooth gives active, as the good ones
// outweigh it; smooth, smooth, failed is active too, since any failure rules out done. No briefs,
// or only other verdicts, also give active.
std::string derive_card_status(std::span<const SessionBrief> briefs) {
  std::size_t recent_failures = 0, failures = 0, good = 0;
  for (std::size_t i = 0; i < briefs.size(); ++i) {
    const std::string& v = briefs[i].verdict;
    if (v == "failed") {
      ++failures;
      if (i < 2) ++recent_failures;
    } else if (v == "smooth" || v == "recovered") {
      ++good;
    }
  }
  if (recent_failures > 0 && failures >= good) return "blocked";
  if (failures == 0 && good > 0) return "done";
  return "active";
}

// " Finished " is trimmed and lowered to "finished", which maps to done. A word not in the table,
// or an empty one, is ignored and the verdicts of the briefs decide.
std::string normalize_card_status(std::string_view proposed, std::span<const SessionBrief> briefs) {
  const std::string word = unicode::ascii_lower(unicode::trim(proposed));
  for (const auto& w : kStatusWords)
    if (word == w.given) return std::string(w.status);
  return derive_card_status(briefs);
}

// Returns at most three folders, the most frequent first and ties in order of appearance. Briefs
// without a folder are left out, so the result can be empty, and build_offline_semantic_cards then
// words its summary differently.
std::vector<std::string> top_folders(std::span<const SessionBrief* const> briefs) {
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (const auto* b : briefs) {
    if (b->folder == kNoFolder) continue;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == b->folder; });
    if (it == counts.end())
      counts.emplace_back(b->folder, 1);
    else
      ++it->second;
  }
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < counts.size() && i < 3; ++i) out.push_back(counts[i].first);
  return out;
}

std::vector<AiTaskCardRecord> build_offline_semantic_cards(std::span<const SessionBrief> briefs, int64_t window_days,
                                                           int64_t timestamp_ms) {
  // 1-2. Topic, else folder, groups in input order.
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> by_key;
  for (const auto& b : briefs) {
    const Topic* t = topic_of(b);
    // The prefixes keep a folder that happens to be named "agent-dev" apart from the topic with
    // that id.
    const std::string key = t ? fmt::format("topic:{}", t->id) : fmt::format("folder:{}", b.folder);
    // The stored value is the slot the next line fills, so both must stay together. An index is
    // kept because pointers into groups would break when the vector grows.
    auto [it, fresh] = by_key.try_emplace(key, groups.size());
    if (fresh) groups.push_back(Group{key, t, b.folder, {}});
    // Points into the caller's briefs, which must outlive the groups; the cards below hold copies
    // only.
    groups[it->second].briefs.push_back(&b);
  }
  // 3. Larger groups first, then the one with the newest session.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    // Each group was created together with its first brief, so front() exists, and with
    // newest-first input it is the group's latest session.
    if (a.briefs.size() != b.briefs.size()) return a.briefs.size() > b.briefs.size();
    return a.briefs.front()->ended_at_ms > b.briefs.front()->ended_at_ms;
  });
  // 4-5. One card per group, eight at most.
  std::vector<AiTaskCardRecord> cards;
  for (std::size_t g = 0; g < groups.size() && g < kOfflineCards; ++g) {
    const Group& group = groups[g];
    AiTaskCardRecord card;
    card.card_id = sanitize_card_slug(group.key, g);
    if (group.topic)
      card.title = std::string(group.topic->title);
    else if (group.folder == kNoFolder)
      card.title = "零散问答与临时协助";
    else
      card.title = fmt::format("{} 推进与维护", clamp_chars(group.folder, 18));
    std::string focus(kNoFocus);
    // The first goal that is not empty wins, so the focus is the newest one known; kNoFocus stays
    // if there is none.
    for (const auto* b : group.briefs)
      if (!b->goal.empty()) {
        focus = b->goal;
        break;
      }
    card.source_folders = top_folders(group.briefs);
    if (!card.source_folders.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < card.source_folders.size(); ++i) {
        if (i) joined += "、";
        joined += card.source_folders[i];
      }
      card.summary = fmt::format("涉及 {}（{} 次交互），最近聚焦：{}", joined, group.briefs.size(), clamp_chars(focus, 40));
    } else {
      card.summary =
          fmt::format("近 {} 天共 {} 次交互，最近聚焦：{}", window_days, group.briefs.size(), clamp_chars(focus, 48));
    }
    card.role_id = most_common_role(group.briefs);
    card.status = derive_card_status(copies(group.briefs));
    for (const auto* b : group.briefs) card.session_ids.push_back(b->session_id);
    std::string deliverable = focus;
    // Deliverables that only say there is nothing definite are passed over. If none is left, the
    // focus text fills the field.
    for (const auto* b : group.briefs)
      if (!b->deliverable.empty() && b->deliverable.find("暂无明确") == std::string::npos) {
        deliverable = b->deliverable;
        break;
      }
    card.latest_deliverable = clamp_chars(deliverable, 110);
    card.provider = std::string(kOfflineProvider);
    card.window_days = window_days;
    card.sort_order = static_cast<int64_t>(g);
    card.updated_at_ms = timestamp_ms;
    cards.push_back(std::move(card));
  }
  return cards;
}

}  // namespace core_miner::organize
