/*
 * Derives a set of work roles from the stored sessions and saves it. discover_roles() drives the
 * path: sessions are gathered into a portfolio of folders and loose goals, which either becomes
 * roles directly, one per leading folder, or fills a prompt whose JSON answer is turned into
 * roles. The same portfolio later maps folder names in the answer back to folder keys. Goals are
 * redacted and clipped while gathering, but names only when the prompt is built, so the portfolio
 * holds names as found. Roles are applied to the store only once the whole list is built.
 */
#include "core_miner/taxonomy/discover.hpp"

#include <algorithm>
#include <compare>
#include <unordered_map>

#include <fmt/format.h>

#include "core_miner/miner/steps.hpp"
#include "core_miner/taxonomy/answer.hpp"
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
  // Steps by whole decoded characters, so the cut does not fall inside a multi-byte sequence; a
  // text shorter than `n` comes back whole.
  std::size_t at = 0;
  for (std::size_t k = 0; k < n && at < text.size(); ++k) at += unicode::decode(text, at).len;
  return std::string(text.substr(0, at));
}

// Best triage score first (IEEE total order), then newest end; stable.
void sort_sessions(std::vector<const ct::SessionRecord*>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(), [](const ct::SessionRecord* a, const ct::SessionRecord* b) {
    // The arguments are swapped to put high scores first. A total order also places NaN, where a
    // plain `<` would break the ordering that stable_sort requires.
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
    // Length and key are both taken from the redacted, clipped line. With a key of 16 characters,
    // two goals that differ only from the 17th on count as one, and the session sorted earlier
    // wins.
    if (unicode::char_count(g) < min_chars) continue;
    std::string key = first_chars(g, key_chars);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    goals.push_back(std::move(g));
  }
  return goals;
}

// The prompt asks for 4 to 6 roles; a seventh is still accepted and later ones are dropped.
constexpr std::size_t kAnswerRoles = 7;
constexpr std::size_t kRoleKeywords = 18;
constexpr std::string_view kNoRoles = "AI 未返回有效的职业角色列表";

// The prompt's lines; "{}" marks its five places.
constexpr std::string_view kPromptLines[] = {
    "你是用户的个人工作图谱归纳师。你绝对不要预设用户的职业身份（他可能是工程师、设计师、投资人、市场运营、学生、律师、创业者或任何跨界角色）。",
    "",
    "请严格根据下面这份从他本机真实 AI 轨迹里提取出的脱敏工作清单（共 {} 条有效协作），反向归纳出**这个人当前真正在扮演的 4 到 6 个核心工作角色 / 职业帽子**：",
    "",
    "【按工作目录聚合的主要项目（共 {} 个）】",
    "{}",
    "",
    "【无目录的跨场景代表对话（共 {} 条）】",
    "{}",
    "",
    "要求（全部使用自然大白话，严禁学术黑话）：",
    "1. 归纳出 4 到 6 个彼此尽量不重叠的角色（`roles` 数组）：",
    "   - `role_id`：简洁英文短横线 slug（如 `ai-product-design`、`equity-research`、`content-growth`，不可用 `general`）。",
    "   - `role_title`：精准好懂的中文角色名（4~10字，直接反映他实际在干的活，不要套用假大空头衔）。",
    "   - `role_subtitle`：一句话说清他在这个角色里主要负责什么产出（<=32字）。",
    "   - `plot_label`：3~5字的牧场地块短名（如 `投研田`、`官网田`、`工具田`）。",
    "   - `folder_names`：把上面【按工作目录聚合的主要项目】里属于该角色的目录名原样填入（尽量覆盖绝大多数目录，确保同目录任务不会掉进杂项）。",
    "   - `keywords`：8~15 个中英文高频触发词（用来给未来没有目录的新对话做 0ms 自动归类，覆盖他真实用到的产品名、工具名、主题词）。",
    "",
    "只返回严格 JSON。",
};

