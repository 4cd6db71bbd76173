/*
 * Builds the data of the memory page: clusters of user corrections, success rates per role and
 * agent, a short profile in Markdown, card counts, and the cards with their evidence.
 * Store::memory_overview drives it: it loads the cards, calls top_user_corrections, streams the
 * judged sessions into counters, and then feeds the corrections and the chosen cards to
 * build_resident_profile. The free functions work on data already read, apart from the role title
 * lookup through Store. The to_json overloads turn the result into ordered JSON.
 */
#include <sqlite3.h>
#include "core_store/home/memory.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/playbooks.hpp"
#include "core_store/db/sessions.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/labels.hpp"
#include "core_store/home/taxonomy.hpp"
#include "core_store/recall/outcomes.hpp"
#include "core_store/recall/tokens.hpp"
#include "core_store/tasks/evidence.hpp"
#include "core_store/tasks/quote_rules.hpp"
#include "core_store/tasks/text.hpp"
#include "core_store/tasks/verdicts.hpp"
#include "home/rows_stream.hpp"

namespace core_store::home::memory {

namespace ct = core_model::types;
namespace unicode = core_model::unicode;
using Json = nlohmann::ordered_json;

namespace {

struct CorrectionGroup {
  std::string_view label;
  std::string_view rule;
  std::array<std::string_view, 8> keywords;  // empty entries unused
};

// Order decides: classify_correction takes the first group with a matching keyword, so a text
// holding both "没跑" and "报错" falls in the first group. Keywords must be lower-case in ASCII
// because they are searched for in lower-cased text. The last group has no keywords and serves as
// the fallback for labels and rules, so it has to stay last.
constexpr std::array<CorrectionGroup, 6> kCorrectionGroups{{
    {"没验证就说修好了",
     "汇报完成前必须运行真实构建、测试或命令验证，不凭推断收口",
     {"没验证", "没跑", "还是错", "没修好", "显示是错", "still broken", "not fixed", "没测试"}},
    {"改动超出约定范围",
     "严守约定的目标文件与边界，不顺手混入无关重构",
     {"别改", "不要动", "范围", "多余", "回滚", "revert", "out of scope"}},
    {"界面遮挡或布局跑偏",
     "改完页面必须核对真实渲染视口与遮挡，不凭代码猜测排版",
     {"遮挡", "对齐", "滚动", "太挤", "样式", "布局", "ui", "页面"}},
    {"数据源或接口口径用错",
     "改动前先只读核实真实表结构、文件路径与前后端字段契约",
     {"数据源", "路径", "表", "字段", "接口", "口径", "schema"}},
    {"遇报错未查根因直接盲改", "同一报错重试 2 次无效立刻停手，改用只读诊断重查前提", {"报错", "error", "failed", "panic", "挂了"}},
    {"未先对齐需求就动手修改", "动手前先用 2 句话确认范围、禁区与验收标准再改代码", {}},
}};

constexpr std::string_view kProfileHeader = "## Quillmere 协作偏好与硬边界";
constexpr std::array<std::string_view, 2> kDefaultProfileLines{
    "动手前先确认目标文件、改动禁区与验收命令，基于真实运行结果汇报。",
    "同一错误连试 2 次无效立刻停手，切回只读排查根因。",
};

// Rounds to a whole percent: 2 of 3 gives 66.67 and so 67. Zero judged sessions divide by 1
// instead of 0, and the clamp keeps the value inside uint8_t before the cast.
uint8_t rate_pct(uint64_t successes, uint64_t judged) {
  const double pct = static_cast<double>(successes) / static_cast<double>(std::max<uint64_t>(judged, 1)) * 100.0;
  return static_cast<uint8_t>(std::clamp(std::round(pct), 0.0, 255.0));
}

// The search resumes behind the inserted text, so a replacement that contains the searched text
// cannot loop forever. The searched text must not be empty, since that matches at every position.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

}  // namespace

std::string neutralize_managed_markers(std::string_view text) {
  std::string out(text);
  // Repeat until stable; the replacement never yields a marker, so one pass
  // per nesting level at most.
  for (bool changed = true; changed;) {
    const std::string before = out;
    replace_all(out, kManagedStart, "&lt;!-- trace:managed:start --&gt;");
    replace_all(out, kManagedEnd, "&lt;!-- trace:managed:end --&gt;");
    changed = out != before;
  }
  return out;
}

// Escapes the brackets of opening and closing quillmere-recall tags and lets other "<" characters
// through. White space before the slash or the name and any ASCII letter case still match. Nothing
// is checked behind the name, so a longer name with this beginning is escaped too.
std::string neutralize_recall_tags(std::string_view text) {
  constexpr std::string_view kName = "quillmere-recall";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  for (std::size_t lt; (lt = text.find('<', i)) != std::string_view::npos;) {
    out.append(text.substr(i, lt - i));
    std::string_view rest = unicode::trim_start(text.substr(lt + 1));
    if (!rest.empty() && rest.front() == '/') rest = unicode::trim_start(rest.substr(1));
    if (rest.size() < kName.size() || unicode::ascii_lower(rest.substr(0, kName.size())) != kName) {
      out.push_back('<');
      i = lt + 1;
      continue;
    }
    // The replacement holds no "<", so nothing it leaves can form a tag.
    const std::string_view after = unicode::trim_start(rest.substr(kName.size()));
    // after is a suffix of text, so the size difference is the index just past the name and its
    // trailing white space. If something other than ">" follows, only the opening bracket is
    // escaped and the normal scan copies the rest.
    std::size_t end = text.size() - after.size();
    out.append("&lt;").append(text.substr(lt + 1, end - lt - 1));
    if (!after.empty() && after.front() == '>') {
      out.append("&gt;");
      ++end;
    }
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

// Works on bytes: removes those below 0x20 except newline and tab, and the Unicode marks that
// override or isolate text direction, and copies the rest unchanged. A carriage return is dropped
// as well, so CR LF becomes a bare LF.
std::string drop_recall_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\n' && c != '\t') continue;
    // U+202A..U+202E are E2 80 AA..AE; U+2066..U+2069 are E2 81 A6..A9.
    if (c == 0xE2 && i + 2 < text.size()) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
      if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
        // Moves to the last byte of the three; the loop increment then steps past it.
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string_view classify_correction(std::string_view text) {
  const std::string lower = unicode::ascii_lower(text);
  for (const auto& g : kCorrectionGroups) {
    for (auto kw : g.keywords) {
      if (!kw.empty() && lower.find(kw) != std::string::npos) return g.label;
    }
  }
  return kCorrectionGroups.back().label;
}

std::string_view correction_rule(std::string_view label) {
  for (const auto& g : kCorrectionGroups) {
    if (g.label == label) return g.rule;
  }
  return kCorrectionGroups.back().rule;
}

std::vector<CorrectionCluster> correction_clusters(ClusterAccumulator acc) {
  std::vector<CorrectionCluster> out;
  out.reserve(acc.size());
  // Each accumulator value is a tuple of sample quote, count and session id. The clusters keep the
  // accumulator's order; ranking is left to the caller.
  for (auto& [label, v] : acc)
    out.push_back({label, std::get<1>(v), std::move(std::get<0>(v)), std::move(std::get<2>(v))});
  return out;
}

// The pair holds successes first and judged sessions second. The catch-all role and roles with
// fewer than 3 judged sessions give no row, so one or two results cannot make a role the best or
// the riskiest.
std::optional<TaskTypePerf> task_type_perf_from_role(
    const std::pair<const std::string, std::pair<uint64_t, uint64_t>>& entry, Store& store) {
  const auto& [role_id, counts] = entry;
  if (role_id == "general" || counts.second < 3) return std::nullopt;
  return TaskTypePerf{role_id, store.resolve_role_meta(role_id).title, rate_pct(counts.first, counts.second),
                      counts.second};
}

std::vector<TaskTypePerf> task_type_perfs(CountPairs roles, Store& store) {
  std::vector<TaskTypePerf> out;
  for (const auto& e : roles) {
    if (auto row = task_type_perf_from_role(e, store)) out.push_back(std::move(*row));
  }
  return out;
}

// Unlike roles, agents with few samples keep their row: below 5 judged sessions the rate is left
// unset and only the count is filled in, so 4 successes out of 4 give no percentage.
AgentPerfItem agent_perf_from_counts(const std::pair<const std::string, std::pair<uint64_t, uint64_t>>& entry) {
  const auto& [agent_id, counts] = entry;
  AgentPerfItem item;
  item.agent_id = agent_id;
  item.label = std::string(agent_display_label(agent_id));
  item.judged_count = counts.second;
  item.sample_sufficient = counts.second >= 5;
  if (item.sample_sufficient) item.success_rate_pct = rate_pct(counts.first, counts.second);
  return item;
}

std::vector<AgentPerfItem> agent_perf_items(CountPairs agents) {
  std::vector<AgentPerfItem> out;
  out.reserve(agents.size());
  for (const auto& e : agents) out.push_back(agent_perf_from_counts(e));
  return out;
}

// Project-scoped cards are left out, because the profile is not tied to one project, and so are
// cards that are neither confirmed nor proven.
std::vector<ct::PlaybookCard> profile_cards(std::span<const ct::PlaybookCard> cards) {
  std::vector<ct::PlaybookCard> out;
  for (const auto& c : cards) {
    if (c.scope_key.starts_with("project:")) continue;
    if (c.status == ct::CardStatus::confirmed || c.status == ct::CardStatus::proven) out.push_back(c);
  }
  return out;
}

std::vector<ct::PlaybookCard> all_cards(std::vector<ct::PlaybookCard> first, std::vector<ct::PlaybookCard> second) {
  first.reserve(first.size() + second.size());
  for (auto& c : second) first.push_back(std::move(c));
  return first;
}

std::vector<std::string> bullet_lines(std::span<const std::string> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back("- " + t);
  return out;
}

ResidentProfile build_resident_profile(std::span<const ct::PlaybookCard> cards,
                                       std::span<const CorrectionCluster> corrections) {
  std::vector<const ct::PlaybookCard*> ordered;
  for (const auto& c : cards) ordered.push_back(&c);
  // Proven cards lead, then those with a higher no_rework_count, then the most recently updated;
  // cards equal in all three keep their input order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const ct::PlaybookCard* a, const ct::PlaybookCard* b) {
    const bool pa = a->status == ct::CardStatus::proven, pb = b->status == ct::CardStatus::proven;
    if (pa != pb) return pa;
    if (a->no_rework_count != b->no_rework_count) return a->no_rework_count > b->no_rework_count;
    return a->updated_at_ms > b->updated_at_ms;
  });
  // The cut comes before the duplicate check, so a dropped duplicate is not replaced by the sixth
  // card.
  if (ordered.size() > 5) ordered.resize(5);

  std::vector<std::string> lines;
  std::unordered_set<std::string> seen_do;
  for (const auto* c : ordered) {
    // Duplicates are judged on the clamped text, so two cards that differ only after the clamp
    // give one line, that of the higher-ranked card.
    std::string doing = tasks::text::clamp_chars(c->body.do_this, 44);
    if (!seen_do.insert(doing).second) continue;
    // Card texts end up in agents' instruction files: a card must never
    // open or close the managed block there.
    lines.push_back(neutralize_managed_markers(tasks::text::clamp_chars(c->body.title, 18) + "：" + doing));
  }
  for (const auto& k : corrections) {
    std::string rule(correction_rule(k.label));
    if (std::find(lines.begin(), lines.end(), rule) == lines.end()) lines.push_back(std::move(rule));
  }
  // The defaults stand in only when there are neither cards nor corrections, so an empty store
  // still has lines to offer.
  if (lines.empty()) {
    for (auto d : kDefaultProfileLines) lines.emplace_back(d);
  }

  ResidentProfile p;
  std::string md = std::string(kProfileHeader) + "\n";
  const auto bullets = bullet_lines(lines);
  for (std::size_t i = 0; i < bullets.size(); ++i) {
    // The estimate is taken on the whole text with the new bullet, header included. The first
    // bullet that does not fit ends the loop, even if a later, shorter one would fit, so
    // correction rules drop out before cards. An empty p.bullets marks the first bullet, which
    // needs no newline since the header already ends in one.
    std::string next = md + (p.bullets.empty() ? "" : "\n") + bullets[i];
    if (recall::estimate_tokens(next) > kProfileTokenLimit) break;
    md = std::move(next);
    p.bullets.push_back(lines[i]);
  }
  p.markdown = std::move(md);
  p.token_estimate = recall::estimate_tokens(p.markdown);
  p.token_budget = 300;
  return p;
}

// ---- JSON --------------------------------------------------------------------

Json to_json(const CorrectionCluster& v) {
  Json j;
  j["label"] = v.label;
  j["count"] = v.count;
  j["sample_quote"] = v.sample_quote;
  j["session_id"] = v.session_id;
  return j;
}

Json to_json(const TaskTypePerf& v) {
  Json j;
  j["role_id"] = v.role_id;
  j["label"] = v.label;
  j["success_rate_pct"] = v.success_rate_pct;
  j["judged_count"] = v.judged_count;
  return j;
}

Json to_json(const AgentPerfItem& v) {
  Json j;
  j["agent_id"] = v.agent_id;
  j["label"] = v.label;
  // Null sets a sample that is too small apart from a real rate of 0.
  j["success_rate_pct"] = core_model::json::or_null(v.success_rate_pct);
  j["judged_count"] = v.judged_count;
  j["sample_sufficient"] = v.sample_sufficient;
  return j;
}

Json to_json(const ResidentProfile& v) {
  Json j;
  j["markdown"] = v.markdown;
  j["token_estimate"] = v.token_estimate;
  j["token_budget"] = v.token_budget;
  j["bullets"] = v.bullets;
  return j;
}

Json to_json(const CardFunnel& v) {
  Json j;
  j["candidate"] = v.candidate;
  j["confirmed"] = v.confirmed;
  j["deployed_shadow"] = v.deployed_shadow;
  j["deployed_active"] = v.deployed_active;
  j["proven"] = v.proven;
  j["retired"] = v.retired;
  return j;
}

Json to_json(const BundledPlaybookCard& v) {
  Json ev = Json::array();
  for (const auto& e : v.evidence) ev.push_back(ct::to_json(e));
  Json j;
  j["card"] = ct::to_json(v.card);
  j["evidence"] = std::move(ev);
  return j;
}

Json to_json(const MemoryOverview& v) {
  Json corr = Json::array(), agents = Json::array(), cards = Json::array();
  for (const auto& c : v.top_corrections) corr.push_back(to_json(c));
  for (const auto& a : v.agent_performance) agents.push_back(to_json(a));
  for (const auto& c : v.cards) cards.push_back(to_json(c));
  Json j;
  j["window_days"] = v.window_days;
  j["funnel"] = to_json(v.funnel);
  j["week_stats"] = v.week_stats;
  j["top_corrections"] = std::move(corr);
  j["best_task_type"] = v.best_task_type ? to_json(*v.best_task_type) : Json(nullptr);
  j["riskiest_task_type"] = v.riskiest_task_type ? to_json(*v.riskiest_task_type) : Json(nullptr);
  j["agent_performance"] = std::move(agents);
  j["profile"] = to_json(v.profile);
  j["deployment"] = v.deployment;
  j["cards"] = std::move(cards);
  return j;
}

}  // namespace core_store::home::memory

