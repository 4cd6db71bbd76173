// One incremental ingest run, from the derive-version check to the report.
#include "core_ingest/engine/run.hpp"

#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core_ingest/engine/batch_write.hpp"
#include "core_ingest/engine/traces_bridge.hpp"
#include "core_ingest/parsers/opencode.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/ingest_stream.hpp"
#include "core_store/db/store.hpp"
#include "core_store/recall/outcomes.hpp"
#include "engine/changes.hpp"
#include "engine/dispatch.hpp"

namespace core_ingest::engine {
namespace fs = std::filesystem;
using core_model::types::IngestCursor;

namespace {

// Read by `load_run_state` to decide on a re-derive, and written again at the end of a run that
// did one.
constexpr std::string_view kDeriveKey = "derive_version";
constexpr int32_t kDerive = parsers::kDeriveVersion;

IngestError store_error(const core_store::StoreError& e) { return IngestError::store(e); }

}  // namespace

// Rounds to two decimals by scaling: 12.3456 becomes 1234.56, then 1235, then 12.35.
double round_elapsed_ms(double ms) { return std::round(ms * 100.0) / 100.0; }

// Accepts an optional sign followed by ASCII digits and nothing else: "+7" gives 7 and "-3" gives
// -3, while "", "+", " 7" and "7a" are refused.
bool parse_derive_version(std::string_view text, int32_t& out) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  // Also catches a second sign. Without this check "+-5" would lose its plus below and be read as
  // -5.
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // `std::from_chars` takes a leading minus but not a plus, so the plus is cut off. `text` is not
  // empty here, since `digits` was not.
  std::string_view num = text.front() == '+' ? text.substr(1) : text;
  const auto r = std::from_chars(num.data(), num.data() + num.size(), out);
  // A number too large for `int32_t`, such as 2147483648, sets an error code and is refused rather
  // than wrapped.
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
  // Tested only for being above zero, where it forces the bridge to read again.
  int64_t stale_bridge = 0;
  std::unordered_map<std::string, IngestCursor> cursors;
};

// The first store call that fails ends the load with its error, so a run does not go on with half
// of its state.
std::expected<RunState, IngestError> load_run_state(core_store::Store& store) {
  RunState st;
  QM_ASSIGN_OR_RETURN_MAP(const auto stored_version, store.get_meta(kDeriveKey), store_error);
  int32_t version = 0;
  // A missing, unreadable or older version asks for a re-derive; an equal or newer one does not.
  // If `kDerive` were 5, "4" and "abc" would re-derive, "5" and "6" would not. `version` is
  // compared only after a successful parse.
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
    // A transcript `abc.jsonl` is covered as "cursor:abc". A stem that is not valid UTF-8 is left
    // out of the set.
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
  // `lstat` does not follow links, so a symlinked database is passed over just like a missing one,
  // without a message.
  if (::lstat(opencode_db.c_str(), &meta) != 0 || !S_ISREG(meta.st_mode)) return;
  // A stale session recorded under the database's path forces a full read too, even when the run
  // as a whole is not a re-derive.
  const bool force = st.rederive || st.stale_paths.contains(parsers::path_text(opencode_db));
  auto oc = parsers::opencode::parse_opencode_db_with_rules(opencode_db, st.cursors, rules, force);
  if (!oc) {
    std::fprintf(stderr, "OpenCode history unavailable: %s\n", oc.error().message().c_str());
    return;
  }
  const uint64_t c = oc->covered.size(), b = oc->batches.size();
  // Has to happen before `add_bridge`, which gets this set to know what it should leave out.
  covered.insert(oc->covered.begin(), oc->covered.end());
  for (auto& batch : oc->batches) batches.push_back(std::move(batch));
  report.files_discovered += c;
  // With 10 sessions covered and 3 batches returned, 7 count as unchanged and 3 as parsed. The
  // subtraction is unsigned, so it relies on there being no more batches than covered sessions.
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
  // Success without a value means the bridge has nothing to write; the lists and the report stay
  // as they are.
  if (!*br) return;
  report.bridge_traces_ingested = (*br)->sessions.size();
  // The bridge's cursor joins the same write as the rows it stands for, so the two are handed to
  // the store together.
  write.cursors.push_back(std::move((*br)->cursor));
  for (auto& s : (*br)->sessions) write.sessions.push_back(std::move(s));
  for (auto& e : (*br)->events) write.events.push_back(std::move(e));
  for (auto& s : (*br)->scores) write.scores.push_back(std::move(s));
}

}  // namespace