// Folder names and file names go to the provider redacted too, as every text
// does; the answer copies the redacted names back.
std::string redacted_name(std::string_view text) { return core_model::redact::redact_text(text).redacted; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

}  // namespace

// Goals go in as they are because collect_taxonomy_portfolio() has already redacted them; folder
// and file names are redacted here. Empty lists get a fixed phrase, so the provider does not see a
// blank place.
std::string build_taxonomy_prompt(const TaxonomyPortfolio& portfolio) {
  std::vector<std::string> blocks;
  for (const auto& f : portfolio.folders) {
    std::vector<std::string> files;
    for (const auto& name : f.common_files) files.push_back(redacted_name(name));
    blocks.push_back(fmt::format("- 目录「{}」(重点 {} 条 / 高价值 {} 条 | 常见文件: {})\n  代表任务: {}",
                                 redacted_name(f.folder_name), f.session_count, f.high_value_count,
                                 files.empty() ? std::string("无") : join(files, ", "),
                                 f.sample_goals.empty() ? std::string("（口语短指令）") : join(f.sample_goals, " ; ")));
  }
  const std::string folder_text = blocks.empty() ? std::string("（无目录型项目）") : join(blocks, "\n");
  std::vector<std::string> loose;
  for (const auto& g : portfolio.loose_goals) loose.push_back("- " + g);
  const std::string loose_text = loose.empty() ? std::string("（无）") : join(loose, "\n");

  // The places are filled in order; the template's own text holds no braces
  // besides them, and outside text is only ever an argument.
  const std::string values[] = {std::to_string(portfolio.total_sessions), std::to_string(blocks.size()), folder_text,
                                std::to_string(loose.size()), loose_text};
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < std::size(kPromptLines); ++i) {
    if (i) out += '\n';
    const std::string_view line = kPromptLines[i];
    // Searches only the template line, not text already inserted, so a folder named "{}" cannot
    // shift the later values. Only the first pair on a line is filled, so a template line can hold
    // one place at most.
    const auto at = line.find("{}");
    if (at == std::string_view::npos || next >= std::size(values)) {
      out += line;
      continue;
    }
    out += line.substr(0, at);
    out += values[next++];
    out += line.substr(at + 2);
  }
  return out;
}

nlohmann::json taxonomy_output_schema() {
  const nlohmann::json text = {{"type", "string"}};
  const nlohmann::json list = {{"type", "array"}, {"items", text}};
  const nlohmann::json role = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"role_id", "role_title", "role_subtitle", "plot_label", "folder_names", "keywords"}},
      {"properties",
       {{"role_id", text}, {"role_title", text}, {"role_subtitle", text}, {"plot_label", text},
        {"folder_names", list}, {"keywords", list}}}};
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"roles"}},
          {"properties", {{"roles", {{"type", "array"}, {"items", role}}}}}};
}

