/*
 * Loads the memory state of one scope, either all sessions or those of one task, and works out
 * what is left to do. WorkspaceRows::read makes the store reads, Workspace::build compares the
 * rows without the store, and view turns the result into an Overview. Sessions, index and pointers
 * are joined by token, and whether something is current is judged by comparing revision strings.
 * Sessions and tokens are parallel vectors, so any reordering must move both.
 */
#include "core_miner/memories/workspace.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "core_miner/provider/decode.hpp"
#include "core_model/fields_json.hpp"
#include "core_model/json.hpp"
#include "core_model/redact.hpp"
#include "core_model/signals.hpp"
#include "core_model/unicode.hpp"
#include "core_store/analytics/helpers.hpp"
#include "core_store/memories/rollouts.hpp"
#include "core_store/tasks/evidence.hpp"

namespace core_miner::memories {

namespace ct = core_model::types;
using core_store::Store;
using core_store::StoreError;

namespace {

constexpr std::size_t kTitleChars = 70;

// Steps by decoded characters and adds up their byte lengths, so a cut does not fall inside a
// multi-byte character. For "éab" and n = 2, `at` goes to 2 and then 3, which gives "éa". A
// shorter text comes back whole.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t k = 0; k < n && at < s.size(); ++k) at += core_model::unicode::decode(s, at).len;
  return std::string(s.substr(0, at));
}

MineResult<Index> read_index(Store& store, const std::string& key) {
  auto stored = store.get_meta(key);
  if (!stored) return std::unexpected(MineError(std::move(stored.error())));
  // A scope without a stored index starts from an empty one; this is not an error.
  if (!*stored) return Index{};
  return parse_index(**stored);
}

// The meta key of the scope's index.
std::string index_key(std::string_view task_id) {
  // A token starts with "t", so the key of a task can never be equal to the key for all sessions.
  return std::string(kIndexKeyPrefix) + (task_id.empty() ? std::string("all") : token(task_id));
}

}  // namespace

MineResult<Index> parse_index(std::string_view text) {
  auto index = provider::decode_answer<Index>(text);
  if (!index) return std::unexpected(MineError(std::move(index.error())));
  // Old revisions are brought to the present form on reading, so later comparisons deal with one
  // form only. Nothing is written back here.
  for (auto& [t, rev] : index->revisions) rev = migrate_revision(rev);
  return std::move(*index);
}

std::string token(std::string_view text) {
  std::string t = "t";  // appended: g++ 12 warns wrongly on "t" + std::string in release builds
  // The temporary hash string lives until the end of the statement, so the view into it is still
  // valid while it is appended.
  t += std::string_view(ct::sha256_hex(text)).substr(0, 20);
  return t;
}

// Changes whenever the session's end, event count or derive version changes, which is how build
// notices that a rollout or index entry is out of date.
std::string revision(const ct::SessionRecord& s) {
  return fmt::format("v2.2-{}-{}-{}", s.ended_at_ms, s.event_count, s.derive_version);
}

