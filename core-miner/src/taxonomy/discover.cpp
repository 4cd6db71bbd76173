#include "core_miner/taxonomy/discover.hpp"

#include <algorithm>
#include <compare>
#include <unordered_map>

#include <fmt/format.h>

#include "core_miner/miner/steps.hpp"
#include "core_model/redact.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/tasks/folders.hpp"

namespace core_miner::taxonomy {

namespace ct = core_model::types;
namespace unicode = core_model::unicode;
using core_store::home::taxonomy::RoleTaxonomyItem;
using miner::MineError;
using miner::MineResult;

namespace {

constexpr std::size_t kPortfolioSessions = 2000;
constexpr std::size_t kFolders = 22;
constexpr std::size_t kLooseGoals = 18;
constexpr std::size_t kOfflineRoles = 5;
constexpr std::string_view kTooLittle = "本地暂无足够的有效轨迹，请先执行一次增量扫描。";

// The first `n` characters (scalar values) of `text`.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t k = 0; k < n && at < text.size(); ++k) at += unicode::decode(text, at).len;
  return std::string(text.substr(0, at));
}

// Best triage score first (IEEE total order), then newest end; stable.
void sort_sessions(std::vector<const ct::SessionRecord*>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(), [](const ct::SessionRecord* a, const ct::SessionRecord* b) {
    const auto by_score = std::strong_order(b->triage_score, a->triage_score);
    if (by_score != 0) return by_score < 0;
    return a->ended_at_ms > b->ended_at_ms;
  });
}

// Goals clipped to `width`, at least `min_chars` long, none sharing its
// first `key_chars` characters with an earlier one; at most `limit`.
std::vector<std::string> distinct_goals(const std::vector<const ct::SessionRecord*>& sessions, std::size_t width,
                                        std::size_t min_chars, std::size_t key_chars, std::size_t limit) {
  std::vector<std::string> goals, keys;
  for (const auto* s : sessions) {
    if (goals.size() == limit) break;
    std::string g = clip_line(s->clean_goal, width);
    if (unicode::char_count(g) < min_chars) continue;
    std::string key = first_chars(g, key_chars);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    goals.push_back(std::move(g));
  }
  return goals;
}

}  // namespace

std::string clip_line(std::string_view text, std::size_t n) {
  const std::string line = unicode::collapse_white_space(core_model::redact::redact_text(text).redacted);
  if (unicode::char_count(line) <= n) return line;
  return first_chars(line, n) + "…";
}

std::string sanitize_role_id(std::string_view raw, std::size_t index) {
  std::string mapped;
  for (std::size_t at = 0; at < raw.size();) {
    const auto d = unicode::decode(raw, at);
    at += d.len;
    const char32_t c = d.valid ? d.cp : U'-';
    if (c >= U'A' && c <= U'Z') mapped += static_cast<char>(c - U'A' + U'a');
    else if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) mapped += static_cast<char>(c);
    else mapped += '-';
  }
  std::string id;
  std::size_t start = 0;
  while (start <= mapped.size()) {
    const auto dash = mapped.find('-', start);
    const auto piece = std::string_view(mapped).substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    if (!piece.empty()) {
      if (!id.empty()) id += '-';
      id += piece;
    }
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (id.size() >= 2 && id != "all" && id != "general") return id.substr(0, 28);
  return fmt::format("role-{}", index + 1);
}