// Makes the answer storable: ids unique, folder names mapped to keys, blank names and keywords
// dropped, titles and labels redacted. An answer without roles fails as bad provider output, but a
// role without folders or keywords is kept.
MineResult<std::vector<RoleTaxonomyItem>> roles_from_answer(const LlmTaxonomyOutput& answer,
                                                            const TaxonomyPortfolio& portfolio, int64_t now_ms) {
  // Lower-cased name to key; a later folder of the same name wins. The
  // prompt showed redacted names, so both forms are known.
  std::unordered_map<std::string, std::string> key_of;
  for (const auto& f : portfolio.folders) {
    key_of[unicode::to_lower(f.folder_name)] = f.folder_key;
    key_of[unicode::to_lower(redacted_name(f.folder_name))] = f.folder_key;
  }
  std::vector<RoleTaxonomyItem> items;
  std::vector<std::string> used;
  for (std::size_t i = 0; i < answer.roles.size() && i < kAnswerRoles; ++i) {
    const auto& role = answer.roles[i];
    RoleTaxonomyItem item;
    // Ids can collide after sanitizing, so the loop appends the position until the id is free: a
    // second "design" at index 1 becomes "design-2", or "design-2-2" if that is taken too. Each
    // pass lengthens the id, so the loop ends, and the result may exceed the 28-character cut.
    std::string id = sanitize_role_id(role.role_id, i);
    while (std::find(used.begin(), used.end(), id) != used.end()) id = fmt::format("{}-{}", id, i + 1);
    used.push_back(id);
    item.role_id = std::move(id);
    for (const auto& name : role.folder_names) {
      std::string t = trimmed(name);
      if (t.empty()) continue;
      // A known folder adds its key and then the name as answered; an unknown one adds only the
      // name. For a folder "App" with key "k1", the answer " app " gives "k1" and "app".
      if (auto it = key_of.find(unicode::to_lower(t)); it != key_of.end()) item.folder_keys.push_back(it->second);
      item.folder_keys.push_back(std::move(t));
    }
    for (const auto& k : role.keywords) {
      if (item.keywords.size() == kRoleKeywords) break;
      std::string t = trimmed(k);
      if (!t.empty()) item.keywords.push_back(std::move(t));
    }
    std::string plot = trimmed(role.plot_label);
    // A blank label falls back to the title's first four characters plus 田, and is redacted below
    // like the other texts.
    if (plot.empty()) plot = first_chars(role.role_title, 4) + "田";
    item.role_title = redacted_name(role.role_title);
    item.role_subtitle = redacted_name(role.role_subtitle);
    item.plot_label = redacted_name(plot);
    item.source = "ai";
    item.updated_at_ms = now_ms;
    items.push_back(std::move(item));
  }
  if (items.empty()) return std::unexpected(MineError(provider::ProviderError::bad_output(std::string(kNoRoles))));
  return items;
}

// Redacts before clipping, since a cut could split a sensitive value so that redaction no longer
// recognises it. The ellipsis comes on top of `n`: with n = 36, a longer text gives 37 characters.
std::string clip_line(std::string_view text, std::size_t n) {
  const std::string line = unicode::collapse_white_space(core_model::redact::redact_text(text).redacted);
  if (unicode::char_count(line) <= n) return line;
  return first_chars(line, n) + "…";
}

// Reduces any text to lower-case ASCII letters, digits and single dashes between them. "AI_Product
// Design!" is mapped to "ai-product--design-" and rejoined as "ai-product-design"; a name wholly
// in Chinese leaves no pieces and becomes "role-1" at index 0.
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
  // Ids that are too short or reserved fall back to the position. The text is pure ASCII here, so
  // cutting at 28 bytes cannot split a character.
  if (id.size() >= 2 && id != "all" && id != "general") return id.substr(0, 28);
  return fmt::format("role-{}", index + 1);
}

