/*
 * Renders each folder's evidence as a Chinese text block that shows its name but not its key, and
 * maps lowercased names back to keys so that a name can be resolved afterwards.
 */
#include "core_miner/taxonomy/folder_evidence.hpp"

#include <fmt/format.h>

#include "core_model/unicode.hpp"

namespace core_miner::taxonomy {

namespace {

std::string join_or(const std::vector<std::string>& items, std::string_view separator, std::string_view none) {
  if (items.empty()) return std::string(none);
  std::string out;
  for (const auto& item : items) {
    // Tests the text so far, not the position: {"", "a"} gives "a" with no separator in front.
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

std::vector<std::string> folder_evidence_blocks(std::span<const FolderEvidence> folders) {
  std::vector<std::string> blocks;
  blocks.reserve(folders.size());
  for (const auto& f : folders)
    blocks.push_back(fmt::format("- 目录「{}」(重点 {} 条 / 高价值 {} 条 | 常见文件: {})\n  代表任务: {}", f.folder_name,
                                 f.session_count, f.high_value_count, join_or(f.common_files, ", ", "无"),
                                 join_or(f.sample_goals, " ; ", "（口语短指令）")));
  return blocks;
}

std::map<std::string, std::string> folder_key_map(std::span<const FolderEvidence> folders) {
  std::map<std::string, std::string> keys;
  // Names that differ only in case share one entry, and the last folder's key wins.
  for (const auto& f : folders) keys[core_model::unicode::to_lower(f.folder_name)] = f.folder_key;
  return keys;
}

}  // namespace core_miner::taxonomy
