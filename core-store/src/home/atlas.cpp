/*
 * Builds a per-role summary of recorded sessions and local playbook cards, and writes it out as a
 * folder of Markdown pages. The first half turns finished structures into text: file names, pages
 * and JSON, without touching the database. The second half streams sessions into one tally per
 * role, joins the cards by workstream, sorts the roles and composes the headline texts. The export
 * builds that atlas first, then creates the folders, then writes the index, the role pages and the
 * card pages, stopping at the first error. Links in the index and names on disk come from the same
 * stem function and must stay in step.
 */
#include <sqlite3.h>
#include "core_store/home/atlas.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core_model/platform_words.hpp"
#include "core_model/saturating.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/taxonomy.hpp"
#include "core_store/tasks/quote_rules.hpp"
#include "home/rows_stream.hpp"

namespace core_store::home::taxonomy {

namespace ct = core_model::types;
namespace unicode = core_model::unicode;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {


// Counts decoded characters rather than bytes, so a multi-byte character is never cut in half. A
// string shorter than `n` characters is returned whole.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += unicode::decode(s, i).len;
  return std::string(s.substr(0, i));
}

// The ranges are plain ASCII and independent of the locale. Dots and slashes are left out, so
// neither ".." nor a path separator can pass as a slug.
bool is_slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

constexpr std::size_t kStemMax = 80;
// A rebuilt stem is at most 48 kept bytes, a hyphen and 8 hash digits, 57 bytes in all.
constexpr std::size_t kStemKeep = 48;

}  // namespace

// The correction count alone can set the level: 15 or more is high, and 4 or more is at least
// medium. Otherwise the weighted load per session decides, a correction weighing five times an
// error. For 5 errors and 2 corrections over 4 sessions it is (2.0 + 4.0) / 4 = 1.5, so medium.
// Zero sessions divide by 1.
std::string_view friction_level(int64_t errors, int64_t corrections, int64_t sessions) {
  if (corrections >= 15) return "high";
  const double d = (0.4 * static_cast<double>(errors) + 2.0 * static_cast<double>(corrections)) /
                   static_cast<double>(std::max<int64_t>(sessions, 1));
  if (d >= 3.5) return "high";
  if (d >= 1.4 || corrections >= 4) return "medium";
  return "low";
}

std::string wiki_file_stem(std::string_view id) {
  // An id that is already a short slug is its own stem, so "dev_tools" stays "dev_tools". An empty
  // id falls through and becomes a hyphen plus hash digits.
  if (!id.empty() && id.size() <= kStemMax && std::all_of(id.begin(), id.end(), is_slug_char)) return std::string(id);
  // Anything else gets a readable part of slug characters only and a hash
  // of the whole id, so two different unsafe ids keep different files.
  std::string stem;
  // This runs over bytes, so a three-byte character turns into three hyphens. For example "a/b"
  // becomes "a-b", to which a hyphen and the hash digits are added.
  for (char c : id) {
    if (stem.size() >= kStemKeep) break;
    stem += is_slug_char(c) ? c : '-';
  }
  return stem + "-" + ct::sha256_hex(id).substr(0, 8);
}

// Each line-breaking character, including the Unicode line and paragraph separators, becomes one
// space, so a CR LF pair leaves two spaces. Other characters are copied with their original bytes;
// quotes and colons are not escaped.
std::string front_matter_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decode(text, i);
    const char32_t cp = d.cp;
    if (cp == U'\n' || cp == U'\r' || cp == U'\v' || cp == U'\f' || cp == 0x85 || cp == 0x2028 || cp == 0x2029)
      out += ' ';
    else
      out.append(text.substr(i, d.len));
    i += d.len;
  }
  return out;
}

std::string wiki_index_page(const HomeAtlas& atlas) {
  std::string out = fmt::format(
      "# 个人 AI 工作总览（Quillmere Wiki）\n\n> {}\n> {}\n\n## 按职业角色分布\n\n"
      "| 角色 | 重点会话 | 高价值 | 报错 / 纠偏 | 已沉淀经验卡 |\n| :--- | ---: | ---: | ---: | ---: |\n",
      atlas.brief.headline_insight, atlas.brief.friction_callout);
  for (const auto& r : atlas.roles) {
    // The link must match what the export writes: the same stem of the role id, inside the folder
    // named "roles".
    out += fmt::format("| [{}](./roles/{}.md) | {} | {} | {} / {} | {} |\n", r.role_title, wiki_file_stem(r.role_id),
                       r.session_count, r.high_value_count, r.error_count, r.correction_count, r.playbook_count);
  }
  return out;
}