namespace {

using core_store::db::IngestSessionTexts;

// The streamed write of a run. Batches arrive in input order; a batch that
// is the newest so far of its session has its events written at once (and,
// into a store without sessions, its row too), and everything else of it is
// held for `finish`, which applies the same choice between batches of one
// session as `assemble_batch_write`.
class StreamedWrite {
 public:
  explicit StreamedWrite(core_store::Store& store) : stream_(store) {}

  // Asked by the pipeline's first stage while `add` may be running on another thread, hence the
  // atomic. Relaxed order is enough: the answer only stops new work, and no other data is read on
  // the strength of it.
  bool ok() const { return !failed_flag_.load(std::memory_order_relaxed); }

  void fail(core_store::StoreError e) {
    failed_ = std::move(e);
    failed_flag_.store(true, std::memory_order_relaxed);
  }

  // Returns the events written meanwhile, to be freed off the writer.
  std::vector<core_model::types::EventCore> add(parsers::ParsedSessionBatch b, IngestSessionTexts texts) {
    // Batches already in flight when a write fails are dropped here. The stored error comes out of
    // `finish`.
    if (failed_) return {};
    // `held_.size()` is the index this batch will get from the `push_back` at the end, so the map
    // can point to it in advance.
    auto [it, fresh] = winner_.try_emplace(b.session.session_id, held_.size());
    // On equal times the later batch wins, which makes input order matter. For one session with
    // times 10, 20, 20, 15, the first three win in turn and the fourth does not, leaving the third
    // as the winner.
    const bool wins = fresh || b.cursor.mtime_ns >= held_[it->second].cursor.mtime_ns;
    // Counted before the events are moved into the stream; `finish` needs the number for its
    // total.
    const std::size_t events = b.events.size();
    bool written = false;
    if (wins) {
      it->second = held_.size();
      // A later winner goes through the same call under the same session id, so its events take
      // the place of those from the batch it beat.
      if (auto r = stream_.replace_events(b.session.session_id, std::move(b.events)); !r) {
        fail(r.error());
        return {};
      }
      auto takes = stream_.takes_sessions();
      if (!takes) {
        fail(takes.error());
        return {};
      }
      written = *takes;
    }
    // Of a session the store takes now only what `finish` counts is kept.
    Held h{std::move(b.cursor), b.session.session_id, b.session.triage_bucket, events, nullptr};
    // `b.session` is moved from here on, which is why `h` took its copies of the id and the bucket
    // first.
    if (written) {
      if (auto r = stream_.put_session(std::move(b.session), std::move(texts), std::move(b.scores)); !r) {
        fail(r.error());
        return {};
      }
    } else {
      // A losing batch lands here as well; `finish` discards its row once the winner is known.
      h.row = std::make_unique<Row>(Row{std::move(b.session), std::move(texts), std::move(b.scores)});
    }
    // Gives the batch the index stored in `winner_` above. The failure returns skip this and leave
    // that index without an entry, which does no harm because `failed_` stops both `add` and
    // `finish` from looking it up.
    held_.push_back(std::move(h));
    return stream_.take_written();
  }

