// One incremental ingest run, from the derive-version check to the report.
#include "core_ingest/engine/run.hpp"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core_ingest/engine/batch_write.hpp"
#include "core_ingest/engine/traces_bridge.hpp"
#include "core_ingest/parsers/opencode.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/store.hpp"
#include "core_store/recall/outcomes.hpp"
#include "engine/changes.hpp"
#include "engine/dispatch.hpp"

namespace core_ingest::engine {
namespace fs = std::filesystem;
using core_model::types::IngestCursor;

namespace {

constexpr std::string_view kDeriveKey = "derive_version";
constexpr int32_t kDerive = parsers::kDeriveVersion;

IngestError store_error(const core_store::StoreError& e) { return IngestError::store(e); }

}  // namespace

double round_elapsed_ms(double ms) { return std::round(ms * 100.0) / 100.0; }

bool parse_derive_version(std::string_view text, int32_t& out) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  std::string_view num = text.front() == '+' ? text.substr(1) : text;
  const auto r = std::from_chars(num.data(), num.data() + num.size(), out);
  return r.ec == std::errc() && r.ptr == num.data() + num.size();
}

core_model::types::Json to_json(const IngestReport& r) {
  core_model::types::Json j = core_model::types::Json::object();
  j["elapsed_ms"] = r.elapsed_ms;
  j["files_discovered"] = r.files_discovered;
  j["files_skipped_unchanged"] = r.files_skipped_unchanged;
  j["files_parsed"] = r.files_parsed;
  j["sessions_upserted"] = r.sessions_upserted;
  j["events_inserted"] = r.events_inserted;
  j["high_value_sessions"] = r.high_value_sessions;
  j["candidate_sessions"] = r.candidate_sessions;
  j["noise_sessions"] = r.noise_sessions;
  j["bridge_traces_ingested"] = r.bridge_traces_ingested;
  j["db_size_bytes"] = r.db_size_bytes;
  return j;
}

namespace {

// What the store says before a run: re-derive everything or not, the paths
// of stale sessions, stale bridge sessions, and every cursor.
struct RunState {
  bool rederive = false;
  std::unordered_set<std::string> stale_paths;
  int64_t stale_bridge = 0;
  std::unordered_map<std::string, IngestCursor> cursors;
};

std::expected<RunState, IngestError> load_run_state(core_store::Store& store) {
  RunState st;
  QM_ASSIGN_OR_RETURN_MAP(const auto stored_version, store.get_meta(kDeriveKey), store_error);
  int32_t version = 0;
  st.rederive = !stored_version || !parse_derive_version(*stored_version, version) || version < kDerive;
  QM_ASSIGN_OR_RETURN_MAP(st.stale_paths, store.list_stale_session_paths(kDerive), store_error);
  QM_ASSIGN_OR_RETURN_MAP(st.stale_bridge, store.count_stale_bridge_sessions(kDerive), store_error);
  QM_ASSIGN_OR_RETURN_MAP(st.cursors, store.load_all_cursors(), store_error);
  return st;
}

// Cursor transcripts we read ourselves, changed or not, are the bridge's to skip.
std::unordered_set<std::string> covered_cursor_transcripts(const std::vector<DiscoveredSource>& sources) {
  std::unordered_set<std::string> covered;
  for (const auto& s : sources) {
    if (s.kind != SourceKind::Cursor) continue;
    const std::string stem = s.path.stem().native();
    if (core_model::unicode::is_valid_utf8(stem)) covered.insert("cursor:" + stem);
  }
  return covered;
}

// OpenCode's history, when its database is a regular file; a failure costs
// only OpenCode (one line).
void add_opencode(const IngestConfig& config, const RunState& st, const core_model::signals::AutoPromptRules& rules,
                  std::vector<parsers::ParsedSessionBatch>& batches, std::unordered_set<std::string>& covered,
                  IngestReport& report) {
  const fs::path opencode_db = config.home / ".local/share/opencode/opencode.db";
  struct stat meta {};
  if (::lstat(opencode_db.c_str(), &meta) != 0 || !S_ISREG(meta.st_mode)) return;
  const bool force = st.rederive || st.stale_paths.contains(parsers::path_text(opencode_db));
  auto oc = parsers::opencode::parse_opencode_db_with_rules(opencode_db, st.cursors, rules, force);
  if (!oc) {
    std::fprintf(stderr, "OpenCode history unavailable: %s\n", oc.error().message().c_str());
    return;
  }
  const uint64_t c = oc->covered.size(), b = oc->batches.size();
  covered.insert(oc->covered.begin(), oc->covered.end());
  for (auto& batch : oc->batches) batches.push_back(std::move(batch));
  report.files_discovered += c;
  report.files_skipped_unchanged += c - b;
  report.files_parsed += b;
}

// The traces bridge into the write. A failure costs only the bridge (one
// line): its cursor stays, so the next run retries.
void add_bridge(const IngestConfig& config, const RunState& st, const core_model::signals::AutoPromptRules& rules,
                const std::unordered_set<std::string>& covered, BatchWrite& write, IngestReport& report) {
  const fs::path traces = config.home / "Library/Application Support/traces/traces.db";
  const bool force = st.stale_bridge > 0 || st.rederive;
  auto br = ingest_traces_db_bridge(config.home, traces, st.cursors, covered, force, rules);
  if (!br) {
    std::fprintf(stderr, "Traces bridge unavailable: %s\n", br.error().message().c_str());
    return;
  }
  if (!*br) return;
  report.bridge_traces_ingested = (*br)->sessions.size();
  write.cursors.push_back(std::move((*br)->cursor));
  for (auto& s : (*br)->sessions) write.sessions.push_back(std::move(s));
  for (auto& e : (*br)->events) write.events.push_back(std::move(e));
  for (auto& s : (*br)->scores) write.scores.push_back(std::move(s));
}

}  // namespace

