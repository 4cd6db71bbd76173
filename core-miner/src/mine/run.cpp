/*
 * Sends a window of unmined high-value sessions to a provider and applies the decisions that come
 * back to the store. run packs each session into text, joins those texts with the existing cards
 * in one prompt, checks which sessions the answer cites, and passes it to apply_and_mark, which
 * writes decisions and session marks together. The offline kind and an empty window return a
 * report before any provider is contacted. Cancellation and the deadline are tested between the
 * slow steps, the last time just before the write, so a run given up before that point has marked
 * nothing.
 */
#include "core_miner/mine/run.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core_miner/mine/apply.hpp"
#include "core_miner/mine/pack.hpp"
#include "core_miner/miner/steps.hpp"
#include "core_model/fields_json.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/mining.hpp"

namespace core_miner::mine {

namespace ct = core_model::types;
namespace sql = core_store::db::sqlite;
using core_store::Store;
using core_store::StoreError;
using miner::MineError;
using miner::MineResult;
using provider::ProviderKind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLabel = "经验挖掘";

MineReport empty_report(ProviderKind kind) {
  MineReport r;
  r.provider_used = kind;
  return r;
}

// Every source session of every decision must be one of the window's.
MineResult<void> check_sources(const std::vector<MineDecision>& decisions,
                               const std::unordered_set<std::string>& window) {
  // One unknown id rejects the whole batch, before anything is written. A decision that cites no
  // session passes, as its inner loop never runs. The message counts from 1, so a bad id in
  // decisions[0] is reported as decision 1.
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    for (const auto& id : decisions[i].source_session_ids) {
      if (!window.contains(id))
        return std::unexpected(MineError(
            provider::DecodeError{fmt::format("第 {} 条决定引用的会话 `{}` 不在本次挖掘的窗口里", i + 1, id)}));
    }
  }
  return {};
}

// The decisions and the marks of the window's sessions, in one write
// transaction. Sessions another run marked since this one listed them stay
// as that run left them, and decisions citing them are skipped.
MineResult<ApplyCounts> apply_and_mark(Store& store, const std::vector<ct::SessionRecord>& window,
                                       const std::vector<MineDecision>& decisions) {
  auto& conn = store.connection();
  // IMMEDIATE takes the write lock at the start, so no other run can mark a session between the
  // unmined_among read and the marks below.
  auto tx = sql::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(MineError(StoreError(tx.error())));

  std::vector<std::string> ids;
  for (const auto& s : window) ids.push_back(s.session_id);
  QM_ASSIGN_OR_RETURN(const auto unmined, core_store::db::unmined_among(conn, ids));

  // With the whole window taken, nothing of this answer is this run's to
  // apply, not even decisions that cite no session.
  std::vector<MineDecision> ours;
  uint64_t taken = 0;
  for (const auto& d : decisions) {
    // all_of is true for an empty list, so a decision without sources depends on the first test
    // alone. With window {a, b} and b taken, a decision citing a and b is skipped, while one
    // citing a, or none, is applied.
    const bool all_ours = !unmined.empty() && std::all_of(d.source_session_ids.begin(), d.source_session_ids.end(),
                                                          [&](const std::string& id) { return unmined.contains(id); });
    if (all_ours) {
      ours.push_back(d);
    } else {
      ++taken;
    }
  }
  QM_ASSIGN_OR_RETURN(ApplyCounts counts, apply_decisions(store, ours));
  // Added to the skips that apply_decisions counted itself, so the report covers both causes.
  counts.skipped += taken;

  const ct::SessionDigest no_digest{};
  std::vector<core_store::db::MinedMark> marks;
  for (const auto& s : window) {
    // A session that is still unmined is marked whether or not a decision cites it: having been in
    // the window is enough.
    if (!unmined.contains(s.session_id)) continue;
    marks.push_back({s.session_id, s.outcome,
                     s.cluster_id ? std::optional<std::string_view>(*s.cluster_id) : std::nullopt,
                     s.digest ? &*s.digest : &no_digest});
  }
  QM_TRY(core_store::db::mark_sessions_mined_tx(conn, marks, ct::now_ms()));
  auto committed = tx->commit();
  if (!committed) return std::unexpected(MineError(StoreError(committed.error())));
  return counts;
}

}  // namespace

nlohmann::ordered_json to_json(const MineReport& r) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["provider_used"] = provider::json_name(r.provider_used);
  j["elapsed_ms"] = ct::json_number(r.elapsed_ms);
  j["sessions_inspected"] = r.sessions_inspected;
  j["stripped_chars"] = r.stripped_chars;
  j["kept"] = r.kept;
  j["merged"] = r.merged;
  j["replaced"] = r.replaced;
  j["skipped"] = r.skipped;
  nlohmann::ordered_json decisions = nlohmann::ordered_json::array();
  for (const auto& d : r.decisions) decisions.push_back(core_model::fields::record_to_json(d));
  j["decisions"] = std::move(decisions);
  return j;
}

