/*
 * Sorts sessions into work roles by folder and keyword, and keeps the role table those rules come
 * from. infer_role_id does the matching; Store::apply_role_taxonomy replaces the table and
 * relabels sessions with it, reclassify_with_saved_taxonomy repeats the relabelling from the saved
 * table, and effective_role_id_for_session picks a role at read time without writing. Display text
 * for a role comes from the table first and from the built-in list otherwise. The order of the
 * items matters, since earlier ones win when several match equally well.
 */
#include "core_store/home/taxonomy.hpp"

#include <array>
#include <cmath>

#include <sqlite3.h>

#include "core_model/json.hpp"
#include "core_model/redact.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/store.hpp"
#include "core_store/tasks/folders.hpp"
#include "db/rows.hpp"

namespace core_store::home::taxonomy {

namespace ct = core_model::types;
namespace unicode = core_model::unicode;

namespace {

struct BuiltinRole {
  std::string_view id, title, subtitle, plot;
};
// "general" must stay last: builtin_role_meta takes the last entry for unknown ids.
constexpr std::array<BuiltinRole, 6> kBuiltinRoles{{
    {"ui-design", "界面与体验设计", "界面原型、排版布局、视觉风格与交互流程打磨", "设计田"},
    {"debug-ops", "工程构建与排错", "环境排查、性能调优、代码构建打包与发布验收", "工程田"},
    {"data-backend", "数据与脚本工具", "数据整理、接口开发、数据库设计与批处理脚本", "数据田"},
    {"agent-workflow", "AI 流程与自动化", "多 Agent 协作、记忆沉淀、提示词工程与自动化工具链", "流程田"},
    {"research-writing", "调研与内容写作", "资料检索、深度分析、文档总结与表达润色", "写作田"},
    {"general", "综合探索与杂项", "跨主题问题拆解、快速试错与日常多工具协作", "探索田"},
}};
constexpr BuiltinRole kAllRoles{"all", "全部职业角色", "跨角色综合视图", "全部田"};

constexpr std::array<std::string_view, 6> kGoalPrefixes{
    "1. Primary Request and Intent:", "Primary Request and Intent:", "**Role.**", "<local-command-caveat>",
    "The user wants to",             "Fetch and follow the instructions at"};
constexpr std::size_t kTitleMax = 46;

// Counts decoded characters, not bytes, so a multi-byte character is not split; a shorter string
// is returned whole.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += unicode::decode(s, i).len;
  return std::string(s.substr(0, i));
}

void replace_all(std::string& s, std::string_view what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

}  // namespace

nlohmann::ordered_json to_json(const RoleTaxonomyItem& v) {
  nlohmann::ordered_json j;
  j["role_id"] = v.role_id;
  j["role_title"] = v.role_title;
  j["role_subtitle"] = v.role_subtitle;
  j["plot_label"] = v.plot_label;
  j["folder_keys"] = v.folder_keys;
  j["keywords"] = v.keywords;
  j["source"] = v.source;
  j["updated_at_ms"] = v.updated_at_ms;
  return j;
}

nlohmann::ordered_json to_json(const TaxonomyApplyReport& v) {
  nlohmann::ordered_json roles = nlohmann::ordered_json::array();
  for (const auto& r : v.roles) roles.push_back(to_json(r));
  nlohmann::ordered_json j;
  j["roles_saved"] = v.roles_saved;
  j["sessions_reclassified"] = v.sessions_reclassified;
  j["general_before_pct"] = v.general_before_pct;
  j["general_after_pct"] = v.general_after_pct;
  j["roles"] = std::move(roles);
  return j;
}

std::string default_plot_label(std::string_view role_id, std::string_view title) {
  for (const auto& r : kBuiltinRoles) {
    if (r.id == role_id) return std::string(r.plot);
  }
  return first_chars(title, 4) + "田";
}

RoleMeta builtin_role_meta(std::string_view role_id) {
  if (role_id.empty() || role_id == kAllRoles.id)
    return {std::string(kAllRoles.title), std::string(kAllRoles.subtitle), std::string(kAllRoles.plot)};
  const BuiltinRole* role = &kBuiltinRoles.back();
  for (const auto& r : kBuiltinRoles) {
    if (r.id == role_id) role = &r;
  }
  // An unknown id takes the title and subtitle of "general" but not its plot label:
  // default_plot_label is asked with the unknown id and builds "综合探索田" from the first four
  // characters of the title.
  return {std::string(role->title), std::string(role->subtitle), default_plot_label(role_id, role->title)};
}

// Folder keys outrank keywords: the first item with a matching folder key wins at once, and
// keywords are scored only when no folder matches. "general" is skipped in both passes because it
// is the result when nothing matches.
std::string infer_role_id(const ct::SessionRecord& session, std::span<const RoleTaxonomyItem> taxonomy) {
  const auto folder = tasks::text::derive_task_folder(session);
  const std::string fid = unicode::ascii_lower(folder.folder_id), fname = unicode::ascii_lower(folder.folder_name);
  for (const auto& item : taxonomy) {
    if (item.role_id == "general") continue;
    for (const auto& raw : item.folder_keys) {
      const std::string key = unicode::ascii_lower(unicode::trim(raw));
      if (key.empty()) continue;
      // Short names must match exactly. Containment needs more than 3 bytes on the contained side:
      // key "shop" matches folder "shop-web", while key "web" does not. Sizes are in bytes, so two
      // Chinese characters in UTF-8 already pass.
      if (key == fid || key == fname || (key.size() > 3 && fname.find(key) != std::string::npos) ||
          (fname.size() > 3 && key.find(fname) != std::string::npos))
        return item.role_id;
    }
  }
  std::string text = unicode::ascii_lower(session.clean_goal) + " " + fname;
  if (session.directory) text += " " + unicode::ascii_lower(*session.directory);
  const RoleTaxonomyItem* best = nullptr;
  std::size_t best_score = 0;
  for (const auto& item : taxonomy) {
    if (item.role_id == "general") continue;
    std::size_t score = 0;
    for (const auto& raw : item.keywords) {
      const std::string kw = unicode::ascii_lower(unicode::trim(raw));
      if (!kw.empty() && text.find(kw) != std::string::npos) ++score;
    }
    // Each keyword adds one point however often it occurs in the text. The strict comparison keeps
    // the earlier item on a tie and leaves best null when no keyword matches.
    if (score > best_score) {
      best = &item;
      best_score = score;
    }
  }
  return best ? best->role_id : std::string("general");
}

std::vector<std::string_view> drop_link_words(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto w : unicode::split_white_space(text)) {
    if (!w.starts_with("http://") && !w.starts_with("https://")) out.push_back(w);
  }
  return out;
}