  // Writes what is held, then `quiet` cursors and the bridge's lists, and commits.
  std::expected<WriteSummary, IngestError> finish(std::vector<IngestCursor> quiet, BatchWrite bridge) {
    // The place where an error from any earlier `add` reaches the caller; nothing more is written
    // after one.
    if (failed_) return std::unexpected(IngestError::store(*failed_));
    BatchWrite w;
    WriteSummary written;  // sessions already in the store
    std::vector<IngestSessionTexts> texts;
    std::vector<IngestCursor> dropped;
    uint64_t events = bridge.events.size();
    w.cursors.reserve(held_.size() + quiet.size() + bridge.cursors.size());
    w.sessions.reserve(held_.size() + bridge.sessions.size());
    texts.reserve(held_.size() + bridge.sessions.size());
    for (std::size_t i = 0; i < held_.size(); ++i) {
      Held& h = held_[i];
      // A beaten batch gives up its row and its events, but its cursor is still written, because
      // its source was read. With 40 events in the beaten batch and 55 in the winner, 55 are
      // counted.
      if (winner_[h.session_id] != i) {
        dropped.push_back(std::move(h.cursor));
        continue;
      }
      events += h.events;
      w.cursors.push_back(std::move(h.cursor));
      // The row went to the store during `add`, so it is counted now and kept out of `w.sessions`;
      // otherwise it would be written and counted a second time.
      if (!h.row) {
        count(written, h.bucket);
        continue;
      }
      // `w.sessions` and `texts` grow in step, since `texts[i]` must belong to `w.sessions[i]`.
      w.sessions.push_back(std::move(h.row->session));
      texts.push_back(std::move(h.row->texts));
      for (auto& sc : h.row->scores) w.scores.push_back(std::move(sc));
      h.row.reset();
    }
    held_.clear();
    // The cursors of beaten batches follow those of the winners, then come the quiet ones and the
    // bridge's.
    for (auto& c : dropped) w.cursors.push_back(std::move(c));
    for (auto& c : quiet) w.cursors.push_back(std::move(c));
    for (auto& c : bridge.cursors) w.cursors.push_back(std::move(c));
    // Held rows arrive with their texts ready; bridge rows do not. With 3 held rows and 2 from the
    // bridge, `texts` grows from 3 to 5 and the loop below fills slots 3 and 4.
    const std::size_t first_bridge = texts.size();
    texts.resize(first_bridge + bridge.sessions.size());
    for (auto& s : bridge.sessions) w.sessions.push_back(std::move(s));
    // The vector has its final size before the loop, and an iteration writes only its own slot, so
    // no lock is needed.
    tbb::parallel_for(std::size_t{first_bridge}, texts.size(),
                      [&](std::size_t i) { texts[i] = core_store::db::ingest_session_texts(w.sessions[i]); });
    for (auto& sc : bridge.scores) w.scores.push_back(std::move(sc));

    // Starts from the rows already in the store and adds those about to be written, so the summary
    // covers both.
    WriteSummary s = written;
    for (const auto& r : w.sessions) count(s, r.triage_bucket);
    s.events_inserted = events;
    // Only the bridge's events are passed, since those of the parsed batches went to the stream in
    // `add`.
    QM_TRY_MAP(stream_.finish(w.cursors, w.sessions, texts, bridge.events, w.scores), store_error);
    return s;
  }

 private:
  // A session's row, texts and scores, until `finish` writes them.
  struct Row {
    core_model::types::SessionRecord session;
    IngestSessionTexts texts;
    std::vector<core_model::types::ScoreRecord> scores;
  };
  // What remains of a batch after `add`. The events are reduced to a count, which keeps this small
  // while a large home streams through.
  struct Held {
    IngestCursor cursor;
    std::string session_id;
    core_model::types::TriageBucket bucket;
    std::size_t events = 0;
    std::unique_ptr<Row> row;  // none: the row is in the store already
  };