std::string wiki_role_page(const RoleCard& r) {
  std::string out = fmt::format(
      "# {}\n\n{}\n\n- 重点会话：{}（近 30 天 {}，高价值 {}）\n- 报错 / 纠偏：{} / {}\n- 已沉淀经验卡：{}（已确认 {}）\n\n"
      "## 近期主线\n\n",
      r.role_title, r.role_subtitle, r.session_count, r.recent_30d_count, r.high_value_count, r.error_count,
      r.correction_count, r.playbook_count, r.confirmed_playbook_count);
  for (const auto& t : r.main_threads) out += fmt::format("- `[{}]` {}\n", t.agent_id, t.title);
  // The signals heading is left out when there is nothing to list, while the threads heading above
  // is written even with no threads.
  if (!r.friction_signals.empty()) {
    out += "\n## 高频坑位信号\n\n";
    for (const auto& s : r.friction_signals) out += fmt::format("- {}\n", s);
  }
  return out;
}

std::string wiki_card_page(const ct::PlaybookCard& c) {
  // Front-matter values are kept on one line each: a field holding a line
  // break must not be able to add keys or close the block.
  const auto fm = [](std::string_view v) { return front_matter_value(v); };
  // Only free-text fields of the front matter go through `fm`; the version and the enum names are
  // written directly. A card without a workstream is written as "general", the same default
  // `home_atlas` uses to group cards. The body sections follow the closing marker and may span
  // several lines.
  return fmt::format(
      "---\ncard_id: {}\nversion: {}\nstatus: {}\ncollection_id: {}\norigin: {}\nvisibility: {}\nworkstream: {}\n"
      "content_hash: {}\n---\n\n# {}\n\n## 遇到什么情况\n{}\n\n## 正确怎么做\n{}\n\n## 千万别踩什么坑\n{}\n\n"
      "## 什么时候别乱用\n{}\n",
      fm(c.card_id), c.version, ct::to_string(c.status), fm(c.collection_id), ct::to_string(c.origin),
      ct::to_string(c.visibility), fm(c.workstream ? *c.workstream : std::string("general")), fm(c.content_hash),
      c.body.title, c.body.when_to_use, c.body.do_this, c.body.avoid, c.body.dont_use_when);
}

// The short form of a card's name: status, hyphen, then the stem of the first 12 characters of the
// id. Two cards can share it, so the export takes its names from `wiki_card_file_names` instead.
std::string wiki_card_file_name(const ct::PlaybookCard& card) {
  return fmt::format("{}-{}.md", ct::to_string(card.status), wiki_file_stem(first_chars(card.card_id, 12)));
}

// The result is parallel to `cards`: name i belongs to card i. Names depend on the whole list, so
// a card's file name can grow longer when a card with a similar id joins it.
std::vector<std::string> wiki_card_file_names(std::span<const ct::PlaybookCard> cards) {
  std::vector<std::string> names;
  names.reserve(cards.size());
  std::size_t longest = 0;
  for (const auto& c : cards) {
    names.push_back(wiki_card_file_name(c));
    // Measured in characters, since `first_chars` counts characters too. If no id is longer than
    // 12, the loop below does not run, as there is nothing left to add.
    longest = std::max(longest, unicode::char_count(c.card_id));
  }
  // Ids made close together share a prefix: cards whose names meet take one
  // more character of the id each round, until no two names meet.
  std::unordered_map<std::string_view, std::size_t> seen;
  // Two ids of equal status, "aaaaaaaaaaaa1x" and "aaaaaaaaaaaa2y", share their first 12
  // characters. Round 13 finds the clash and renames both, ending in 1 and 2; round 14 finds none
  // and stops.
  for (std::size_t n = 13; n <= longest; ++n) {
    seen.clear();
    for (const auto& name : names) ++seen[name];
    // The clashes are collected before any renaming because the keys of `seen` are views into
    // `names`. Rewriting a name while still looking others up would change or invalidate those
    // keys.
    std::vector<std::size_t> clashing;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (seen[names[i]] > 1) clashing.push_back(i);
    if (clashing.empty()) break;
    for (std::size_t i : clashing)
      names[i] = fmt::format("{}-{}.md", ct::to_string(cards[i].status),
                             wiki_file_stem(first_chars(cards[i].card_id, n)));
  }
  return names;
}