std::string clean_thread_title(std::string_view goal) {
  std::string t = core_model::redact::redact_text(goal).redacted;
  // Each prefix is tried once, in list order, so stacked prefixes come off when they follow that
  // order: "Primary Request and Intent: The user wants to fix the build" is cut to "fix the
  // build".
  for (auto prefix : kGoalPrefixes) {
    if (std::string_view(t).starts_with(prefix)) t = std::string(unicode::trim(std::string_view(t).substr(prefix.size())));
  }
  replace_all(t, "**");
  replace_all(t, "<LOCAL_PATH>");
  std::string joined;
  for (auto w : drop_link_words(t)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  // When dropping links leaves fewer than 6 characters, the text with its links is used, so a goal
  // that is only a link still gets a title.
  std::string result(unicode::trim(unicode::char_count(joined) < 6 ? std::string_view(t) : std::string_view(joined)));
  // The limit counts characters without the ellipsis, so a cut title has 47.
  if (unicode::char_count(result) > kTitleMax) result = first_chars(result, kTitleMax) + "…";
  return result;
}

// Returns pointers into the caller's sessions, valid only while that storage stays in place.
std::vector<const ct::SessionRecord*> non_noise_sessions(std::span<const ct::SessionRecord> sessions) {
  std::vector<const ct::SessionRecord*> out;
  for (const auto& s : sessions) {
    if (s.triage_bucket != ct::TriageBucket::noise) out.push_back(&s);
  }
  return out;
}

void substantive_sessions(std::vector<ct::SessionRecord>& sessions) {
  std::erase_if(sessions, [](const ct::SessionRecord& s) {
    return s.triage_bucket == ct::TriageBucket::noise || s.turn_count <= 0;
  });
}

std::vector<std::string> top_card_titles(std::span<const ct::PlaybookCard> cards, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < cards.size() && i < n; ++i) out.push_back(cards[i].body.title);
  return out;
}

}  // namespace core_store::home::taxonomy