  static void count(WriteSummary& s, core_model::types::TriageBucket bucket) {
    using core_model::types::TriageBucket;
    // The total rises for any bucket, so a session outside the three buckets below still counts as
    // upserted.
    ++s.sessions_upserted;
    if (bucket == TriageBucket::high_value) ++s.high_value_sessions;
    if (bucket == TriageBucket::candidate) ++s.candidate_sessions;
    if (bucket == TriageBucket::noise) ++s.noise_sessions;
  }

  core_store::db::IngestStream stream_;
  // Holds indexes rather than pointers, because `held_` may reallocate as it grows.
  std::unordered_map<std::string, std::size_t> winner_;  // session key to its newest held batch
  std::vector<Held> held_;
  // Belongs to the thread that is calling `add` or `finish`. Other threads look at `failed_flag_`
  // instead.
  std::optional<core_store::StoreError> failed_;
  std::atomic<bool> failed_flag_{false};
};

// Parses `sources` on the oneTBB pool and hands each batch, with its texts
// built on the worker, to `out` in input order; a few batches per worker are
// in flight at most, so memory does not grow with the home.
void stream_sources(std::vector<PendingSource>& sources, const ParseContext& ctx, StreamedWrite& out,
                    std::vector<IngestCursor>& quiet) {
  // Carries one source through the stages: the worker fills `outcome` and `texts`, the writer
  // takes them and leaves in `written` the events to be freed.
  struct Item {
    SourceOutcome outcome;
    IngestSessionTexts texts;
    std::vector<core_model::types::EventCore> written;
  };
  std::size_t next = 0;
  // With 8 threads, 32 items at most are between the first and last stage. The lower bound of 1
  // keeps the token count above zero.
  const auto tokens = static_cast<std::size_t>(4 * std::max(1, tbb::this_task_arena::max_concurrency()));
  tbb::parallel_pipeline(
      tokens,
      tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                          [&](tbb::flow_control& fc) -> std::size_t {
                                            // Stops after a failed write too, so the remaining
                                            // sources are not parsed for a run that can no longer
                                            // succeed.
                                            if (next >= sources.size() || !out.ok()) {
                                              fc.stop();
                                              return 0;
                                            }
                                            // A plain counter is enough because this stage is
                                            // serial.
                                            return next++;
                                          }) &
          tbb::make_filter<std::size_t, std::shared_ptr<Item>>(
              tbb::filter_mode::parallel,
              [&](std::size_t i) {
                auto item = std::make_shared<Item>();
                const PendingSource src = std::move(sources[i]);
                item->outcome = parse_source_outcome(ctx, src, true);
                // Has to be built here, before the next stage moves the session away.
                if (item->outcome.batch) item->texts = core_store::db::ingest_session_texts(item->outcome.batch->session);
                return item;
              }) &
          tbb::make_filter<std::shared_ptr<Item>, std::shared_ptr<Item>>(
              tbb::filter_mode::serial_in_order,
              [&](std::shared_ptr<Item> item) {
                // This stage runs one item at a time and in input order. That lets `add` and
                // `quiet` do without locks, and gives `add` the order its tie rule depends on.
                if (item->outcome.batch)
                  item->written = out.add(std::move(*item->outcome.batch), std::move(item->texts));
                if (item->outcome.quiet) quiet.push_back(std::move(*item->outcome.quiet));
                return item;
              }) &
          // What the writer is done with is freed here, beside it.
          tbb::make_filter<std::shared_ptr<Item>, void>(tbb::filter_mode::parallel,
                                                        [](std::shared_ptr<Item> item) { item.reset(); }));
}

}  // namespace