// The old form has one more field after its prefix, which is dropped. "v2.1-7-1700-42-3" leaves
// "7-1700-42-3" after the prefix, the first dash is at 1, and the result is "v2.2-1700-42-3". Text
// of another form, or without that dash, comes back unchanged.
std::string migrate_revision(std::string_view stored) {
  constexpr std::string_view kOld = "v2.1-";
  if (!stored.starts_with(kOld)) return std::string(stored);
  const std::string_view rest = stored.substr(kOld.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::string(stored);
  return "v2.2-" + std::string(rest.substr(dash + 1));
}

MineError invalid(std::string_view message) { return MineError(StoreError::invalid(std::string(message))); }

bool is_invalid(const MineError& error) {
  // The kind is tested first, so store() is only dereferenced for a store error.
  return error.kind() == MineError::Kind::Store && error.store()->kind() == StoreError::Kind::Invalid;
}

// Queued turns count like taken ones: a session with turn_count 0 and queued_count 1 passes if the
// other tests hold. The goal text is tested last, after the plain field tests.
bool in_memory_scope(const ct::SessionRecord& s) {
  return !s.is_subagent && s.session_kind == "interactive" && s.turn_count + s.queued_count > 0 && s.event_count > 0 &&
         !s.parent_session_id && !core_model::signals::is_mere_analysis(s.clean_goal);
}

Pointer Pointer::from_session(const ct::SessionRecord& session, std::string summary) {
  Pointer p;
  p.thread_id = token(session.session_id);
  p.session_id = session.session_id;
  p.date = core_store::analytics::format_local_ymd(session.ended_at_ms);
  // Redaction comes before the cut. The other way round, a secret could be cut in half and no
  // longer be recognised, leaving its first part in the title.
  p.title = first_chars(core_model::redact::redact_memory(session.clean_goal), kTitleChars);
  p.summary = std::move(summary);
  return p;
}

std::string index_text(const Index& index) {
  return core_model::json::dump_compact(core_model::fields::record_to_json(index));
}

// The text schedule stores under kAutomaticKey. run_automatic compares two such texts to notice a
// change, so equal schedules must give equal text.
std::string automatic_text(const Automatic& a) {
  return core_model::json::dump_compact(core_model::fields::record_to_json(a));
}

// Keys come out in the order they are set. A missing schedule or provider is written as null, so
// each key is there in every case, and each task is a two-element array of id and title.
nlohmann::ordered_json to_json(const Overview& o) {
  using J = nlohmann::ordered_json;
  J tasks = J::array();
  for (const auto& [id, title] : o.tasks) tasks.push_back(J::array({id, title}));
  J sources = J::array();
  for (const auto& p : o.sources) sources.push_back(core_model::fields::record_to_json(p));
  J out = J::object();
  out["automatic"] = o.automatic ? core_model::fields::record_to_json(*o.automatic) : J(nullptr);
  out["task_id"] = o.task_id;
  out["tasks"] = std::move(tasks);
  out["total"] = o.total;
  out["idle"] = o.idle;
  out["pending"] = o.pending;
  out["empty"] = o.empty;
  out["indexed"] = o.indexed;
  out["next_batch"] = o.next_batch;
  out["updated_at_ms"] = o.updated_at_ms;
  out["provider"] = o.provider ? J(std::string(provider::json_name(*o.provider))) : J(nullptr);
  out["stale"] = o.stale;
  out["scope_changed"] = o.scope_changed;
  out["memory_summary"] = o.memory_summary;
  out["sources"] = std::move(sources);
  return out;
}

// Without a stored value there is no schedule. A stored value goes through the optional decoder,
// because schedule writes "null" when switched off.
MineResult<std::optional<Automatic>> automatic(Store& store) {
  auto stored = store.get_meta(kAutomaticKey);
  if (!stored) return std::unexpected(MineError(std::move(stored.error())));
  if (!*stored) return std::optional<Automatic>();
  auto a = provider::decode_optional_answer<Automatic>(**stored);
  if (!a) return std::unexpected(MineError(std::move(a.error())));
  return std::move(*a);
}

MineResult<WorkspaceRows> WorkspaceRows::read(Store& store, std::string_view task_id) {
  WorkspaceRows rows;
  // 1-2. The cards, and the scope's sessions when a task is named.
  auto cards = store.list_ai_task_card_records();
  if (!cards) return std::unexpected(MineError(std::move(cards.error())));
  // No set means every session is in scope, while an empty set, from a card without sessions, lets
  // none through.
  std::optional<std::unordered_set<std::string>> scope;
  if (!task_id.empty()) {
    auto card = std::find_if(cards->begin(), cards->end(), [&](const auto& c) { return c.card_id == task_id; });
    // A task id without a card ends the read with an invalid error, which is also how schedule
    // refuses such a task.
    if (card == cards->end()) return std::unexpected(invalid(kTaskChanged));
    scope.emplace(card->session_ids.begin(), card->session_ids.end());
  }
  // 3-4. The sessions in scope, newest end first; the store applies the
  // scope rule's column tests, the analysis marker is tested here.
  auto all = core_store::memories::list_memory_sessions(store);
  if (!all) return std::unexpected(MineError(std::move(all.error())));
  // Filtered in place: the records are large, and most stay.
  std::erase_if(*all, [&](const ct::SessionRecord& s) {
    return !in_memory_scope(s) || (scope && !scope->contains(s.session_id));
  });
  rows.sessions = std::move(*all);
  // Hashed once here, so that tokens[i] belongs to sessions[i] from now on.
  rows.tokens.reserve(rows.sessions.size());
  for (const auto& s : rows.sessions) rows.tokens.push_back(token(s.session_id));

  // 5-6. The stored index.
  rows.key = index_key(task_id);
  auto index = read_index(store, rows.key);
  if (!index) return std::unexpected(std::move(index.error()));
  rows.index = std::move(*index);

  // 7. Every stored rollout at once: a point lookup per session is the slow
  // part of a large store.
  auto stored_rollouts = core_store::memories::all_memory_rollouts(store);
  if (!stored_rollouts) return std::unexpected(MineError(std::move(stored_rollouts.error())));
  rows.rollouts = std::move(*stored_rollouts);

  // 11. The cards and the schedule.
  for (const auto& c : *cards) rows.tasks.emplace_back(c.card_id, c.title);
  auto a = memories::automatic(store);
  if (!a) return std::unexpected(std::move(a.error()));
  rows.automatic = std::move(*a);
  return rows;
}

// A given now_ms replaces the clock, which fixes the line between settled and running sessions.
MineResult<Workspace> Workspace::load(Store& store, std::string_view task_id, std::optional<int64_t> now_ms) {
  auto rows = WorkspaceRows::read(store, task_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return build(std::move(*rows), now_ms);
}

Workspace Workspace::build(WorkspaceRows rows, std::optional<int64_t> now_ms) {
  Workspace ws;
  ws.key = std::move(rows.key);
  ws.sessions = std::move(rows.sessions);
  ws.tokens = std::move(rows.tokens);
  ws.index = std::move(rows.index);
  // Must be read before the loop, because the loop itself adds sources. Tested inside it, the
  // first restored pointer would stop all the others from being restored.
  const bool had_sources = !ws.index.sources.empty();
  const auto& stored_rollouts = rows.rollouts;

  // 8. Each session against its stored rollout and the index.
  ws.cutoff_ms = (now_ms ? *now_ms : ct::now_ms()) - kSettleMs;
  std::vector<std::string>& tokens = ws.tokens;
  std::size_t found_count = 0;
  for (std::size_t i = 0; i < ws.sessions.size(); ++i) {
    const auto& s = ws.sessions[i];
    const std::string& t = tokens[i];
    const auto in_index = ws.index.revisions.find(t);
    const bool found = in_index != ws.index.revisions.end();
    if (found) ++found_count;
    const bool settled = s.ended_at_ms <= ws.cutoff_ms;
    if (settled) ++ws.idle;
    // A session still running and not indexed needs nothing yet. An indexed one goes on, since new
    // activity makes its index entry out of date.
    if (!settled && !found) continue;
    const auto row = stored_rollouts.find(s.session_id);
    const bool stored = row != stored_rollouts.end();
    const std::string stored_rev = stored ? migrate_revision(row->second.first) : std::string();
    const std::string current = revision(s);
    if (found) {
      const std::string& indexed_rev = in_index->second;
      // An index written without pointers gets them back from its rollouts.
      if (!had_sources && stored && stored_rev == indexed_rev && ws.index.memory_summary.find(t) != std::string::npos)
        ws.index.sources.push_back(Pointer::from_session(s, row->second.second.rollout_summary));
      // An index entry holds only if the session is settled and the index, the stored rollout and
      // the session all agree on the revision, with a summary that is not empty.
      if (!settled || indexed_rev != current || !stored || stored_rev != indexed_rev ||
          row->second.second.rollout_summary.empty())
        ws.changed.insert(t);
    }
    // Only rollouts made from the session's present revision are kept, so unprocessed offers a
    // session with an outdated one again. Empty summaries are kept too and mark the session as
    // done.
    if (stored && settled && stored_rev == current) ws.rollouts.insert_or_assign(t, row->second.second);
  }

  // 9. An index that no longer matches the scope is set aside.
  bool reset = found_count != ws.index.revisions.size();
  for (const auto& p : ws.index.sources)
    if (p.thread_id != token(p.session_id) || !ws.index.revisions.contains(p.thread_id)) reset = true;
  if (reset) {
    // The rollouts stay. With no revisions left, any rollout that has a summary makes
    // consolidation_due true, so the index can be rebuilt without extracting those again.
    ws.index = Index{};
    ws.changed.clear();
    ws.scope_reset = true;
  }
  // 10. Changed sessions first.
  if (!ws.changed.empty()) {
    std::vector<std::size_t> order(ws.sessions.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts positions, not records, and keeps the former order within both groups. For sessions A,
    // B, C, D with B and D changed, the order becomes 1, 3, 0, 2. This has to finish before the
    // loop below moves the tokens it looks up.
    std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return ws.changed.contains(tokens[i]); });
    std::vector<ct::SessionRecord> sorted;
    std::vector<std::string> sorted_tokens;
    sorted.reserve(order.size());
    sorted_tokens.reserve(order.size());
    for (std::size_t i : order) {
      sorted.push_back(std::move(ws.sessions[i]));
      sorted_tokens.push_back(std::move(tokens[i]));
    }
    ws.sessions = std::move(sorted);
    ws.tokens = std::move(sorted_tokens);
    // Maps each new position to the one the session had when read; it stays empty when nothing was
    // reordered.
    ws.read_order = std::move(order);
  }
  ws.tasks = std::move(rows.tasks);
  ws.automatic = std::move(rows.automatic);
  return ws;
}

// True when a current rollout with a summary is not in the index yet, or belongs to a changed
// session. Empty summaries add nothing to consolidate and are passed over.
bool Workspace::consolidation_due() const {
  for (const auto& [t, r] : rollouts) {
    if (r.rollout_summary.empty()) continue;
    if (!index.revisions.contains(t) || changed.contains(t)) return true;
  }
  return false;
}

// Returns settled sessions without a current rollout, in the workspace's order. The pointers refer
// to `sessions`, so they hold only while that vector is neither changed nor destroyed.
std::vector<const ct::SessionRecord*> Workspace::unprocessed(std::size_t limit) const {
  std::vector<const ct::SessionRecord*> out;
  // Rollouts waiting for consolidation come first, so no new extraction is offered until they are
  // in the index. The limit of 0 needs its own test, because the loop checks the size only after
  // adding.
  if (limit == 0 || consolidation_due()) return out;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto& s = sessions[i];
    if (s.ended_at_ms > cutoff_ms || rollouts.contains(tokens[i])) continue;
    out.push_back(&s);
    if (out.size() >= limit) break;
  }
  return out;
}