namespace core_store {

namespace ht = home::taxonomy;
namespace ct = core_model::types;

namespace {

// Keeps one decimal place: 1 of 3 gives 33.3. whole must not be 0, which apply_role_taxonomy
// ensures by passing at least 1.
double pct1(std::size_t part, std::size_t whole) {
  return std::round(static_cast<double>(part) / static_cast<double>(whole) * 1000.0) / 10.0;
}

StoreResult<std::vector<ct::SessionRecord>> reclassify_candidates(Store& store) {
  db::SessionFilter f;
  f.limit = ht::kReclassifyLimit;
  return store.list_sessions(f);
}

}  // namespace

StoreResult<std::vector<ht::RoleTaxonomyItem>> Store::list_role_taxonomy() {
  // sort_order is the item's position when it was saved, so the list comes back in the order
  // infer_role_id relies on for ties. The column numbers below follow this SELECT.
  QM_ASSIGN_OR_RETURN(auto st, conn_.prepare("SELECT role_id, role_title, role_subtitle, plot_label, folder_keys_json, "
                                             "keywords_json, source, updated_at_ms FROM role_taxonomy "
                                             "ORDER BY sort_order ASC, updated_at_ms DESC"));
  std::vector<ht::RoleTaxonomyItem> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    ht::RoleTaxonomyItem it;
    it.role_id = db::rows::text_or_empty(st, 0);
    it.role_title = db::rows::text_or_empty(st, 1);
    it.role_subtitle = db::rows::text_or_empty(st, 2);
    it.plot_label = db::rows::text_or_empty(st, 3);
    it.folder_keys = db::rows::string_list_or_empty(db::rows::text_or_empty(st, 4));
    it.keywords = db::rows::string_list_or_empty(db::rows::text_or_empty(st, 5));
    it.source = db::rows::text_or_empty(st, 6);
    it.updated_at_ms = st.column_int64(7);
    out.push_back(std::move(it));
  }
  return out;
}

// Reports no error: a failed query or a role missing from the table falls back to the built-in
// text.
ht::RoleMeta Store::resolve_role_meta(std::string_view role_id) {
  if (role_id.empty() || role_id == "all") return ht::builtin_role_meta(role_id);
  auto st = conn_.prepare("SELECT role_title, role_subtitle, plot_label FROM role_taxonomy WHERE role_id = ?1");
  if (st && st->bind_all(role_id)) {
    if (auto row = st->step(); row && *row)
      return ht::RoleMeta{db::rows::text_or_empty(*st, 0), db::rows::text_or_empty(*st, 1), db::rows::text_or_empty(*st, 2)};
  }
  return ht::builtin_role_meta(role_id);
}

// A stored role wins as long as it is still in the taxonomy. A missing, "general" or removed one
// is inferred again, so the result can differ from what is stored. With no taxonomy the stored
// value is used as it is.
std::string Store::effective_role_id_for_session(const ct::SessionRecord& session,
                                                 std::span<const ht::RoleTaxonomyItem> taxonomy) {
  if (taxonomy.empty()) return session.cluster_id ? *session.cluster_id : std::string("general");
  if (session.cluster_id && *session.cluster_id != "general") {
    for (const auto& item : taxonomy) {
      if (item.role_id == *session.cluster_id) return *session.cluster_id;
    }
  }
  return ht::infer_role_id(session, taxonomy);
}