// ---- JSON --------------------------------------------------------------------

Json to_json(const HomeBrief& v) {
  // The JSON type keeps insertion order, so the order of these assignments is the order of the
  // keys in the output. The same holds for the overloads below.
  Json j;
  j["total_sessions"] = v.total_sessions;
  j["substantive_sessions"] = v.substantive_sessions;
  j["noise_filtered_pct"] = v.noise_filtered_pct;
  j["recent_30d_sessions"] = v.recent_30d_sessions;
  j["high_value_sessions"] = v.high_value_sessions;
  j["total_playbooks"] = v.total_playbooks;
  j["pending_review_playbooks"] = v.pending_review_playbooks;
  j["confirmed_or_proven_playbooks"] = v.confirmed_or_proven_playbooks;
  j["headline_insight"] = v.headline_insight;
  j["friction_callout"] = v.friction_callout;
  j["db_size_bytes"] = v.db_size_bytes;
  return j;
}

Json to_json(const RoleThread& v) {
  Json j;
  j["session_id"] = v.session_id;
  j["agent_id"] = v.agent_id;
  j["title"] = v.title;
  j["outcome"] = v.outcome;
  j["ended_at_ms"] = v.ended_at_ms;
  j["error_count"] = v.error_count;
  j["correction_count"] = v.correction_count;
  return j;
}

Json to_json(const RoleCard& v) {
  Json threads = Json::array(), mix = Json::array();
  for (const auto& t : v.main_threads) threads.push_back(to_json(t));
  // Each entry is a two-element array of agent and count rather than an object keyed by agent,
  // which keeps the ranking order explicit.
  for (const auto& [agent, n] : v.agent_mix) mix.push_back(Json::array({agent, n}));
  Json j;
  j["role_id"] = v.role_id;
  j["role_title"] = v.role_title;
  j["role_subtitle"] = v.role_subtitle;
  j["plot_label"] = v.plot_label;
  j["energy_share_pct"] = v.energy_share_pct;
  j["session_count"] = v.session_count;
  j["recent_30d_count"] = v.recent_30d_count;
  j["high_value_count"] = v.high_value_count;
  j["smooth_rate_pct"] = v.smooth_rate_pct;
  j["error_count"] = v.error_count;
  j["correction_count"] = v.correction_count;
  j["friction_level"] = v.friction_level;
  j["main_threads"] = std::move(threads);
  j["friction_signals"] = v.friction_signals;
  j["playbook_count"] = v.playbook_count;
  j["confirmed_playbook_count"] = v.confirmed_playbook_count;
  j["top_playbook_titles"] = v.top_playbook_titles;
  j["agent_mix"] = std::move(mix);
  return j;
}

Json to_json(const HomeAtlas& v) {
  Json roles = Json::array();
  for (const auto& r : v.roles) roles.push_back(to_json(r));
  Json j;
  j["brief"] = to_json(v.brief);
  j["roles"] = std::move(roles);
  j["taxonomy_source"] = v.taxonomy_source;
  j["wiki_dir"] = v.wiki_dir;
  return j;
}

Json to_json(const WikiExportReport& v) {
  Json j;
  j["wiki_dir"] = v.wiki_dir;
  j["files_written"] = v.files_written;
  j["roles_written"] = v.roles_written;
  j["playbooks_written"] = v.playbooks_written;
  return j;
}

}  // namespace core_store::home::taxonomy

// ---- store methods -------------------------------------------------------------

