// Role discovery: the user's work roles found in their own sessions and saved
// as the role taxonomy. The portfolio condenses the database into the work
// folders with their evidence and the goals of folderless sessions; the
// offline path makes one role per leading folder.
//
// The AI path asks the provider for 4 to 6 roles over the redacted
// portfolio and keeps at most 7 of its answer after cleaning them.
//
// Blocking (SQLite work on connections of its own); any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core_miner/miner/context.hpp"
#include "core_miner/miner/error.hpp"
#include "core_miner/taxonomy/answer.hpp"
#include "core_miner/taxonomy/folder_evidence.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/taxonomy.hpp"

namespace core_miner::taxonomy {

struct TaxonomyPortfolio {
  std::vector<FolderEvidence> folders;   // at most 22, most high-value sessions first, then most sessions
  std::vector<std::string> loose_goals;  // at most 18 one-line goals of sessions without a folder
  std::size_t total_sessions = 0;        // sessions past the noise filter
};

// The text redacted, white space runs collapsed to one space, and cut to `n`
// characters followed by "…" when longer.
std::string clip_line(std::string_view text, std::size_t n);

// ASCII letters lower-cased and digits kept, everything else '-', runs of
// '-' collapsed and trimmed; at least 2 characters and neither "all" nor
// "general", cut to 28; else "role-{index + 1}".
std::string sanitize_role_id(std::string_view raw, std::size_t index);

// Reads up to 2000 main-agent sessions of the database at `db_path`.
core_store::StoreResult<TaxonomyPortfolio> collect_taxonomy_portfolio(const std::filesystem::path& db_path);

// One role for each of the first 5 folders (source "ai").
std::vector<core_store::home::taxonomy::RoleTaxonomyItem> build_offline_folder_taxonomy(
    const TaxonomyPortfolio& portfolio);

// The role-discovery prompt over the portfolio (folder names and file names
// redacted like the goals).
std::string build_taxonomy_prompt(const TaxonomyPortfolio& portfolio);

// The JSON Schema sent with the prompt.
nlohmann::json taxonomy_output_schema();

// The answer's first 7 roles as taxonomy items: ids made safe and unique,
// folder names mapped to their keys, at most 18 keywords, a plot label
// filled in, texts redacted. No role: `Provider(BadOutput)`.
miner::MineResult<std::vector<core_store::home::taxonomy::RoleTaxonomyItem>> roles_from_answer(
    const LlmTaxonomyOutput& answer, const TaxonomyPortfolio& portfolio, int64_t now_ms);

struct DiscoveredRoles {
  core_store::home::taxonomy::TaxonomyApplyReport report;
  std::string provider;  // "offline_heuristic", or the answering kind's variant name
};

// Builds the portfolio and replaces the saved taxonomy with the roles found.
// Without any folder or loose goal: `Store(NotFound)` "本地暂无足够的有效轨迹，请先执行一次增量扫描。".
miner::MineResult<DiscoveredRoles> discover_roles(const miner::MineContext& ctx);

}  // namespace core_miner::taxonomy
