#include "core_miner/memories/consolidate.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include "core_miner/memories/answer.hpp"
#include "core_miner/memories/prompts.hpp"
#include "core_miner/memories/summary_schema.hpp"
#include "core_miner/miner/steps.hpp"
#include "core_miner/provider/scratch.hpp"
#include "core_miner/review_engine/transcript.hpp"
#include "core_model/redact.hpp"
#include "core_model/unicode.hpp"
#include "core_store/analytics/helpers.hpp"

namespace core_miner::memories {

namespace ct = core_model::types;
using core_store::Store;
using core_store::StoreResult;
using miner::MineContext;
using provider::ProviderKind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kRolloutNames[] = {"rollout_summary", "rollout_slug"};
constexpr std::string_view kSummaryNames[] = {"memory_summary"};

template <class T>
MineResult<T> from_store(StoreResult<T> r) {
  if (!r) return std::unexpected(MineError(std::move(r.error())));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// The store's data version: it moves when another connection commits, and
// never for this connection's own writes.
MineResult<int64_t> data_version(Store& store) {
  auto st = store.connection().cached("PRAGMA data_version");
  if (!st) return std::unexpected(MineError(core_store::StoreError(st.error())));
  auto row = (*st)->step();
  if (!row) return std::unexpected(MineError(core_store::StoreError(row.error())));
  const int64_t version = *row ? (*st)->column_int64(0) : -1;
  (*st)->reset();
  return version;
}

// The workspaces of one run. The scope's rows are read once; each later
// workspace is built from them again, with the run's own writes applied, as
// long as no other connection has committed since they were read, and from
// a fresh read otherwise. Reading 50,000 sessions is most of a run's own
// time.
class RunRows {
 public:
  RunRows(Store& store, std::string_view task_id) : store_(store), task_id_(task_id) {}

  // The scope's workspace now; `last` when no workspace follows it. The
  // sessions are lent to it, not copied: `give_back` returns them before
  // the next workspace is asked for (else the rows are read again).
  MineResult<Workspace> workspace(bool last = false) {
    auto version = data_version(store_);
    if (!version) return std::unexpected(std::move(version.error()));
    if (!rows_ || lent_ || *version != version_) {
      rows_.reset();
      auto rows = WorkspaceRows::read(store_, task_id_);
      if (!rows) return std::unexpected(std::move(rows.error()));
      rows_ = std::move(*rows);
      version_ = *version;  // noted before the read: a commit during it reads again
      lent_ = false;
    }
    if (last) {
      Workspace ws = Workspace::build(std::move(*rows_));
      rows_.reset();
      return ws;
    }
    WorkspaceRows lent;
    lent.key = rows_->key;
    lent.tasks = rows_->tasks;
    lent.sessions = std::move(rows_->sessions);
    lent.tokens = std::move(rows_->tokens);
    lent.index = rows_->index;
    lent.rollouts = rows_->rollouts;
    lent.automatic = rows_->automatic;
    lent_ = true;
    return Workspace::build(std::move(lent));
  }

  // Takes the sessions back from the workspace last built, in the rows' order.
  void give_back(Workspace& ws) {
    if (!rows_ || !lent_) return;
    if (ws.read_order.empty()) {
      rows_->sessions = std::move(ws.sessions);
      rows_->tokens = std::move(ws.tokens);
    } else {
      rows_->sessions.resize(ws.sessions.size());
      rows_->tokens.resize(ws.tokens.size());
      for (std::size_t i = 0; i < ws.read_order.size(); ++i) {
        rows_->sessions[ws.read_order[i]] = std::move(ws.sessions[i]);
        rows_->tokens[ws.read_order[i]] = std::move(ws.tokens[i]);
      }
    }
    ws.sessions.clear();
    ws.tokens.clear();
    lent_ = false;
  }

  void saved_rollout(const std::string& session_id, std::string revision, core_store::memories::Rollout rollout) {
    if (rows_) rows_->rollouts.insert_or_assign(session_id, std::pair{std::move(revision), std::move(rollout)});
  }
  // The index text just stored, read back as a read would.
  void saved_index(std::string_view text) {
    if (!rows_) return;
    auto index = parse_index(text);
    if (index) rows_->index = std::move(*index);
    else rows_.reset();
  }

 private:
  Store& store_;
  std::string task_id_;
  std::optional<WorkspaceRows> rows_;
  int64_t version_ = 0;
  bool lent_ = false;  // the rows' sessions are out with a workspace
};

// Extraction: one rollout per session that has none, at most four.
MineResult<void> extract(const MineContext& ctx, Store& store, const Workspace& ws, ProviderKind provider,
                         RunRows& rows) {
  for (const ct::SessionRecord* s : ws.unprocessed(kExtractionsPerRun)) {
    auto live = miner::check_live(ctx, kRunLabel);
    if (!live) return live;
    auto events = store.get_session_events(s->session_id, std::nullopt, std::numeric_limits<uint64_t>::max(), 0);
    if (!events) return std::unexpected(MineError(std::move(events.error())));
    const review_engine::TranscriptPair pair{*s, *events};
    const auto items = review_engine::review_transcript(std::span(&pair, 1), kTranscriptChars);
    core_store::memories::Rollout rollout;
    const bool has_user = std::any_of(items.begin(), items.end(), [](const auto& item) {
      return item.role == core_store::fieldguide::ReviewRole::user;
    });
    // A session where the user said nothing has nothing of theirs to keep.
    if (has_user) {
      std::vector<std::string> lines;
      lines.reserve(items.size());
      for (const auto& item : items) lines.push_back(item.display_line());
      auto answer = generate(ctx, provider, extraction_prompt(*s, lines), kRolloutNames);
      if (!answer) return std::unexpected(std::move(answer.error()));
      auto cleaned = clean_rollout(*answer);
      if (!cleaned) return std::unexpected(std::move(cleaned.error()));
      rollout = std::move(*cleaned);
    }
    auto saved = store.save_memory_rollout(s->session_id, revision(*s), rollout);
    if (!saved) return std::unexpected(MineError(std::move(saved.error())));
    rows.saved_rollout(s->session_id, revision(*s), std::move(rollout));
  }
  return {};
}

MineResult<Overview> consolidate_inner(const MineContext& ctx, Store& store, std::string_view task_id,
                                       ProviderKind provider) {
  // 1-2. The scope, with an index written before pointers existed put back.
  RunRows rows(store, task_id);
  auto first = rows.workspace();
  if (!first) return std::unexpected(std::move(first.error()));
  if (!first->index.provider && !first->index.sources.empty() && !first->changed.empty()) {
    const std::string text = index_text(first->index);
    auto repaired = from_store(store.set_meta(first->key, text));
    if (!repaired) return std::unexpected(std::move(repaired.error()));
    rows.saved_index(text);
  }
  // 3. Extraction.
  auto extracted = extract(ctx, store, *first, provider, rows);
  if (!extracted) return std::unexpected(std::move(extracted.error()));
  rows.give_back(*first);

  // 4. What the consolidation adds: changed sessions first, then new ones.
  auto ws = rows.workspace();
  if (!ws) return std::unexpected(std::move(ws.error()));
  std::map<std::string, std::string> new_revisions = ws->index.revisions;
  for (const auto& t : ws->changed) new_revisions.erase(t);
  std::vector<AddedRollout> added;
  for (std::size_t i = 0; i < ws->sessions.size() && added.size() < kMergedPerRun; ++i) {
    const std::string& t = ws->tokens[i];
    if (new_revisions.contains(t)) continue;
    const auto r = ws->rollouts.find(t);
    if (r == ws->rollouts.end() || r->second.rollout_summary.empty()) continue;
    const ct::SessionRecord& s = ws->sessions[i];
    added.push_back({t, core_store::analytics::format_local_ymd(s.ended_at_ms), r->second.rollout_summary,
                     r->second.rollout_slug});
    new_revisions[t] = revision(s);
  }
  if (added.empty()) return std::move(*ws).view(task_id);
  const int64_t noted_updated_at = ws->index.updated_at_ms;

  // 5-7. The merge, read strictly and checked.
  std::set<std::string> valid;
  for (const auto& [t, rev] : new_revisions) valid.insert(t);
  std::vector<std::string> changed(ws->changed.begin(), ws->changed.end());
  std::sort(changed.begin(), changed.end());
  const auto payload = consolidation_payload(ws->index.memory_summary, added, changed, !task_id.empty(), valid);
  auto live = miner::check_live(ctx, kRunLabel);
  if (!live) return std::unexpected(std::move(live.error()));
  auto answer = generate(ctx, provider, consolidation_prompt(payload), kSummaryNames);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto consolidated = provider::decode_answer<Consolidated>(*answer);
  if (!consolidated) return std::unexpected(MineError(std::move(consolidated.error())));
  const std::string summary =
      core_model::redact::redact_memory(core_model::unicode::trim(consolidated->memory_summary));
  auto checked = check_memory_summary(summary, valid);
  if (!checked) return std::unexpected(std::move(checked.error()));

  // 8. Nothing the summary rests on may have moved meanwhile.
  rows.give_back(*ws);
  auto fresh = rows.workspace(/*last=*/true);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  std::vector<std::size_t> counted;
  for (std::size_t i = 0; i < fresh->sessions.size(); ++i) {
    const std::string& t = fresh->tokens[i];
    const auto rev = new_revisions.find(t);
    if (rev == new_revisions.end() || rev->second != revision(fresh->sessions[i])) continue;
    const auto r = fresh->rollouts.find(t);
    if (r == fresh->rollouts.end() || r->second.rollout_summary.empty()) continue;
    counted.push_back(i);
  }
  if (counted.size() != new_revisions.size() || fresh->index.updated_at_ms != noted_updated_at)
    return std::unexpected(invalid(kChangedDuringRun));

  // 9-10. The new index with the pointers the summary cites.
  Index index;
  index.memory_summary = summary;
  index.revisions = std::move(new_revisions);
  index.updated_at_ms = ct::now_ms();
  index.provider = provider;
  for (std::size_t i : counted) {
    if (summary.find(fresh->tokens[i]) == std::string::npos) continue;
    index.sources.push_back(
        Pointer::from_session(fresh->sessions[i], fresh->rollouts.at(fresh->tokens[i]).rollout_summary));
  }
  auto saved = from_store(store.set_meta(fresh->key, index_text(index)));
  if (!saved) return std::unexpected(std::move(saved.error()));

  // 11. The view with the index just saved, which matches the scope.
  fresh->index = std::move(index);
  fresh->changed.clear();
  fresh->scope_reset = false;
  return std::move(*fresh).view(task_id);
}

}  // namespace

StoreResult<std::optional<MemoryLease>> MemoryLease::claim(Store& store) {
  auto expiry = store.claim_memory_run();
  if (!expiry) return std::unexpected(std::move(expiry.error()));
  if (!*expiry) return std::optional<MemoryLease>();
  return std::optional<MemoryLease>(MemoryLease(store, **expiry));
}

StoreResult<void> MemoryLease::release() {
  if (!store_) return {};
  Store* store = std::exchange(store_, nullptr);
  auto done = store->finish_memory_run(expiry_);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

MemoryLease::~MemoryLease() {
  if (!store_) return;
  auto done = release();
  if (!done) std::fprintf(stderr, "memory: %s\n", core_model::redact::redact_memory(done.error().message()).c_str());
}

MineResult<std::string> generate(const MineContext& ctx, ProviderKind provider, std::string_view prompt,
                                 std::span<const std::string_view> names) {
  nlohmann::json properties = nlohmann::json::object();
  for (auto& [name, type] : summary_schema_properties(names)) properties[name] = nlohmann::json(type);
  nlohmann::json schema = nlohmann::json::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["required"] = std::vector<std::string>(names.begin(), names.end());
  schema["properties"] = std::move(properties);

  MineContext step = ctx;
  step.deadline = std::min(ctx.deadline, Clock::now() + kStepLimit);
  auto answer = miner::call_provider(step, provider, prompt, std::move(schema), false, kRunLabel);
  if (!answer) {
    const auto* p = answer.error().provider();
    // The step's own limit is the time-out the user is told about.
    if (p && p->kind() == provider::ProviderError::Kind::Timeout && Clock::now() >= step.deadline)
      return std::unexpected(MineError(provider::ProviderError::timeout(std::string(kRunLabel))));
    return std::unexpected(std::move(answer.error()));
  }
  return std::string(provider::extract_json_object(answer->text));
}

MineResult<Overview> consolidate(const MineContext& ctx, std::string_view task_id, ProviderKind provider) {
  if (provider == ProviderKind::OfflineHeuristic) return std::unexpected(invalid(kOfflineRefused));
  auto store = miner::open_store(ctx);
  if (!store) return std::unexpected(std::move(store.error()));
  auto lease = MemoryLease::claim(*store);
  if (!lease) return std::unexpected(MineError(std::move(lease.error())));
  if (!*lease) return std::unexpected(invalid(kLeaseHeld));
  auto result = consolidate_inner(ctx, *store, task_id, provider);
  auto released = (*lease)->release();
  if (!released) return std::unexpected(MineError(std::move(released.error())));
  return result;
}

}  // namespace core_miner::memories