std::string summary_line(const MineReport& r) {
  return fmt::format("Mine 完成 ({}) in {:.1f} ms | 检视 {} 条高价值会话 (降噪后 {} 字) | KEEP={} MERGE={} REPLACE={} "
                     "SKIP={}\n",
                     provider::variant_name(r.provider_used), r.elapsed_ms, r.sessions_inspected, r.stripped_chars,
                     r.kept, r.merged, r.replaced, r.skipped);
}

// Only lists and counts: every session found is reported as skipped and none is marked here, so a
// later provider run can still pick them up. A limit of 0 is raised to 1.
core_store::StoreResult<MineReport> mine_offline_bootstrap(Store& store, uint64_t limit) {
  const auto start = Clock::now();
  QM_ASSIGN_OR_RETURN(const auto sessions,
                      store.list_unmined_high_value_sessions(std::clamp<uint64_t>(limit, 1, kMaxOfflineWindow)));
  MineReport r = empty_report(ProviderKind::OfflineHeuristic);
  r.elapsed_ms = miner::elapsed_ms(start);
  r.sessions_inspected = sessions.size();
  r.skipped = sessions.size();
  return r;
}

MineResult<MineReport> run(const miner::MineContext& ctx, uint64_t limit) {
  const auto start = Clock::now();
  const std::optional<ProviderKind> kind = miner::requested_kind(ctx);
  QM_ASSIGN_OR_RETURN(Store store, miner::open_store(ctx));
  // An empty kind compares unequal to OfflineHeuristic, so an unset or unparsed kind goes on to
  // the provider path.
  if (kind == ProviderKind::OfflineHeuristic) {
    QM_ASSIGN_OR_RETURN(MineReport r, mine_offline_bootstrap(store, limit));
    return r;
  }

  QM_ASSIGN_OR_RETURN(const auto window,
                      store.list_unmined_high_value_sessions(std::clamp<uint64_t>(limit, 1, kMaxWindow)));
  // Nothing to mine means no prompt and no call; without a requested kind the report names
  // OfflineHeuristic. elapsed_ms is left unset here.
  if (window.empty()) return empty_report(kind.value_or(ProviderKind::OfflineHeuristic));

  std::vector<std::string> packed;
  uint64_t stripped = 0;
  for (const auto& s : window) {
    // Tested for each session, so giving up during a long window costs at most the one being
    // packed.
    QM_TRY(miner::check_live(ctx, kLabel));
    QM_ASSIGN_OR_RETURN(const auto events, store.get_session_events(s.session_id, std::nullopt, kEventsPerSession, 0));
    QM_ASSIGN_OR_RETURN(std::string text, pack_session_for_mining(s, events));
    stripped += core_model::unicode::char_count(text);
    packed.push_back(std::move(text));
  }
  QM_ASSIGN_OR_RETURN(const auto cards, store.list_playbooks({"local"}, std::nullopt, kPromptCardsRead));
  QM_ASSIGN_OR_RETURN(const std::string prompt, build_sliding_window_prompt(packed, cards));

  QM_TRY(miner::check_live(ctx, kLabel));
  // Chosen before the call so that the progress event can name the recipient before the prompt
  // leaves. The call then gets recipient.kind, not kind, and so asks for the provider just
  // announced.
  QM_ASSIGN_OR_RETURN(const provider::ProviderInfo recipient, miner::chosen_provider(kind));
  miner::report(ctx, {{"event", "sending"},
                      {"provider", provider::json_name(recipient.kind)},
                      {"label", recipient.label},
                      {"sessions", window.size()}});
  QM_ASSIGN_OR_RETURN(const auto answer, miner::call_provider(ctx, recipient.kind, prompt, std::nullopt, false, kLabel));
  QM_ASSIGN_OR_RETURN(MinerBatchOutput batch, miner::read_answer<MinerBatchOutput>(answer.text));

  std::unordered_set<std::string> ids;
  for (const auto& s : window) ids.insert(s.session_id);
  QM_TRY(check_sources(batch.decisions, ids));
  // Last point at which giving up is honoured; from here on the write runs to its end.
  QM_TRY(miner::check_live(ctx, kLabel));
  QM_ASSIGN_OR_RETURN(const ApplyCounts counts, apply_and_mark(store, window, batch.decisions));

  MineReport r;
  // The kind comes from the answer itself, not from the request.
  r.provider_used = answer.kind;
  r.elapsed_ms = miner::elapsed_ms(start);
  r.sessions_inspected = window.size();
  r.stripped_chars = stripped;
  r.kept = counts.kept;
  r.merged = counts.merged;
  r.replaced = counts.replaced;
  r.skipped = counts.skipped;
  // Moved only now, since apply_and_mark reads the decisions. The report lists the whole batch,
  // including decisions that were skipped.
  r.decisions = std::move(batch.decisions);
  return r;
}

}  // namespace core_miner::mine
