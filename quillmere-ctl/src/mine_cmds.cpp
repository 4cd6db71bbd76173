/*
 * Runs the two AI commands and turns their reports, or the miners' errors, into text for the
 * terminal. run_ai_command picks the command from the variant; each runner fills a report, either
 * from the open store (offline mining) or through a MineContext that carries the database path,
 * the provider and a progress callback. The report then leaves as indented JSON or as Chinese
 * summary text, and a miner failure passes through mine_error first.
 */
#include "mine_cmds.hpp"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "core_miner/mine/run.hpp"
#include "core_miner/provider/runs.hpp"
#include "core_miner/taxonomy/discover.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/taxonomy.hpp"

namespace quillmere_ctl {

namespace fs = std::filesystem;
namespace miner = core_miner::miner;
namespace provider = core_miner::provider;
namespace unicode = core_model::unicode;

namespace {

// The kind's numeric value indexes kNames, so the table must stay in the enum's order: value 4
// with payload codex gives Timeout("codex"). A value past the table falls back to "Provider"
// instead of reading out of bounds.
std::string provider_error_debug(const provider::ProviderError& e) {
  static constexpr std::array<const char*, 5> kNames{"Unavailable", "Http", "Cli", "BadOutput", "Timeout"};
  const auto k = static_cast<std::size_t>(e.kind());
  return std::string(k < kNames.size() ? kNames[k] : "Provider") + "(" + unicode::debug_quoted(e.payload()) + ")";
}

std::string decode_error_debug(const provider::DecodeError& e) {
  if (e.line == 0) return "Error(" + unicode::debug_quoted(e.message) + ")";
  return fmt::format("Error({}, line: {}, column: {})", unicode::debug_quoted(e.message), e.line, e.column);
}

// The JSON dump does not end in a newline, so it is added here.
std::string pretty(const nlohmann::ordered_json& v) { return to_pretty_json(v) + "\n"; }

}  // namespace

// The kind decides which accessor is dereferenced, so each case must read only its own. Renderings
// nest: a store error becomes Store(Sqlite("…")), the inner part coming from CtlError's own
// constructor.
CtlError mine_error(const miner::MineError& e) {
  switch (e.kind()) {
    case miner::MineError::Kind::Store: return CtlError("Store(" + CtlError(*e.store()).debug + ")");
    case miner::MineError::Kind::Provider: return CtlError("Provider(" + provider_error_debug(*e.provider()) + ")");
    case miner::MineError::Kind::Json: return CtlError("Json(" + decode_error_debug(*e.json()) + ")");
  }
  // Reached only by a kind outside the cases above; the message then goes out without a wrapper.
  return CtlError(e.message());
}

// The one stderr line naming the provider that receives session texts,
// written before anything is sent.
std::function<void(const nlohmann::json&)> sending_notice(Io& io) {
  // The callback holds `io` by reference and must not outlive it. Other events are ignored, and a
  // missing field prints as 0 or empty text.
  return [&io](const nlohmann::json& event) {
    if (event.value("event", "") != "sending") return;
    io.write_stderr(fmt::format("将把 {} 条会话的脱敏摘要发送给 {}（{}）\n", event.value("sessions", 0),
                                event.value("label", ""), event.value("provider", "")));
  };
}

CtlResult<std::string> run_mine(const cmd::Mine& c, const fs::path& db_path, bool json, Io& io,
                                const MineLimits& limits) {
  const bool offline = provider::parse_provider_kind(c.provider) == provider::ProviderKind::OfflineHeuristic;
  core_miner::mine::MineReport report;
  {
    // The store opens first, whatever the provider text says.
    auto store = core_store::Store::open(db_path);
    if (!store) return std::unexpected(CtlError(store.error()));
    // Offline mining uses this open handle. For a provider run the block only proves that the
    // store opens; the handle is closed at its end, and the run gets the path instead.
    if (offline) {
      QM_ASSIGN_OR_RETURN(report, core_miner::mine::mine_offline_bootstrap(*store, c.limit));
    }
  }
  if (!offline) {
    miner::MineContext ctx;
    ctx.db_path = db_path;
    ctx.provider_kind = c.provider;
    ctx.deadline = limits.deadline;
    ctx.progress = sending_notice(io);
    auto mined = core_miner::mine::run(ctx, c.limit);
    if (!mined) return std::unexpected(mine_error(mined.error()));
    report = std::move(*mined);
  }
  if (json) return pretty(core_miner::mine::to_json(report));
  return core_miner::mine::summary_line(report);
}

CtlResult<std::string> run_discover_roles(const cmd::DiscoverRoles& c, const fs::path& db_path, bool json, Io& io) {
  miner::MineContext ctx;
  ctx.progress = sending_notice(io);
  ctx.db_path = db_path;
  // Only the comparison is lowercased: "Gemini" becomes "gemini_api", while any other text is
  // passed on exactly as typed.
  ctx.provider_kind = unicode::ascii_lower(c.provider) == "gemini" ? std::string("gemini_api") : c.provider;
  auto found = core_miner::taxonomy::discover_roles(ctx);
  if (!found) return std::unexpected(mine_error(found.error()));
  const auto& r = found->report;
  if (json) return pretty(core_store::home::taxonomy::to_json(r));
  std::string out = fmt::format("AI 个人职业图谱发现完成 ({})：生成 {} 个专属角色，重分类 {} 条会话，杂项兜底率 {:.1f}% -> {:.1f}%\n",
                                found->provider, r.roles_saved, r.sessions_reclassified, r.general_before_pct,
                                r.general_after_pct);
  for (const auto& role : r.roles) {
    std::string keywords;
    // At most six keywords are shown, with the separator before each but the first; a role with
    // eight prints six and five separators.
    for (std::size_t i = 0; i < role.keywords.size() && i < 6; ++i) {
      if (i) keywords += "、";
      keywords += role.keywords[i];
    }
    out += fmt::format("  - [{}] {} ({}) | 目录数={} | 关键词={}\n", role.role_id, role.role_title, role.plot_label,
                       role.folder_keys.size(), keywords);
  }
  return out;
}

CtlResult<std::string> run_ai_command(const Command& command, const fs::path& db_path, bool json, Io& io) {
  // Ctrl-C, a hang-up or SIGTERM ends the agent runs in flight with the
  // process; its abandoned call is then no error to report.
  provider::end_runs_on_signals();
  // The refusal is the starting value and stands unless one of the two get_if tests matches. A
  // variant holds one alternative, so at most one command runs.
  CtlResult<std::string> result = std::unexpected(CtlError::message("不是 AI 命令"));
  if (const auto* mine = std::get_if<cmd::Mine>(&command)) result = run_mine(*mine, db_path, json, io);
  if (const auto* roles = std::get_if<cmd::DiscoverRoles>(&command)) result = run_discover_roles(*roles, db_path, json, io);
  // Must stay between the run and the return, so that a call cut short by a signal is not handed
  // back as a failure.
  provider::await_end_if_ending();
  return result;
}

}  // namespace quillmere_ctl
