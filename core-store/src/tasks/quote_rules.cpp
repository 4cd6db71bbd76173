#include "core_store/tasks/quote_rules.hpp"

#include <array>
#include <string>

#include "core_model/unicode.hpp"
#include "core_store/tasks/text.hpp"

namespace core_store::tasks::text {

namespace {

namespace uc = core_model::unicode;

constexpr std::array<std::string_view, 25> kNoisyPrefixes{
    "---",          "#!/",           "http/1.",         "http/2",       "exit code",
    "command exited", "stdout:",     "stderr:",         "tool_result",  "error:",
    "warning:",     "created at:",   "updated at:",     "timestamp:",   "traceback (",
    "diff --git",   "@@ -",          "select ",         "insert ",      "create table",
    "<command-",    "<system-reminder", "<task-notification", "<local-command",
    "base directory for this skill"};

constexpr std::array<std::string_view, 13> kNoisyContains{
    "command-metadata.json", "\"source_path\"",     "\"byte_offset\"",     "created at: 20",
    "exit code 1",           "exit code 2",         "exit code 127",       "--- name:",
    "<command-name>",        "<command-message>",   "<system-reminder>",   "<task-notification>",
    "traceback (most recent"};

constexpr std::array<std::string_view, 3> kTimestampYears{"2025-", "2026-", "2027-"};

constexpr std::string_view kSymbolPunct = "\"'/:;<=>[\\]{|}";

constexpr std::array<std::string_view, 16> kCodeExtensions{".rs",  ".ts",    ".tsx", ".js",   ".jsx", ".py",
                                                           ".swift", ".md", ".json", ".toml", ".sql", ".css",
                                                           ".html", ".sh",  ".yaml", ".yml"};

constexpr std::array<std::string_view, 5> kWriteVerbs{"write", "edit", "patch", "create", "replace"};

bool is_ideograph(char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; }

}  // namespace

bool is_noisy_quote(std::string_view text) {
  const std::string t = uc::collapse_white_space(strip_attachment_placeholders(text));
  const std::string l = uc::ascii_lower(t);
  if (uc::char_count(t) < 6) return true;
  if (l.starts_with('{') || l.starts_with('[')) return true;
  for (auto p : kNoisyPrefixes) {
    if (l.starts_with(p)) return true;
  }
  for (auto p : kNoisyContains) {
    if (l.find(p) != std::string::npos) return true;
  }

  std::size_t chars = 0, ideographs = 0, non_white = 0, word = 0, symbol = 0;
  for (std::size_t i = 0; i < t.size();) {
    const auto d = uc::decode(t, i);
    i += d.len;
    ++chars;
    const char32_t cp = d.valid ? d.cp : 0xFFFD;
    if (is_ideograph(cp)) ++ideographs;
    if (d.valid && uc::is_white_space(cp)) continue;
    ++non_white;
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || is_ideograph(cp)) ++word;
    else if ((cp >= '0' && cp <= '9') || (cp < 0x80 && kSymbolPunct.find(static_cast<char>(cp)) != std::string_view::npos))
      ++symbol;
  }

  bool has_year = false;
  for (auto y : kTimestampYears) has_year = has_year || l.find(y) != std::string::npos;
  if (has_year && l.find('t') != std::string::npos && l.find(':') != std::string::npos && chars <= 89 &&
      ideographs < 4)
    return true;

  if (word < 6 || non_white == 0) return true;
  return static_cast<double>(symbol) / static_cast<double>(non_white) > 0.42;
}

bool mentions_file_path_or_code(std::string_view text) {
  const std::string_view t = uc::trim(text);
  if (t.empty()) return false;
  if (t.find('/') != std::string_view::npos || t.find('`') != std::string_view::npos) return true;
  for (auto ext : kCodeExtensions) {
    if (t.find(ext) != std::string_view::npos) return true;
  }
  return false;
}

bool is_write_tool(std::string_view tool_name) {
  const std::string l = uc::ascii_lower(tool_name);
  for (auto v : kWriteVerbs) {
    if (l.find(v) != std::string::npos) return true;
  }
  return false;
}

}  // namespace core_store::tasks::text