std::expected<IngestReport, IngestError> run_incremental_ingest(core_store::Store& store,
                                                                const IngestConfig& config, WriteMode mode) {
  const auto started = std::chrono::steady_clock::now();
  IngestReport report;
  // The store's cursors and the folder walk need nothing from each other.
  std::vector<DiscoveredSource> sources;
  std::optional<std::thread> walker;
  try {
    // The thread writes `sources` through a reference, so nothing else may touch that vector until
    // the join.
    walker.emplace([&] { sources = discover_sources(config); });
  } catch (const std::system_error&) {
    // `std::thread` throws when the system cannot start one; the walk then runs here, before the
    // store is read.
    sources = discover_sources(config);  // no thread to spare
  }
  // The result is kept unchecked until after the join. Returning on an error before it would
  // destroy a running `std::thread`, which ends the process.
  auto loaded = load_run_state(store);
  if (walker) walker->join();
  QM_ASSIGN_OR_RETURN(const RunState st, std::move(loaded));

  // The count and the covered set are taken before `detect_changes` receives the vector by move.
  report.files_discovered = sources.size();
  std::unordered_set<std::string> covered = covered_cursor_transcripts(sources);
  ChangeScan scan = detect_changes(std::move(sources), st.cursors, st.stale_paths, st.rederive);
  report.files_skipped_unchanged = scan.unchanged;
  report.files_parsed = scan.pending.size();

  // `ParseContext` holds plain pointers to the index and the rules, so both live here until
  // parsing is done.
  const auto index = parsers::antigravity::load_antigravity_workspace_index(config.home);
  const auto rules = store.load_auto_prompt_rules();
  std::vector<IngestCursor> quiet;
  WriteSummary written;
  if (mode == WriteMode::streamed) {
    StreamedWrite out(store);
    // Returns once the pipeline has drained, so the `add` calls for OpenCode below run on this
    // thread alone.
    stream_sources(scan.pending, ParseContext{&rules, &index}, out, quiet);
    std::vector<parsers::ParsedSessionBatch> oc;
    add_opencode(config, st, rules, oc, covered, report);
    for (auto& b : oc) {
      IngestSessionTexts t = core_store::db::ingest_session_texts(b.session);
      out.add(std::move(b), std::move(t));
    }
    BatchWrite bridge;
    if (config.bridge) add_bridge(config, st, rules, covered, bridge, report);
    QM_ASSIGN_OR_RETURN(written, out.finish(std::move(quiet), std::move(bridge)));
  } else {
    std::vector<parsers::ParsedSessionBatch> batches =
        parse_sources_parallel(std::move(scan.pending), ParseContext{&rules, &index}, &quiet);
    add_opencode(config, st, rules, batches, covered, report);
    // The second argument matches the cursors that can still be added below: the quiet ones and a
    // single one from the bridge.
    BatchWrite write = assemble_batch_write(std::move(batches), 1 + quiet.size());
    for (auto& c : quiet) write.cursors.push_back(std::move(c));
    if (config.bridge) add_bridge(config, st, rules, covered, write, report);
    QM_ASSIGN_OR_RETURN(written, write_batch(store, write));
  }
  report.sessions_upserted = written.sessions_upserted;
  report.events_inserted = written.events_inserted;
  report.high_value_sessions = written.high_value_sessions;
  report.candidate_sessions = written.candidate_sessions;
  report.noise_sessions = written.noise_sessions;

  // Reached only when the write succeeded, so a failed run leaves the old version and the next one
  // re-derives again. A run that found nothing leaves it as well, and sessions that turn up later
  // are still re-derived.
  if (st.rederive && (report.files_discovered > 0 || report.bridge_traces_ingested > 0))
    QM_TRY_MAP(store.set_meta(kDeriveKey, std::to_string(kDerive)), store_error);

  // Read after the write, so the size includes what this run added.
  report.db_size_bytes = store.db_size_bytes();
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  report.elapsed_ms = round_elapsed_ms(elapsed.count());
  return report;
}

// The second step runs even when the first fails, and their errors are reported separately.
FollowUpErrors run_follow_ups(core_store::Store& store) {
  FollowUpErrors errors;
  if (auto r = store.reclassify_with_saved_taxonomy(); !r) errors.reclassify = std::move(r.error());
  if (auto r = store.reconcile_recall_outcomes(); !r) errors.reconcile = std::move(r.error());
  return errors;
}

}  // namespace core_ingest::engine