std::expected<IngestReport, IngestError> run_incremental_ingest(core_store::Store& store,
                                                                const IngestConfig& config) {
  const auto started = std::chrono::steady_clock::now();
  IngestReport report;
  QM_ASSIGN_OR_RETURN(const RunState st, load_run_state(store));

  std::vector<DiscoveredSource> sources = discover_sources(config);
  report.files_discovered = sources.size();
  std::unordered_set<std::string> covered = covered_cursor_transcripts(sources);
  ChangeScan scan = detect_changes(std::move(sources), st.cursors, st.stale_paths, st.rederive);
  report.files_skipped_unchanged = scan.unchanged;
  report.files_parsed = scan.pending.size();

  const auto index = parsers::antigravity::load_antigravity_workspace_index(config.home);
  const auto rules = store.load_auto_prompt_rules();
  std::vector<IngestCursor> quiet;
  std::vector<parsers::ParsedSessionBatch> batches =
      parse_sources_parallel(std::move(scan.pending), ParseContext{&rules, &index}, &quiet);
  add_opencode(config, st, rules, batches, covered, report);

  BatchWrite write = assemble_batch_write(std::move(batches), 1 + quiet.size());
  for (auto& c : quiet) write.cursors.push_back(std::move(c));
  if (config.bridge) add_bridge(config, st, rules, covered, write, report);

  QM_ASSIGN_OR_RETURN(const WriteSummary written, write_batch(store, write));
  report.sessions_upserted = written.sessions_upserted;
  report.events_inserted = written.events_inserted;
  report.high_value_sessions = written.high_value_sessions;
  report.candidate_sessions = written.candidate_sessions;
  report.noise_sessions = written.noise_sessions;

  if (st.rederive && (report.files_discovered > 0 || report.bridge_traces_ingested > 0))
    QM_TRY_MAP(store.set_meta(kDeriveKey, std::to_string(kDerive)), store_error);

  report.db_size_bytes = store.db_size_bytes();
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  report.elapsed_ms = round_elapsed_ms(elapsed.count());
  return report;
}

FollowUpErrors run_follow_ups(core_store::Store& store) {
  FollowUpErrors errors;
  if (auto r = store.reclassify_with_saved_taxonomy(); !r) errors.reclassify = std::move(r.error());
  if (auto r = store.reconcile_recall_outcomes(); !r) errors.reconcile = std::move(r.error());
  return errors;
}

}  // namespace core_ingest::engine
