// Role discovery's evidence of one work folder, the prompt entries made of
// it and the map from a shown folder name back to its key. Pure; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace core_miner::taxonomy {

// One work folder of the taxonomy portfolio.
struct FolderEvidence {
  std::string folder_name;                // the name the prompt shows and the AI copies back
  std::string folder_key;                 // the key sessions are grouped under
  std::vector<std::string> sample_goals;  // representative tasks, at most 2
  std::vector<std::string> common_files;  // at most 4
  std::size_t session_count = 0;          // focus sessions in the folder
  std::size_t high_value_count = 0;
};

// One two-line prompt entry per folder, in order:
// "- 目录「{name}」(重点 {sessions} 条 / 高价值 {high value} 条 | 常见文件: {files})"
// "\n  代表任务: {tasks}", the files joined with ", " ("无" when none) and the
// tasks with " ; " ("（口语短指令）" when none).
std::vector<std::string> folder_evidence_blocks(std::span<const FolderEvidence> folders);

// The lower-cased folder name of each folder to its key; a later folder with
// the same lower-cased name replaces an earlier one.
std::map<std::string, std::string> folder_key_map(std::span<const FolderEvidence> folders);

}  // namespace core_miner::taxonomy