namespace core_store {

namespace ht = home::taxonomy;
namespace ct = core_model::types;
namespace unicode = core_model::unicode;
namespace fs = std::filesystem;
using core_model::sat_add;

namespace {

// Per-role tallies of the atlas pass; sessions arrive in the role card's
// sort order (triage score, then end time, both descending).
struct RoleAcc {
  std::string role_id;
  int64_t n = 0, recent = 0, high = 0, smooth = 0, errors = 0, corrections = 0;
  // `threads` and `thread_keys` grow together, as do `signals` and `signal_keys`. The keys are the
  // shortened texts used to spot near-duplicates and never reach the role card.
  std::vector<ht::RoleThread> threads;
  std::vector<std::string> thread_keys;
  std::vector<std::string> signals;
  std::vector<std::string> signal_keys;
  std::vector<std::pair<std::string, int64_t>> agents;  // first-seen order
};

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += unicode::decode(s, i).len;
  return std::string(s.substr(0, i));
}

// Expects sessions best first: threads and signals are filled first come, first served, so the
// order of the calls decides which are kept. The counters do not depend on the order, apart from
// ties between agents.
void add_session(RoleAcc& acc, const ct::SessionRecord& s, int64_t recent_since) {
  ++acc.n;
  if (s.ended_at_ms >= recent_since) ++acc.recent;
  if (s.triage_bucket == ct::TriageBucket::high_value) ++acc.high;
  // One error is tolerated, but a single user correction or any other outcome keeps the session
  // out of the smooth count.
  if (s.error_count < 2 && s.user_correction_count == 0 && s.outcome == ct::SessionOutcome::smooth) ++acc.smooth;
  acc.errors = sat_add(acc.errors, s.error_count);
  acc.corrections = sat_add(acc.corrections, s.user_correction_count);
  auto it = std::find_if(acc.agents.begin(), acc.agents.end(), [&](const auto& p) { return p.first == s.agent_id; });
  if (it == acc.agents.end())
    acc.agents.emplace_back(s.agent_id, 1);
  else
    ++it->second;

  // Keeps at most three threads. Titles under 6 characters after cleaning are passed over, and
  // titles that agree in their first 16 characters count as the same thread, so the higher-ranked
  // session wins. A skipped title takes no slot.
  if (acc.threads.size() < 3) {
    std::string title = ht::clean_thread_title(s.clean_goal);
    if (unicode::char_count(title) >= 6) {
      std::string key = first_chars(title, 16);
      if (std::find(acc.thread_keys.begin(), acc.thread_keys.end(), key) == acc.thread_keys.end()) {
        acc.thread_keys.push_back(std::move(key));
        acc.threads.push_back({s.session_id, s.agent_id, std::move(title), std::string(ct::to_string(s.outcome)),
                               s.ended_at_ms, s.error_count, s.user_correction_count});
      }
    }
  }
  // The same scheme for friction signals, with at most two kept, a minimum of 8 characters and a
  // key of 18. The digest is optional, so it is tested before its turning point is read.
  if (acc.signals.size() < 2 && s.digest && !s.digest->key_turning_point.empty()) {
    auto q = tasks::text::clean_natural_quote(s.digest->key_turning_point, 46);
    if (q && unicode::char_count(*q) >= 8) {
      std::string key = first_chars(*q, 18);
      if (std::find(acc.signal_keys.begin(), acc.signal_keys.end(), key) == acc.signal_keys.end()) {
        acc.signal_keys.push_back(std::move(key));
        acc.signals.push_back(std::move(*q));
      }
    }
  }
}

// The export's refusal of a page path held by anything but a regular file.
constexpr std::string_view kNotRegularTarget = "导出目标不是普通文件：";

StoreError not_regular_target(const fs::path& file) {
  std::string text(kNotRegularTarget);
  // A path may hold bytes that are not UTF-8, so it is converted before it joins the message text.
  text += unicode::to_valid_utf8(file.string());
  return StoreError::io(std::move(text));
}

// Replaces the whole content of one page, creating the file if needed. `dir` must already exist,
// because only the file itself is created here. Once the file is open, every return path closes
// the descriptor first.
StoreResult<void> write_whole_file(const fs::path& root, const fs::path& dir, const std::string& name,
                                   const std::string& text) {
  // The name is a slug already; check the joined path anyway: it must be a
  // direct child of `dir`, and `dir` (links resolved) must lie under `root`.
  const fs::path file = dir / name;
  // A link, FIFO, folder or device where a page goes is never written
  // through (a FIFO would hold the export until some reader came).
  struct stat before {};
  // A failing `lstat` is not an error here, since a page written for the first time does not exist
  // yet; the open below reports real problems.
  if (::lstat(file.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) return std::unexpected(not_regular_target(file));
  std::error_code ec;
  // The weak form of canonical accepts a path whose last part does not exist, which a first export
  // needs. Links in the existing part are resolved, so a linked `dir` is judged by where it really
  // leads.
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return std::unexpected(StoreError(ec));
  const fs::path real_file = fs::weakly_canonical(file, ec);
  if (ec) return std::unexpected(StoreError(ec));
  // For root /w and file /w/roles/a.md this gives roles/a.md, which passes. A file resolved to
  // /x/a.md gives ../x/a.md, and its leading ".." is refused below.
  const auto rel = real_file.lexically_relative(real_root);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      file.filename() != name || file.parent_path() != dir || rel.empty() || *rel.begin() == ".." ||
      rel.is_absolute())
    return std::unexpected(StoreError::io("refusing to write outside the wiki folder: " + unicode::to_valid_utf8(file.string())));
  // Non-blocking and without following a link, so that whatever replaced the
  // file since the check cannot hold us; truncated only once it proves to be
  // a regular file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    // With these flags, ELOOP means a symbolic link in the last position, ENXIO can mean a FIFO
    // without a reader, and EISDIR means a folder. They are reported like the earlier check's
    // refusal instead of as raw system errors.
    if (e == ELOOP || e == ENXIO || e == EISDIR) return std::unexpected(not_regular_target(file));
    return std::unexpected(StoreError(std::error_code(e, std::generic_category())));
  }
  struct stat st {};
  // This asks about the open descriptor, not the path, so the answer holds for the very file that
  // is about to be written. `errno` is saved before `close`, which may overwrite it.
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(StoreError(std::error_code(e, std::generic_category())));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(not_regular_target(file));
  }
  // Truncation waits until here, which is why the open call has no O_TRUNC flag. Without it, a
  // shorter page would keep the tail of the old one.
  if (::ftruncate(fd, 0) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(StoreError(std::error_code(e, std::generic_category())));
  }
  std::size_t done = 0;
  // `write` may take only part of the data, so the loop goes on from the offset reached: after
  // 4096 of 10000 bytes, the next call offers the remaining 5904. A call interrupted by a signal
  // is repeated without moving the offset.
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(StoreError(std::error_code(e, std::generic_category())));
    }
    done += static_cast<std::size_t>(w);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return std::unexpected(StoreError(std::error_code(errno, std::generic_category())));
  return {};
}

}  // namespace