// Roles are inferred first; then the table, the session labels and the emptied coach cache are
// committed in one transaction, and an error on the way returns before the commit. An empty list
// is accepted: it clears the table and turns every candidate session into "general".
StoreResult<ht::TaxonomyApplyReport> Store::apply_role_taxonomy(const std::vector<ht::RoleTaxonomyItem>& items) {
  const int64_t now = ct::now_ms();
  QM_ASSIGN_OR_RETURN(const auto sessions, reclassify_candidates(*this));
  std::size_t base = 0, before = 0, after = 0;
  std::vector<std::string> roles;
  roles.reserve(sessions.size());
  for (const auto& s : sessions) {
    // Noise sessions get a role too, which keeps roles[i] in step with sessions[i] for the update
    // below; they only stay out of the percentages.
    roles.push_back(ht::infer_role_id(s, items));
    if (s.triage_bucket == ct::TriageBucket::noise) continue;
    ++base;
    // A session without a stored role counts as general before the change. With 40 counted
    // sessions, 30 general before and 10 after, the report shows 75.0 and 25.0.
    if (!s.cluster_id || *s.cluster_id == "general") ++before;
    if (roles.back() == "general") ++after;
  }
  const std::size_t divisor = std::max<std::size_t>(base, 1);

  QM_ASSIGN_OR_RETURN(auto txn, db::sqlite::Transaction::begin(conn_, "BEGIN IMMEDIATE"));
  QM_TRY(conn_.exec("DELETE FROM role_taxonomy"));
  {
    QM_ASSIGN_OR_RETURN(auto ins,
                        conn_.prepare("INSERT INTO role_taxonomy (role_id, role_title, role_subtitle, plot_label, "
                                      "folder_keys_json, keywords_json, sort_order, source, updated_at_ms) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& it = items[i];
      std::string plot(core_model::unicode::trim(it.plot_label));
      if (plot.empty()) plot = ht::default_plot_label(it.role_id, it.role_title);
      QM_TRY(ins.run(it.role_id, it.role_title, it.role_subtitle, plot,
                     core_model::json::dump_compact(nlohmann::ordered_json(it.folder_keys)),
                     core_model::json::dump_compact(nlohmann::ordered_json(it.keywords)), static_cast<int64_t>(i),
                     it.source, now));
    }
  }
  {
    QM_ASSIGN_OR_RETURN(auto upd, conn_.prepare("UPDATE sessions SET cluster_id = ?2 WHERE session_id = ?1"));
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      // sessions and roles both outlive upd and do not change in the loop, so the bound text stays
      // valid until exec.
      QM_TRY(upd.bind_static(1, sessions[i].session_id));
      QM_TRY(upd.bind_static(2, roles[i]));
      QM_TRY(upd.exec());
    }
  }
  QM_TRY(conn_.exec("DELETE FROM role_coach_cache"));
  QM_TRY(txn.commit());

  ht::TaxonomyApplyReport report;
  report.roles_saved = items.size();
  // Counts every session written, including those whose role stayed the same.
  report.sessions_reclassified = sessions.size();
  report.general_before_pct = pct1(before, divisor);
  report.general_after_pct = pct1(after, divisor);
  QM_ASSIGN_OR_RETURN(report.roles, list_role_taxonomy());
  return report;
}

// Writes only the sessions whose inferred role differs from the stored one and returns their
// number. Without a saved taxonomy it does nothing, where inferring would turn every session into
// "general". A stored role is overwritten even if it is still in the taxonomy, unlike in
// effective_role_id_for_session.
StoreResult<uint64_t> Store::reclassify_with_saved_taxonomy() {
  QM_ASSIGN_OR_RETURN(const auto taxonomy, list_role_taxonomy());
  if (taxonomy.empty()) return uint64_t{0};
  QM_ASSIGN_OR_RETURN(const auto sessions, reclassify_candidates(*this));
  // Holds pointers to ids inside sessions, which is const and lives to the end of the function.
  std::vector<std::pair<const std::string*, std::string>> changed;
  for (const auto& s : sessions) {
    std::string role = ht::infer_role_id(s, taxonomy);
    if (!s.cluster_id || *s.cluster_id != role) changed.emplace_back(&s.session_id, std::move(role));
  }
  if (changed.empty()) return uint64_t{0};
  QM_ASSIGN_OR_RETURN(auto txn, db::sqlite::Transaction::begin(conn_, "BEGIN IMMEDIATE"));
  {
    QM_ASSIGN_OR_RETURN(auto upd, conn_.prepare("UPDATE sessions SET cluster_id = ?2 WHERE session_id = ?1"));
    for (const auto& [id, role] : changed) {
      QM_TRY(upd.bind_static(1, *id));
      QM_TRY(upd.bind_static(2, role));
      QM_TRY(upd.exec());
    }
  }
  QM_TRY(txn.commit());
  return static_cast<uint64_t>(changed.size());
}

}  // namespace core_store