core_store::StoreResult<TaxonomyPortfolio> collect_taxonomy_portfolio(const std::filesystem::path& db_path) {
  QM_ASSIGN_OR_RETURN(core_store::Store store, core_store::Store::open(db_path));
  core_store::db::SessionFilter filter;
  filter.limit = kPortfolioSessions;
  filter.include_subagents = false;
  // The folders and the loose list below keep pointers into `listed`, so it must stay alive and
  // unchanged until the function ends.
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
    // Counts folder and loose sessions alike, including those of folders cut later, so it can
    // exceed the sum of the counts shown in the prompt.
    ++out.total_sessions;
    auto folder = core_store::tasks::text::derive_task_folder(s);
    // A session the folder rule can only place by its role has no folder.
    if (folder.folder_id.starts_with("role:")) {
      loose.push_back(&s);
      continue;
    }
    // folders.size() is the index the new folder is about to get. An index is stored rather than a
    // pointer because push_back may move the elements.
    auto [it, fresh] = folder_at.try_emplace(folder.folder_id, folders.size());
    if (fresh) folders.push_back({folder.folder_id, folder.folder_name, {}});
    folders[it->second].sessions.push_back(&s);
  }

  for (auto& f : folders) {
    // Must come first: the sample goals and the file lookup both take from the front.
    sort_sessions(f.sessions);
    FolderEvidence e;
    e.folder_name = f.name;
    e.folder_key = f.key;
    e.session_count = f.sessions.size();
    e.high_value_count = static_cast<std::size_t>(std::count_if(f.sessions.begin(), f.sessions.end(), [](const auto* s) {
      return s->triage_bucket == ct::TriageBucket::high_value;
    }));
    e.sample_goals = distinct_goals(f.sessions, 64, 6, 16, 2);
    // Only the three best sessions are looked up, and the folder keeps at most four distinct
    // names, those of the best session first.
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
    // Two high-value sessions out of 3 rank above one out of 50. Folders equal in both counts keep
    // their order of first appearance, and the cut below then keeps the leading 22.
    if (a.high_value_count != b.high_value_count) return a.high_value_count > b.high_value_count;
    return a.session_count > b.session_count;
  });
  if (out.folders.size() > kFolders) out.folders.resize(kFolders);
  sort_sessions(loose);
  out.loose_goals = distinct_goals(loose, 72, 8, 18, kLooseGoals);
  return out;
}

// Makes one role for each of the first five folders, relying on the portfolio's order to have put
// the strongest in front. Loose goals play no part, so a portfolio without folders gives an empty
// list.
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
  // Loose goals under 8 characters were left out while gathering, so this can be reached even when
  // total_sessions is above zero.
  if (portfolio.folders.empty() && portfolio.loose_goals.empty())
    return std::unexpected(MineError(core_store::StoreError::not_found(std::string(kTooLittle))));
  const auto kind = miner::requested_kind(ctx);
  if (kind == provider::ProviderKind::OfflineHeuristic) {
    QM_ASSIGN_OR_RETURN(core_store::Store store, miner::open_store(ctx));
    QM_ASSIGN_OR_RETURN(auto report, store.apply_role_taxonomy(build_offline_folder_taxonomy(portfolio)));
    return DiscoveredRoles{std::move(report), "offline_heuristic"};
  }
  // No connection is held while the provider works; the answer is saved
  // through a fresh one only once it has been read.
  QM_TRY(miner::check_live(ctx, "角色发现"));
  QM_ASSIGN_OR_RETURN(const std::string prompt, miner::redact_for_provider(build_taxonomy_prompt(portfolio)));
  QM_ASSIGN_OR_RETURN(const provider::ProviderInfo recipient, miner::chosen_provider(kind));
  // Reported just before the call, once the prompt is redacted and the provider chosen, so a
  // failure in either step sends no event.
  miner::report(ctx, {{"event", "sending"},
                      {"provider", provider::json_name(recipient.kind)},
                      {"label", recipient.label},
                      {"sessions", portfolio.total_sessions}});
  QM_ASSIGN_OR_RETURN(const auto answer, miner::call_provider(ctx, recipient.kind, prompt, taxonomy_output_schema(),
                                                              false, "角色发现"));
  QM_ASSIGN_OR_RETURN(const auto output, miner::read_answer<LlmTaxonomyOutput>(answer.text));
  QM_ASSIGN_OR_RETURN(auto items, roles_from_answer(output, portfolio, ct::now_ms()));
  // Checked again because the provider call may have taken long; an error here returns before any
  // role is applied.
  QM_TRY(miner::check_live(ctx, "角色发现"));
  QM_ASSIGN_OR_RETURN(core_store::Store store, miner::open_store(ctx));
  QM_ASSIGN_OR_RETURN(auto report, store.apply_role_taxonomy(items));
  // Names the provider recorded in the answer, not the kind requested.
  return DiscoveredRoles{std::move(report), std::string(provider::variant_name(answer.kind))};
}

}  // namespace core_miner::taxonomy