// Consumes the workspace: it can be called only on an rvalue, and the larger members are moved
// into the result.
Overview Workspace::view(std::string_view task_id) && {
  Overview o;
  o.next_batch = unprocessed(kExtractionsPerRun).size();
  o.automatic = std::move(automatic);
  o.task_id = std::string(task_id);
  o.tasks = std::move(tasks);
  o.total = sessions.size();
  o.idle = idle;
  o.empty = static_cast<uint64_t>(
      std::count_if(rollouts.begin(), rollouts.end(), [](const auto& r) { return r.second.rollout_summary.empty(); }));
  const uint64_t revisions = index.revisions.size();
  o.indexed = revisions > changed.size() ? revisions - changed.size() : 0;
  const uint64_t taken = o.indexed + o.empty;
  // Settled sessions neither indexed nor empty. With idle 10, 6 revisions, 2 changed and 1 empty,
  // indexed is 4, taken is 5 and pending is 5. The comparisons keep the unsigned subtractions from
  // wrapping below 0.
  o.pending = idle > taken ? idle - taken : 0;
  o.updated_at_ms = index.updated_at_ms;
  o.provider = index.provider;
  o.stale = !changed.empty();
  o.scope_changed = scope_reset;
  o.memory_summary = std::move(index.memory_summary);
  o.sources = std::move(index.sources);
  return o;
}

}  // namespace core_miner::memories