// ---- store methods -------------------------------------------------------------

namespace core_store {

namespace hm = home::memory;
namespace ct = core_model::types;

// Works in two steps: it first collects recovered or failed interactive sessions up to the scan
// limit, then looks for a quote in each and counts the quotes by correction group. A session
// without a usable quote is not counted. Returns at most 3 clusters, the largest first.
StoreResult<std::vector<hm::CorrectionCluster>> Store::top_user_corrections(int64_t window_days) {
  struct Pending {
    std::string session_id, goal;
    std::optional<std::string> key_turning_point;
  };
  std::vector<Pending> pending;
  {
    // The qualifying sessions, newest first; the scan stops at 100 of them.
    std::optional<int64_t> since;
    // Zero or negative days leave this unset, and the bind below then uses INT64_MIN, which sets
    // no lower bound.
    if (window_days > 0) since = home::window_start(ct::now_ms(), window_days);
    auto sql = std::string("SELECT ") + db::kSessionColumns +
               " FROM sessions WHERE is_subagent = 0 AND session_kind = 'interactive'"
               " AND verdict_label IN ('recovered', 'failed') AND ended_at_ms >= ?1 ORDER BY ended_at_ms DESC";
    QM_ASSIGN_OR_RETURN(auto st, conn_.prepare(sql));
    QM_TRY(st.bind(1, since.value_or(INT64_MIN)));
    QM_TRY(home::for_each_session(st, [&](ct::SessionRecord&& s) {
      // The SQL filter looks at the stored verdict, while this one is worked out from the whole
      // record, so it is tested again. A rejected session does not use up the scan limit.
      const auto label = tasks::text::effective_verdict_label(s);
      if (label != "recovered" && label != "failed") return true;
      std::optional<std::string> ktp;
      if (s.digest && !core_model::unicode::trim(s.digest->key_turning_point).empty())
        ktp = std::move(s.digest->key_turning_point);
      pending.push_back({std::move(s.session_id), tasks::text::clean_display_text(s.clean_goal, 140), std::move(ktp)});
      // False ends the scan. The statement is gone once this block closes, before the event
      // lookups below begin.
      return pending.size() < hm::kCorrectionScanLimit;
    }));
  }

  hm::ClusterAccumulator acc;
  for (auto& p : pending) {
    std::optional<std::string> quote;
    // A failed lookup is not an error here: the session then falls back to the turning point of
    // its digest.
    if (auto events = extract_session_turning_events(p.session_id)) {
      auto it = std::find_if(events->begin(), events->end(), [](const tasks::EvidenceEventSample& e) {
        return e.kind == "user" && e.role_hint == "turning_point";
      });
      // Only the first user turning point is considered; if it is noise, cleans to nothing or
      // echoes the goal, the digest is tried instead.
      if (it != events->end() && !tasks::text::is_noisy_quote(it->text)) {
        auto q = tasks::text::clean_natural_quote(it->text, 72);
        if (q && !q->empty() && !tasks::text::is_quote_echoing_goal(*q, p.goal)) quote = std::move(q);
      }
    }
    if (!quote && p.key_turning_point) {
      auto q = tasks::text::clean_natural_quote(*p.key_turning_point, 72);
      if (q && !q->empty() && !tasks::text::is_quote_echoing_goal(*q, p.goal)) quote = std::move(q);
    }
    if (!quote) continue;
    auto label = std::string(hm::classify_correction(*quote));
    // Sessions arrive newest first and try_emplace leaves an existing entry alone, so the sample
    // quote and session id come from the newest session of the cluster. The count starts at 0 and
    // the next line raises it for new and old entries alike, so three sessions give 3.
    auto [it, fresh] = acc.try_emplace(std::move(label), std::move(*quote), 0, p.session_id);
    ++std::get<1>(it->second);
    (void)fresh;
  }
  auto clusters = hm::correction_clusters(std::move(acc));
  std::stable_sort(clusters.begin(), clusters.end(),
                   [](const hm::CorrectionCluster& a, const hm::CorrectionCluster& b) { return a.count > b.count; });
  if (clusters.size() > 3) clusters.resize(3);
  return clusters;
}

hm::ResidentProfile Store::build_resident_profile(std::span<const ct::PlaybookCard> cards,
                                                  std::span<const hm::CorrectionCluster> corrections) {
  return hm::build_resident_profile(cards, corrections);
}

StoreResult<hm::MemoryOverview> Store::memory_overview(int64_t window_days, nlohmann::ordered_json deployment) {
  hm::MemoryOverview out;
  const int64_t now = ct::now_ms();
  // From here on the window is at least 1 day, so top_user_corrections does not run unbounded from
  // this call.
  out.window_days = window_days < 1 ? 30 : window_days;

  QM_ASSIGN_OR_RETURN(auto cards, list_playbooks({"local"}, std::nullopt, -1));
  QM_ASSIGN_OR_RETURN(auto archived, list_playbooks({"local"}, ct::CardStatus::archived, -1));
  for (const auto& c : cards) {
    if (c.status == ct::CardStatus::candidate) ++out.funnel.candidate;
    if (c.status == ct::CardStatus::confirmed) ++out.funnel.confirmed;
    if (c.status == ct::CardStatus::proven) ++out.funnel.proven;
  }
  out.funnel.retired = archived.size();
  // A failing distinct count is shown as 0 rather than failing the page.
  out.funnel.deployed_shadow =
      home::count_or_zero(conn_, "SELECT COUNT(DISTINCT card_id) FROM recall_outcomes WHERE mode = 'shadow'");
  // A card with outcomes in both modes counts in each, and neither count is limited to the window.
  out.funnel.deployed_active =
      home::count_or_zero(conn_, "SELECT COUNT(DISTINCT card_id) FROM recall_outcomes WHERE mode = 'on'");

  QM_ASSIGN_OR_RETURN(auto stats, recall_stats_summary(now));
  out.week_stats = recall::to_json(stats);
  QM_ASSIGN_OR_RETURN(out.top_corrections, top_user_corrections(out.window_days));
  QM_ASSIGN_OR_RETURN(auto taxonomy, list_role_taxonomy());

  // Judged sessions of the window, streamed: only the per-role and per-agent
  // counters stay in memory.
  hm::CountPairs roles, agents;
  {
    auto sql = std::string("SELECT ") + db::kSessionColumns +
               " FROM sessions WHERE is_subagent = 0 AND session_kind != 'subagent' AND ended_at_ms >= ?1"
               " ORDER BY ended_at_ms DESC";
    QM_ASSIGN_OR_RETURN(auto st, conn_.prepare(sql));
    QM_TRY(st.bind(1, home::window_start(now, out.window_days)));
    QM_TRY(home::for_each_session(st, [&](ct::SessionRecord&& s) {
      const auto label = tasks::text::effective_verdict_label(s);
      if (label == "unknown") return true;
      // A recovered session is a success for the rates, though top_user_corrections also reads it
      // as a source of corrections.
      const bool ok = label == "smooth" || label == "recovered";
      auto& r = roles[effective_role_id_for_session(s, taxonomy)];
      auto& a = agents[s.agent_id];
      ++r.second;
      ++a.second;
      if (ok) {
        ++r.first;
        ++a.first;
      }
      return true;
    }));
  }

  auto types = hm::task_type_perfs(std::move(roles), *this);
  std::stable_sort(types.begin(), types.end(), [](const hm::TaskTypePerf& a, const hm::TaskTypePerf& b) {
    return a.success_rate_pct > b.success_rate_pct;
  });
  if (!types.empty()) out.best_task_type = types.front();
  // A single role would be both best and riskiest, so this needs at least two. With rates of 90,
  // 70 and 40, the roles at 90 and 40 are picked.
  if (types.size() >= 2) out.riskiest_task_type = types.back();
  out.agent_performance = hm::agent_perf_items(std::move(agents));
  std::stable_sort(out.agent_performance.begin(), out.agent_performance.end(),
                   [](const hm::AgentPerfItem& a, const hm::AgentPerfItem& b) { return a.judged_count > b.judged_count; });

  // Copies its picks, so it must run before cards is moved from below.
  const auto chosen = hm::profile_cards(cards);
  out.profile = hm::build_resident_profile(chosen, out.top_corrections);

  // Evidence of every local card in one query (first 8 rows per card), in
  // place of one query per card.
  QM_ASSIGN_OR_RETURN(auto evidence, home::local_card_evidence(conn_));
  for (auto& c : hm::all_cards(std::move(cards), std::move(archived))) {
    hm::BundledPlaybookCard b;
    if (auto it = evidence.find(c.card_id); it != evidence.end()) b.evidence = std::move(it->second);
    // The card is moved only after the lookup, which still needs its id.
    b.card = std::move(c);
    out.cards.push_back(std::move(b));
  }
  out.deployment = std::move(deployment);
  return out;
}

}  // namespace core_store
