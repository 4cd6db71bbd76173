/*
 * Derives task advice from recorded sessions by fixed rules and templates. One part compares how
 * often features occur in successful and failed sessions, and another turns such rows plus sample
 * events into a review with citations. A third part builds a skill package from playbook cards,
 * rendering the same four sections once as Markdown and once as an indented context block. Text
 * taken from cards and events is clamped on the way in, and stock wording fills sections that
 * would be empty. A small hash helper yields short hex keys for input text.
 */
#include "core_store/tasks/skill.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core_model/unicode.hpp"
#include "core_store/recall/tokens.hpp"
#include "core_store/tasks/folders.hpp"
#include "core_store/tasks/quote_rules.hpp"
#include "core_store/tasks/text.hpp"
#include "core_store/tasks/verdicts.hpp"

namespace core_store::tasks::skill {

namespace ct = core_model::types;
namespace unicode = core_model::unicode;

namespace {

constexpr std::string_view kSuccessLabel = "成功(顺+救)";
constexpr std::string_view kFailedLabel = "翻车";
// Both groups need at least this many sessions. This also keeps pct from dividing by zero.
constexpr std::size_t kMinGroup = 5;
// Measured in percentage points between the rounded values, and inclusive: 60 against 45 is kept,
// 60 against 46 is dropped.
constexpr int kMinGap = 15;
constexpr std::size_t kMaxRows = 4;

// Rounds to the nearest whole percent, so 2 of 3 gives 67. size must not be zero, and count must
// not exceed it, which keeps the result within 0 to 100.
uint8_t pct(std::size_t count, std::size_t size) {
  return static_cast<uint8_t>(std::round(100.0 * static_cast<double>(count) / static_cast<double>(size)));
}

// The first sample with one of the two hints, else the first sample.
const EvidenceEventSample& pick_sample(const std::vector<EvidenceEventSample>& events, std::string_view a,
                                       std::string_view b) {
  // Event order decides, not hint order: an earlier event with hint b wins over a later one with
  // hint a.
  for (const auto& e : events) {
    if (e.role_hint == a || e.role_hint == b) return e;
  }
  // Needs a non-empty list, so callers skip sessions without events first. The returned reference
  // points into that list.
  return events.front();
}

EvidenceRef ref_of(const EvidencePacketSession& s, const EvidenceEventSample& e) {
  return EvidenceRef{s.session_id, e.event_id, e.event_seq, text::clamp_chars(e.text, 120)};
}

// One section of the package: the clamped field of the first `take` cards.
struct Section {
  std::string ct::PlaybookBody::*field;
  // Counts cards examined, not lines written, so a card with a blank field still uses up a place.
  std::size_t take;
  std::size_t clamp;
  bool numbered;
};

// Joins the lines without a trailing newline and returns the fallback only when no card gave any
// text. Clamping also collapses white space, which keeps each card's text on one line of the list.
std::string section_lines(std::span<const ct::PlaybookCard> cards, const Section& s, std::string fallback) {
  std::string out;
  std::size_t n = 0;
  for (std::size_t i = 0; i < cards.size() && i < s.take; ++i) {
    const std::string line = text::clamp_chars(cards[i].body.*s.field, s.clamp);
    if (line.empty()) continue;
    // n counts only the lines written, so numbering has no gaps: with the second of four cards
    // blank, the output runs 1, 2, 3.
    if (n++ > 0) out += '\n';
    out += s.numbered ? fmt::format("{}. {}", n, line) : "- " + line;
  }
  return n == 0 ? fallback : out;
}

// Prefixes each line with two spaces, so "a\nb" becomes "  a\n  b". The loop body runs at least
// once, so an empty section still yields a line of two spaces.
std::string indented(std::string_view section) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = section.find('\n', start);
    std::string_view line = section.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Drops the carriage return of a CRLF line ending, as the split is on the newline alone.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (start > 0) out += '\n';
    out += "  ";
    out += line;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

// Returns rows for the features that best separate success from failure, largest gap first. The
// gap may point either way, so a feature more common among failures can also rank at the top.
std::vector<FeatureStatRow> compute_feature_comparisons(std::span<const ct::SessionRecord> sessions,
                                                        const store::ReadFirstMap& first_tool_read_only) {
  std::vector<const ct::SessionRecord*> ok, failed;
  for (const auto& s : sessions) {
    const std::string_view label = text::effective_verdict_label(s);
    // Recovered sessions count as successes. Sessions with any other label fall in neither group
    // and do not affect the percentages.
    if (label == "smooth" || label == "recovered") ok.push_back(&s);
    else if (label == "failed") failed.push_back(&s);
  }
  std::vector<FeatureStatRow> rows;
  if (ok.size() < kMinGroup || failed.size() < kMinGroup) return rows;
  for (const auto& f : store::kFeaturePredicates) {
    const auto count = [&](const std::vector<const ct::SessionRecord*>& group) {
      return static_cast<std::size_t>(std::count_if(group.begin(), group.end(), [&](const ct::SessionRecord* s) {
        return f.passes(*s, first_tool_read_only);
      }));
    };
    const uint8_t s = pct(count(ok), ok.size()), fl = pct(count(failed), failed.size());
    if (std::abs(int(s) - int(fl)) < kMinGap) continue;
    rows.push_back(FeatureStatRow{std::string(f.label), s, fl, ok.size(), failed.size(), std::string(kSuccessLabel),
                                  std::string(kFailedLabel)});
  }
  // Stable, so features with equal gaps stay in the order of the predicate table and the cut below
  // gives repeatable results.
  std::stable_sort(rows.begin(), rows.end(), [](const FeatureStatRow& a, const FeatureStatRow& b) {
    return std::abs(int(a.smooth_pct) - int(a.failed_pct)) > std::abs(int(b.smooth_pct) - int(b.failed_pct));
  });
  if (rows.size() > kMaxRows) rows.resize(kMaxRows);
  return rows;
}

// Builds the review from the packet alone. The time is passed in, so equal arguments give an equal
// review.
EvidenceTaskReview build_evidence_offline_review(const TaskEvidencePacket& packet, int64_t now_ms) {
  EvidenceTaskReview r;
  r.task_id = packet.task_id;
  r.task_name = packet.task_name;
  r.provider = "offline_heuristic";
  r.input_hash = packet.input_hash;

  // Looks at the first two rows only. A row that does not favour success is skipped and not
  // replaced by a later one, so this step may add nothing.
  for (std::size_t i = 0; i < packet.feature_comparisons.size() && i < 2; ++i) {
    const auto& row = packet.feature_comparisons[i];
    if (row.smooth_pct <= row.failed_pct) continue;
    r.good_points.push_back(CitedPoint{fmt::format("「{}」在成功(顺+救)会话中占 {}%，翻车会话仅 {}%（n={}/{}）",
                                                   row.feature, row.smooth_pct, row.failed_pct, row.sample_smooth,
                                                   row.sample_failed),
                                       {}});
  }
  std::size_t recovered = 0;
  for (const auto& s : packet.sessions) {
    if (s.verdict_label != "recovered") continue;
    // Counted before the check for events, so a recovered session without events still uses one of
    // the two places. The failed loop below does the same with three.
    if (++recovered > 2) break;
    if (s.events.empty()) continue;
    const auto& e = pick_sample(s.events, "recovery", "turning_point");
    r.good_points.push_back(CitedPoint{
        fmt::format("先错后对样本 {}：经纠偏后完成收口（{} 轮）", text::short_session_tag(s.session_id), s.turn_count),
        {ref_of(s, e)}});
  }
  std::size_t failed = 0;
  for (const auto& s : packet.sessions) {
    if (s.verdict_label != "failed") continue;
    if (++failed > 3) break;
    if (s.events.empty()) continue;
    const auto& e = pick_sample(s.events, "error", "turning_point");
    r.bad_points.push_back(CitedPoint{fmt::format("翻车样本 {}（{} 轮 / 纠偏 {} / Agent 错 {}）：{}",
                                                  text::short_session_tag(s.session_id), s.turn_count,
                                                  s.correction_count, s.agent_error_count,
                                                  text::clamp_chars(e.text, 44)),
                                      {ref_of(s, e)}});
  }

  // Uses the first row whichever side it favours, unlike the good points above. With no rows a
  // stock hint takes its place, so the review carries three takeaways either way.
  if (!packet.feature_comparisons.empty()) {
    const auto& row = packet.feature_comparisons.front();
    r.human_takeaways.push_back(
        text::clamp_chars(fmt::format("「{}」时顺畅率 {}% vs 翻车 {}%", row.feature, row.smooth_pct, row.failed_pct), 35));
  } else {
    r.human_takeaways.emplace_back("样本积累中，先点开代表会话核对转折点原话");
  }
  // One corrected session anywhere in the packet is enough to choose the advice on a clearer first
  // prompt.
  const bool corrected = std::any_of(packet.sessions.begin(), packet.sessions.end(),
                                     [](const EvidencePacketSession& s) { return s.correction_count > 0; });
  r.human_takeaways.emplace_back(corrected ? "首轮写清目标文件与禁区，减少中途纠偏"
                                           : "开工前约定具体验证命令，基于真实输出收口");
  r.human_takeaways.emplace_back("同一方向连续纠偏 2 次未果，立刻停下查根因");
  r.human_prompt_upgrade =
      "别这么说：「帮我把这里修好」→ 改成这么说：「先只读复现并说明根因，确认范围后再最小修改并跑通验证。」";
  r.updated_at_ms = now_ms;
  return r;
}

EvidenceTaskReview build_evidence_offline_review(const TaskEvidencePacket& packet) {
  return build_evidence_offline_review(packet, ct::now_ms());
}

// FNV-1a over 128 bits, cut to the first 20 hex digits, which is the top 80 bits. Empty text
// leaves the basis untouched and gives 6c62272e07bb014262b8. Changing the constants, the step
// order or the length changes the key for the same text.
std::string evidence_input_hash(std::string_view text) {
  using u128 = unsigned __int128;
  constexpr u128 kBasis = (u128(0x6c62272e07bb0142ULL) << 64) | u128(0x62b821756295c58dULL);
  constexpr u128 kPrime = (u128(0x0000000001000000ULL) << 64) | u128(0x000000000000013BULL);
  u128 h = kBasis;
  // Reading bytes as unsigned keeps UTF-8 bytes from 0x80 up from being sign-extended across the
  // upper bits of h.
  for (unsigned char c : text) {
    h ^= c;
    // Unsigned overflow wraps modulo 2^128, which the hash relies on.
    h *= kPrime;
  }
  const auto hi = static_cast<uint64_t>(h >> 64), lo = static_cast<uint64_t>(h);
  return fmt::format("{:016x}{:016x}", hi, lo).substr(0, 20);
}

nlohmann::ordered_json to_json(const SkillPackage& v) {
  nlohmann::ordered_json j;
  j["skill_name"] = v.skill_name;
  j["skill_markdown"] = v.skill_markdown;
  j["ai_context_block"] = v.ai_context_block;
  j["token_estimate"] = v.token_estimate;
  j["token_limit"] = v.token_limit;
  // The key is left out, rather than written as null, when no directory is recommended.
  if (v.recommended_project_dir) j["recommended_project_dir"] = *v.recommended_project_dir;
  return j;
}

SkillPackage build_skill_package_from_cards(std::string_view task_name, std::string_view fallback_seed,
                                            std::optional<std::string> recommended_project_dir,
                                            std::span<const ct::PlaybookCard> cards) {
  std::string_view head = task_name;
  // Keeps only the part before the first separator, so "Foo · Bar" becomes "Foo".
  if (auto at = head.find(" · "); at != std::string_view::npos) head = head.substr(0, at);
  // Limits the name to 28 characters, ellipsis included: a name of 29 keeps its first 27 and gains
  // the ellipsis.
  const std::string name = text::clamp_chars(unicode::trim(head), 28);
  const std::string fallback = std::string(fallback_seed) + "-workflow";
  const std::string slug = text::normalize_skill_slug(name, std::string_view(fallback));

  // Each section is rendered once here and used in both outputs, so the Markdown and the context
  // block cannot drift apart. Card order matters, since only the leading cards are examined.
  const std::string when = section_lines(cards, {&ct::PlaybookBody::when_to_use, 3, 46, false},
                                         fmt::format("- 在 `{}` 中执行多步开发、调试或修改任务。", name));
  const std::string flow = section_lines(cards, {&ct::PlaybookBody::do_this, 4, 60, true},
                                         "1. 动手前锁定目标文件、禁区与验收命令。\n"
                                         "2. 先只读检查现状，再按单点最小变更分步推进。\n"
                                         "3. 跑通真实构建/测试命令后再汇报完成。");
  const std::string guard = section_lines(cards, {&ct::PlaybookBody::avoid, 3, 56, false},
                                          "- 同一错误连试 2 次无效立即停手，切回只读排查根因。\n"
                                          "- 未跑实测验证前不得宣称修复完成。");
  const std::string out_of_scope = section_lines(cards, {&ct::PlaybookBody::dont_use_when, 2, 46, false},
                                                 "- 纯概念问答或 10 秒内可结束的单行只读查询。");

  std::string description = unicode::collapse_white_space(
      fmt::format("Project workflow guardrails for {}. Apply on multi-step edits or debugging; skip quick Q&A.", name));
  // The description sits inside double quotes in the front matter, where a double quote from the
  // task name would end the value early.
  std::replace(description.begin(), description.end(), '"', '\'');

  SkillPackage p;
  p.skill_name = slug;
  const std::vector<std::string> md{"---",
                                    "name: " + slug,
                                    "description: \"" + description + "\"",
                                    "---",
                                    "",
                                    "# " + name + " Workflow",
                                    "",
                                    "## When to Use",
                                    when,
                                    "",
                                    "## Workflow",
                                    flow,
                                    "",
                                    "## Guardrails",
                                    guard,
                                    "",
                                    "## Verification Gate",
                                    "- 至少运行 1 次覆盖改动路径的真实构建/测试/命令校验并确认通过。",
                                    "",
                                    "## Out of Scope",
                                    out_of_scope};
  // Every line gets a newline, so the Markdown ends with one. The context block below puts
  // newlines only between its parts and ends at its closing tag.
  for (const auto& line : md) {
    p.skill_markdown += line;
    p.skill_markdown += '\n';
  }
  const std::vector<std::string> block{"<agent-playbook name=\"" + slug + "\">",
                                       "trigger:",
                                       indented(when),
                                       "golden_path:",
                                       indented(flow),
                                       "anti_patterns:",
                                       indented(guard),
                                       "verify_before_done:",
                                       "  - 跑通覆盖改动路径的真实构建/测试校验",
                                       "do_not_apply_when:",
                                       indented(out_of_scope),
                                       "</agent-playbook>"};
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (i > 0) p.ai_context_block += '\n';
    p.ai_context_block += block[i];
  }
  // Estimates the Markdown only; the context block is not counted. The limit is reported beside it
  // and nothing is shortened to fit.
  p.token_estimate = recall::estimate_tokens(p.skill_markdown);
  p.token_limit = 500;
  p.recommended_project_dir = std::move(recommended_project_dir);
  return p;
}

}  // namespace core_store::tasks::skill