core_store::StoreResult<TaxonomyPortfolio> collect_taxonomy_portfolio(const std::filesystem::path& db_path) {
  QM_ASSIGN_OR_RETURN(core_store::Store store, core_store::Store::open(db_path));
  core_store::db::SessionFilter filter;
  filter.limit = kPortfolioSessions;
  filter.include_subagents = false;
  QM_ASSIGN_OR_RETURN(const auto listed, store.list_sessions(filter));

  TaxonomyPortfolio out;
  struct Folder {
    std::string key, name;
    std::vector<const ct::SessionRecord*> sessions;
  };
  std::vector<Folder> folders;  // in order of first appearance
  std::unordered_map<std::string, std::size_t> folder_at;
  std::vector<const ct::SessionRecord*> loose;
  for (const auto& s : listed) {
    if (s.triage_bucket == ct::TriageBucket::noise) continue;
    ++out.total_sessions;
    auto folder = core_store::tasks::text::derive_task_folder(s);
    // A session the folder rule can only place by its role has no folder.
    if (folder.folder_id.starts_with("role:")) {
      loose.push_back(&s);
      continue;
    }
    auto [it, fresh] = folder_at.try_emplace(folder.folder_id, folders.size());
    if (fresh) folders.push_back({folder.folder_id, folder.folder_name, {}});
    folders[it->second].sessions.push_back(&s);
  }

  for (auto& f : folders) {
    sort_sessions(f.sessions);
    FolderEvidence e;
    e.folder_name = f.name;
    e.folder_key = f.key;
    e.session_count = f.sessions.size();
    e.high_value_count = static_cast<std::size_t>(std::count_if(f.sessions.begin(), f.sessions.end(), [](const auto* s) {
      return s->triage_bucket == ct::TriageBucket::high_value;
    }));
    e.sample_goals = distinct_goals(f.sessions, 64, 6, 16, 2);
    for (std::size_t i = 0; i < f.sessions.size() && i < 3; ++i) {
      auto artifacts = store.session_deliverable_and_artifacts(f.sessions[i]->session_id);
      if (!artifacts) continue;  // that session contributes nothing
      for (auto& name : artifacts->second) {
        if (e.common_files.size() == 4) break;
        if (std::find(e.common_files.begin(), e.common_files.end(), name) == e.common_files.end())
          e.common_files.push_back(std::move(name));
      }
    }
    out.folders.push_back(std::move(e));
  }
  std::stable_sort(out.folders.begin(), out.folders.end(), [](const FolderEvidence& a, const FolderEvidence& b) {
    if (a.high_value_count != b.high_value_count) return a.high_value_count > b.high_value_count;
    return a.session_count > b.session_count;
  });
  if (out.folders.size() > kFolders) out.folders.resize(kFolders);
  sort_sessions(loose);
  out.loose_goals = distinct_goals(loose, 72, 8, 18, kLooseGoals);
  return out;
}

std::vector<RoleTaxonomyItem> build_offline_folder_taxonomy(const TaxonomyPortfolio& portfolio) {
  const int64_t now = ct::now_ms();
  std::vector<RoleTaxonomyItem> items;
  for (std::size_t i = 0; i < portfolio.folders.size() && i < kOfflineRoles; ++i) {
    const auto& f = portfolio.folders[i];
    RoleTaxonomyItem item;
    item.role_id = sanitize_role_id(f.folder_name, i);
    item.role_title = first_chars(f.folder_name, 12) + " 专项";
    item.role_subtitle = f.sample_goals.empty() ? fmt::format("围绕「{}」开展的专项工作", f.folder_name)
                                                : clip_line(f.sample_goals.front(), 36);
    item.plot_label = first_chars(f.folder_name, 4) + "田";
    item.folder_keys = {f.folder_key, f.folder_name};
    item.keywords = {f.folder_name};
    item.keywords.insert(item.keywords.end(), f.common_files.begin(), f.common_files.end());
    item.source = "ai";
    item.updated_at_ms = now;
    items.push_back(std::move(item));
  }
  return items;
}

MineResult<DiscoveredRoles> discover_roles(const miner::MineContext& ctx) {
  QM_ASSIGN_OR_RETURN(const TaxonomyPortfolio portfolio, collect_taxonomy_portfolio(ctx.db_path));
  if (portfolio.folders.empty() && portfolio.loose_goals.empty())
    return std::unexpected(MineError(core_store::StoreError::not_found(std::string(kTooLittle))));
  const auto kind = miner::requested_kind(ctx);
  if (kind != provider::ProviderKind::OfflineHeuristic)
    return std::unexpected(MineError(provider::ProviderError::unavailable("AI 角色发现还没有接入，请先用 --provider offline")));
  QM_ASSIGN_OR_RETURN(core_store::Store store, miner::open_store(ctx));
  QM_ASSIGN_OR_RETURN(auto report, store.apply_role_taxonomy(build_offline_folder_taxonomy(portfolio)));
  return DiscoveredRoles{std::move(report), "offline_heuristic"};
}

}  // namespace core_miner::taxonomy
