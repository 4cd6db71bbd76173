#include "commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core_ingest/engine/run.hpp"
#include "core_miner/provider/kinds.hpp"
#include "core_model/try.hpp"
#include "core_model/types.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/atlas.hpp"
#include "core_store/payload/raw.hpp"
#include "core_store/recall/outcomes.hpp"
#include "hooks.hpp"
#include "mine_cmds.hpp"

namespace quillmere_ctl {

namespace fs = std::filesystem;
namespace ct = core_model::types;
using core_store::Store;

fs::path default_wiki_dir(const fs::path& db_path) {
  // A database path without a folder gets the wiki beside the default
  // database, in the user's own data folder: a fixed folder in the shared
  // temporary directory could be planted by another account.
  if (db_path.empty() || db_path == db_path.root_path()) return core_store::default_data_dir() / "wiki";
  return db_path.parent_path() / "wiki";
}

fs::path resolve_wiki_dir(const std::optional<fs::path>& out, const fs::path& db_path) {
  return out ? *out : default_wiki_dir(db_path);
}

std::vector<std::string> split_collections(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t comma = value.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? value.size() : comma;
    const std::string_view piece = core_model::unicode::trim(value.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Io process_io() {
  Io io;
  io.read_stdin = [](std::size_t cap) {
    Io::Input in;
    char buf[65536];
    for (;;) {
      if (in.text.size() >= cap) {
        // Something beyond the cap means the document was cut off.
        char probe;
        ssize_t n;
        do n = ::read(0, &probe, 1);
        while (n < 0 && errno == EINTR);
        if (n != 0) in.complete = false;
        break;
      }
      const std::size_t want = std::min(sizeof buf, cap - in.text.size());
      ssize_t n = ::read(0, buf, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        in.complete = false;
        break;
      }
      if (n == 0) break;
      in.text.append(buf, static_cast<std::size_t>(n));
    }
    return in;
  };
  io.write_stdout = [](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(1, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  io.write_stderr = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
  return io;
}

namespace {

CtlResult<Store> open_store(const fs::path& db_path, const Store::OpenOptions& options = {}) {
  auto s = Store::open(db_path, options);
  if (!s) return std::unexpected(CtlError(s.error()));
  return std::move(*s);
}

double megabytes(uint64_t bytes) { return static_cast<double>(bytes) * (1.0 / 1048576.0); }

std::string pretty(const ct::Json& v) { return to_pretty_json(v) + "\n"; }

CtlResult<std::string> run_ingest(const cmd::Ingest& c, const fs::path& db_path, bool json) {
  // Another run (here or in the engine) may hold the write lock for a whole
  // batch: every write of this run waits its turn.
  QM_ASSIGN_OR_RETURN(Store store, open_store(db_path, {.busy_timeout_ms = Store::kIngestWaitMs}));
  auto config = core_ingest::engine::IngestConfig::default_macos();
  config.bridge = !c.no_bridge;
  config.include_subagents = c.include_subagents;
  QM_ASSIGN_OR_RETURN(auto r, core_ingest::engine::run_incremental_ingest(store, config));
  // A failed reclassification costs only the roles.
  auto follow_ups = core_ingest::engine::run_follow_ups(store);
  if (follow_ups.reconcile) return std::unexpected(CtlError(*follow_ups.reconcile));
  if (json) return pretty(core_ingest::engine::to_json(r));
  return fmt::format(
      "Ingest 完成: {:.1f} ms | 发现 {} 源 (跳过未变 {} / 增量解析 {}) | 写入会话 {} (高价值 {} / 候选 {} / 噪声 {}) | "
      "瘦事件 {} | 桥接 {} | 库体积 {:.2f} MB\n",
      r.elapsed_ms, r.files_discovered, r.files_skipped_unchanged, r.files_parsed, r.sessions_upserted,
      r.high_value_sessions, r.candidate_sessions, r.noise_sessions, r.events_inserted, r.bridge_traces_ingested,
      megabytes(r.db_size_bytes));
}

CtlResult<std::string> run_overview(const fs::path& db_path, bool json) {
  QM_ASSIGN_OR_RETURN(Store store, open_store(db_path));
  QM_ASSIGN_OR_RETURN(auto s, store.overview_stats());
  if (json) return pretty(core_store::db::to_json(s));
  std::string out = fmt::format(
      "总主会话: {} (近30天 {}) | 高价值 {} / 候选 {} / 噪声 {} | 瘦事件 {} | 经验卡 {} (待审 {} / 已确认 {} / 实测 {}) | "
      "热库 {:.2f} MB\n",
      s.total_sessions, s.recent_30d_sessions, s.high_value_sessions, s.candidate_sessions, s.noise_sessions,
      s.total_events_core, s.total_playbooks, s.pending_review_playbooks, s.confirmed_playbooks, s.proven_playbooks,
      megabytes(s.db_size_bytes));
  out += "\n来源分布:\n";
  for (const auto& [agent, n] : s.agent_counts) out += fmt::format("  - {} {}\n", pad_right(agent, 14), n);
  out += "\n近期工作流聚类:\n";
  for (const auto& w : s.workstreams)
    out += fmt::format("  - {} {} 条 (高价值 {} / 含报错 {} / 纠正 {} 次)\n", pad_right(w.label, 18), w.session_count,
                       w.high_value_count, w.error_sessions, w.correction_total);
  return out;
}

CtlResult<std::string> run_home(const fs::path& db_path, bool json) {
  QM_ASSIGN_OR_RETURN(Store store, open_store(db_path));
  QM_ASSIGN_OR_RETURN(auto atlas, store.home_atlas(default_wiki_dir(db_path)));
  if (json) return pretty(core_store::home::taxonomy::to_json(atlas));
  std::string out = fmt::format("=== 工作总览（Home Atlas） ===\n洞察: {}\n摩擦: {}\n\n", atlas.brief.headline_insight,
                                atlas.brief.friction_callout);
  for (const auto& r : atlas.roles) {
    out += fmt::format("[{} | 精力 {:.1f}% | 重点 {} / 高价值 {} | 报错 {} 纠偏 {} | 经验卡 {}]\n", r.role_title,
                       r.energy_share_pct, r.session_count, r.high_value_count, r.error_count, r.correction_count,
                       r.playbook_count);
    for (const auto& t : r.main_threads) out += fmt::format("  • [{}] {}\n", t.agent_id, t.title);
  }
  return out;
}

CtlResult<std::string> run_export_wiki(const cmd::ExportWiki& c, const fs::path& db_path, bool json) {
  QM_ASSIGN_OR_RETURN(Store store, open_store(db_path));
  const std::optional<fs::path> out = c.out ? std::optional<fs::path>(*c.out) : std::nullopt;
  QM_ASSIGN_OR_RETURN(auto r, store.export_markdown_wiki(resolve_wiki_dir(out, db_path)));
  if (json) return pretty(core_store::home::taxonomy::to_json(r));
  return fmt::format("已导出 Markdown Wiki 到 {}（共 {} 个文件：角色页 {}，经验卡 {}）\n", r.wiki_dir, r.files_written,
                     r.roles_written, r.playbooks_written);
}

CtlResult<std::string> run_sessions(const cmd::Sessions& c, const fs::path& db_path, bool json) {
  QM_ASSIGN_OR_RETURN(Store store, open_store(db_path));
  core_store::db::SessionFilter f;
  f.agent = c.agent;
  f.bucket = c.bucket;
  f.cluster = c.cluster;
  f.limit = c.limit;
  f.include_subagents = false;
  QM_ASSIGN_OR_RETURN(auto sessions, store.list_sessions(f));
  if (json) {
    ct::Json arr = ct::Json::array();
    for (const auto& s : sessions) arr.push_back(ct::to_json(s));
    return pretty(arr);
  }
  std::string out;
  for (const auto& s : sessions) {
    std::string reasons;
    for (std::size_t i = 0; i < s.triage_reasons.size(); ++i) {
      if (i) reasons += " · ";
      reasons += s.triage_reasons[i];
    }
    out += fmt::format("[{} | {} | score={:>4.1f}] {} — {}\n", pad_right(ct::to_string(s.triage_bucket), 10),
                       pad_right(s.agent_id, 11), s.triage_score, s.clean_goal, reasons);
  }
  return out;
}

CtlResult<std::string> run_reconcile(const fs::path& db_path, bool json) {
  QM_ASSIGN_OR_RETURN(Store store, open_store(db_path));
  QM_ASSIGN_OR_RETURN(auto r, store.reconcile_recall_outcomes());
  if (json) return pretty(core_store::recall::to_json(r));
  return fmt::format("检查 {} 条记录，新观察到 {} 次无返工、{} 次返工\n", r.checked, r.resolved_no_rework,
                     r.resolved_reworked);
}

CtlResult<std::string> run_playbooks(const cmd::Playbooks& c, const fs::path& db_path, bool json) {
  QM_ASSIGN_OR_RETURN(Store store, open_store(db_path));
  QM_ASSIGN_OR_RETURN(auto cards, store.list_playbooks(split_collections(c.collections), std::nullopt, 100));
  if (json) {
    ct::Json arr = ct::Json::array();
    for (const auto& card : cards) arr.push_back(ct::to_json(card));
    return pretty(arr);
  }
  std::string out;
  for (const auto& card : cards) {
    const auto& b = card.body;
    out += fmt::format("[{} | {} | {}字] {} (证据 {} 条)\n  适用: {}\n  做法: {}\n  避坑: {}\n  别乱用: {}\n\n",
                       ct::to_string(card.status), card.collection_id, b.char_count(), b.title,
                       card.evidence_count, b.when_to_use, b.do_this, b.avoid, b.dont_use_when);
  }
  return out;
}

CtlResult<std::string> run_review(const cmd::Review& c, const fs::path& db_path, bool json) {
  QM_ASSIGN_OR_RETURN(Store store, open_store(db_path));
  using Action = Store::PlaybookReviewAction;
  std::optional<Action> action;
  if (c.action == "confirm" || c.action == "y") action = Action::confirm;
  else if (c.action == "archive" || c.action == "n") action = Action::archive;
  else if (c.action == "prove" || c.action == "p") action = Action::prove;
  if (!action) return std::unexpected(CtlError::message(fmt::format("未知操作 '{}': 请用 confirm | archive | prove", c.action)));
  std::optional<std::string_view> note;
  if (c.note) note = *c.note;
  QM_ASSIGN_OR_RETURN(auto card, store.review_playbook(c.card_id, *action, note));
  if (json) return pretty(ct::to_json(card));
  return fmt::format("已更新 {} -> {}\n", card.card_id, ct::to_string(card.status));
}

CtlResult<std::string> run_read_raw(const cmd::ReadRaw& c, const fs::path& db_path) {
  QM_ASSIGN_OR_RETURN(Store store, open_store(db_path));
  QM_ASSIGN_OR_RETURN(auto event, store.get_event(c.event_id));
  if (!event) return std::unexpected(CtlError::message(fmt::format("找不到事件 {}", c.event_id)));
  QM_ASSIGN_OR_RETURN(auto raw, core_store::payload::read_raw_payload(event->pointer));
  return raw + "\n";
}

CtlResult<std::string> run_providers(bool json) {
  const auto providers = core_miner::provider::detect_providers();
  if (json) {
    ct::Json arr = ct::Json::array();
    for (const auto& p : providers) arr.push_back(core_miner::provider::to_json(p));
    return pretty(arr);
  }
  std::string out;
  for (const auto& p : providers)
    out += fmt::format("[{}] {} — {}\n", p.available ? "OK" : "--", pad_right(p.label, 22), p.detail);
  return out;
}

}  // namespace

CtlResult<std::string> run(const Cli& cli, Io& io) {
  const fs::path db_path = cli.db ? fs::path(*cli.db) : core_store::default_db_path();
  const bool json = cli.json;
  return std::visit(
      [&](const auto& c) -> CtlResult<std::string> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Ingest>) return run_ingest(c, db_path, json);
        else if constexpr (std::is_same_v<T, cmd::Overview>) return run_overview(db_path, json);
        else if constexpr (std::is_same_v<T, cmd::Home>) return run_home(db_path, json);
        else if constexpr (std::is_same_v<T, cmd::ExportWiki>) return run_export_wiki(c, db_path, json);
        else if constexpr (std::is_same_v<T, cmd::Sessions>) return run_sessions(c, db_path, json);
        else if constexpr (std::is_same_v<T, cmd::Mine>) return run_ai_command(cli.command, db_path, json, io);
        else if constexpr (std::is_same_v<T, cmd::Search>) return run_search(c, db_path, json);
        else if constexpr (std::is_same_v<T, cmd::Hook>) return run_hook(c, db_path, io);
        else if constexpr (std::is_same_v<T, cmd::Reconcile>) return run_reconcile(db_path, json);
        else if constexpr (std::is_same_v<T, cmd::Playbooks>) return run_playbooks(c, db_path, json);
        else if constexpr (std::is_same_v<T, cmd::Review>) return run_review(c, db_path, json);
        else if constexpr (std::is_same_v<T, cmd::ReadRaw>) return run_read_raw(c, db_path);
        else if constexpr (std::is_same_v<T, cmd::DiscoverRoles>) return run_ai_command(cli.command, db_path, json, io);
        else if constexpr (std::is_same_v<T, cmd::LiveHook>) {
          run_live_hook(db_path, c.event, c.provider, io);
          return std::string();
        } else return run_providers(json);
      },
      cli.command);
}

}  // namespace quillmere_ctl