StoreResult<ht::HomeAtlas> Store::home_atlas(const fs::path& wiki_dir) {
  const int64_t now = ct::now_ms();
  QM_ASSIGN_OR_RETURN(auto stats, overview_stats());
  QM_ASSIGN_OR_RETURN(auto taxonomy, list_role_taxonomy());

  // Every substantive non-sub-agent session in one streamed query, already
  // in the role cards' order, so only the per-role tallies stay in memory.
  std::vector<RoleAcc> groups;
  // Maps a role id to an index in `groups`, not to a pointer, because the vector may move its
  // elements as it grows.
  std::unordered_map<std::string, std::size_t> group_of;
  {
    auto sql = std::string("SELECT ") + db::kSessionColumns +
               " FROM sessions WHERE is_subagent = 0 AND session_kind != 'subagent'"
               " AND triage_bucket != 'noise' AND turn_count > 0 ORDER BY triage_score DESC, ended_at_ms DESC";
    QM_ASSIGN_OR_RETURN(auto st, conn_.prepare(sql));
    const int64_t recent_since = home::window_start(now, 30);
    QM_TRY(home::for_each_session(st, [&](ct::SessionRecord&& s) {
      // The filter is applied again to the decoded record, so one whose bucket reads as noise or
      // whose turn count is not positive never reaches the tallies.
      if (s.triage_bucket == ct::TriageBucket::noise || s.turn_count <= 0) return true;
      std::string role = effective_role_id_for_session(s, taxonomy);
      // `try_emplace` copies the key, as `role` is passed by name, so `role` can still be moved
      // into the new group below. The index offered is the slot that `emplace_back` fills next.
      auto [it, fresh] = group_of.try_emplace(role, groups.size());
      if (fresh) {
        groups.emplace_back();
        groups.back().role_id = std::move(role);
      }
      add_session(groups[it->second], s, recent_since);
      return true;
    }));
  }

  QM_ASSIGN_OR_RETURN(auto cards, list_playbooks({"local"}, std::nullopt, 200));
  std::unordered_map<std::string, std::vector<const ct::PlaybookCard*>> card_groups;
  // The groups hold pointers into `cards`, so that list must stay alive and unchanged until the
  // roles are built. Cards whose workstream matches no role with sessions appear in no role card.
  for (const auto& c : cards) card_groups[c.workstream ? *c.workstream : std::string("general")].push_back(&c);

  // The base comes from the overall statistics, not from the sum of the groups, so the shares are
  // not forced to add up to 100. The minimum of 1 avoids dividing by zero.
  const double energy_base = static_cast<double>(std::max<int64_t>(1, sat_add(stats.high_value_sessions, stats.candidate_sessions)));
  std::vector<ht::RoleCard> roles;
  roles.reserve(groups.size());
  for (auto& g : groups) {
    ht::RoleCard r;
    const auto meta = resolve_role_meta(g.role_id);
    r.role_id = g.role_id;
    r.role_title = meta.title;
    r.role_subtitle = meta.subtitle;
    r.plot_label = meta.plot_label;
    // Multiplying by 1000 and dividing by 10 after rounding keeps one decimal: 7 sessions on a
    // base of 30 give 233.3, then 233, then 23.3.
    r.energy_share_pct = std::round(static_cast<double>(g.n) / energy_base * 1000.0) / 10.0;
    r.session_count = g.n;
    r.recent_30d_count = g.recent;
    r.high_value_count = g.high;
    r.smooth_rate_pct = std::round(static_cast<double>(g.smooth) * 100.0 / static_cast<double>(std::max<int64_t>(1, g.n)));
    r.error_count = g.errors;
    r.correction_count = g.corrections;
    r.friction_level = std::string(ht::friction_level(g.errors, g.corrections, g.n));
    r.main_threads = std::move(g.threads);
    r.friction_signals = std::move(g.signals);
    // A role with errors or corrections but no usable quote gets one generated line with its
    // totals; a role with neither keeps an empty list.
    if (r.friction_signals.empty() && (g.errors > 0 || g.corrections > 0))
      r.friction_signals.push_back(
          fmt::format("累计出现 {} 次报错与 {} 次中途纠正，建议优先提炼该角色避坑卡", g.errors, g.corrections));
    // The sort is stable, so agents with equal counts stay in first-seen order. It must run before
    // the cut to three, or a frequent agent seen late could be lost.
    std::stable_sort(g.agents.begin(), g.agents.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (g.agents.size() > 3) g.agents.resize(3);
    r.agent_mix = std::move(g.agents);
    if (auto it = card_groups.find(g.role_id); it != card_groups.end()) {
      r.playbook_count = static_cast<int64_t>(it->second.size());
      for (const auto* c : it->second) {
        if (c->status == ct::CardStatus::confirmed || c->status == ct::CardStatus::proven) ++r.confirmed_playbook_count;
        if (r.top_playbook_titles.size() < 2) r.top_playbook_titles.push_back(c->body.title);
      }
    }
    roles.push_back(std::move(r));
  }
  // The "general" role goes last whatever its numbers; the others rank by high-value sessions,
  // then by all sessions. The friction search below relies on this placing. Full ties keep the
  // order in which the roles first appeared in the stream.
  std::stable_sort(roles.begin(), roles.end(), [](const ht::RoleCard& a, const ht::RoleCard& b) {
    const bool ga = a.role_id == "general", gb = b.role_id == "general";
    if (ga != gb) return gb;
    if (a.high_value_count != b.high_value_count) return a.high_value_count > b.high_value_count;
    return a.session_count > b.session_count;
  });

  ht::HomeAtlas atlas;
  auto& b = atlas.brief;
  b.total_sessions = stats.total_sessions;
  b.substantive_sessions = sat_add(stats.high_value_sessions, stats.candidate_sessions);
  const double noise_pct = static_cast<double>(stats.noise_sessions) /
                           static_cast<double>(std::max<int64_t>(1, stats.total_sessions)) * 100.0;
  // The brief keeps one decimal while the headline rounds to a whole number: 37 noise sessions out
  // of 120 show as 30.8 here and as 31 in the text.
  b.noise_filtered_pct = std::round(noise_pct * 10.0) / 10.0;
  b.recent_30d_sessions = stats.recent_30d_sessions;
  b.high_value_sessions = stats.high_value_sessions;
  b.total_playbooks = stats.total_playbooks;
  b.pending_review_playbooks = stats.pending_review_playbooks;
  b.confirmed_or_proven_playbooks = sat_add(stats.confirmed_playbooks, stats.proven_playbooks);
  b.db_size_bytes = stats.db_size_bytes;

  const auto non_general = ht::non_general_cards<ht::RoleCard>(roles);
  // The headline has three forms: two leading roles by name when at least two are not "general",
  // else the first role alone, else a hint to read the local records when there are no roles at
  // all.
  if (non_general.size() >= 2) {
    b.headline_insight = fmt::format(
        "你的高价值 AI 协作主要集中在「{}」（{} 条）和「{}」（{} 条）；系统已自动折叠 {}% 单轮闲聊噪声。",
        non_general[0]->role_title, non_general[0]->session_count, non_general[1]->role_title,
        non_general[1]->session_count, static_cast<int64_t>(std::round(noise_pct)));
  } else if (!roles.empty()) {
    b.headline_insight =
        fmt::format("当前主要投入在「{}」（{} 条重点会话），可点击下方角色卡向下钻取或提炼经验卡。", roles[0].role_title,
                    roles[0].session_count);
  } else {
    b.headline_insight = fmt::format("还没读到本机的对话记录，按 {} 读一次，就能生成你的职业角色总览。",
                                     core_model::PLATFORM_WORDS.sync_key);
  }
  if (non_general.empty()) {
    b.friction_callout = "目前未检测到明显高频返工点。";
  } else {
    // Non-general cards come first in role order, so the rest after the
    // first are the following cards of `roles`.
    const auto* start = non_general[0];
    // A correction weighs as much as three errors, so 4 corrections and 5 errors score 17. This is
    // the starting score handed to the search over the remaining roles.
    const uint64_t start_score =
        3 * static_cast<uint64_t>(start->correction_count) + static_cast<uint64_t>(start->error_count);
    // At least one non-general role exists in this branch, so `roles` is not empty and the
    // subtraction cannot wrap. With a single role the span is empty.
    const std::span<const ht::RoleCard> rest(roles.data() + 1, roles.size() - 1);
    const auto* pick = ht::max_friction_card<ht::RoleCard>(rest, *start, start_score).first;
    b.friction_callout =
        fmt::format("当前最容易返工的角色是「{}」（累计中途纠偏 {} 次 / 报错 {} 次），最值得优先沉淀避坑经验卡。",
                    pick->role_title, pick->correction_count, pick->error_count);
  }

  // `roles` is moved out only here, because the headline and the callout above still read from it.
  atlas.roles = std::move(roles);
  atlas.taxonomy_source = taxonomy.empty() ? std::string("default") : taxonomy.front().source;
  atlas.wiki_dir = unicode::to_valid_utf8(wiki_dir.string());
  return atlas;
}

StoreResult<ht::WikiExportReport> Store::export_markdown_wiki(const fs::path& wiki_dir) {
  // Building the atlas first means that a failed database read returns before any folder has been
  // created.
  QM_ASSIGN_OR_RETURN(auto atlas, home_atlas(wiki_dir));
  const fs::path roles_dir = wiki_dir / "roles", cards_dir = wiki_dir / "playbooks";
  for (const auto& d : {roles_dir, cards_dir}) {
    std::error_code ec;
    // This must come before the first write, since `write_whole_file` does not create folders.
    // Making the two subfolders also makes the wiki folder itself, and folders that already exist
    // are fine.
    fs::create_directories(d, ec);
    if (ec) return std::unexpected(StoreError(ec));
  }
  ht::WikiExportReport report;
  report.wiki_dir = unicode::to_valid_utf8(wiki_dir.string());
  QM_TRY(write_whole_file(wiki_dir, wiki_dir, "INDEX.md", ht::wiki_index_page(atlas)));
  // The index counts as a file but has no counter of its own, so 4 roles and 10 cards give 15
  // files written.
  report.files_written = 1;
  for (const auto& r : atlas.roles) {
    QM_TRY(write_whole_file(wiki_dir, roles_dir, ht::wiki_file_stem(r.role_id) + ".md", ht::wiki_role_page(r)));
    ++report.roles_written;
    ++report.files_written;
  }
  // The atlas keeps only counts and titles, so the full cards are fetched again with the same
  // arguments. Every card in this list gets a page, even if its workstream has no role page.
  QM_ASSIGN_OR_RETURN(auto cards, list_playbooks({"local"}, std::nullopt, 200));
  // Names are worked out for the whole list at once, as clashes show only between cards; the loop
  // then pairs them with the cards by index.
  const auto names = ht::wiki_card_file_names(cards);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const auto& c = cards[i];
    QM_TRY(write_whole_file(wiki_dir, cards_dir, names[i], ht::wiki_card_page(c)));
    ++report.playbooks_written;
    ++report.files_written;
  }
  return report;
}

}  // namespace core_store
