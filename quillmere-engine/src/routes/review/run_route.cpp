/*
 * Carries one review run from request to answer. The coroutine only chains the steps and turns a
 * failure into an error response, while store and model work runs in jobs that each open their own
 * store. Gathering holds no lock and keeps its verdicts in memory; a later job writes them under
 * the work lock. RunSetup is filled step by step and copied into the jobs, so a value must be set
 * before the job that needs it is built.
 */
#include "routes/review/run_route.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

#include "core_miner/fieldguide_seed/catalog.hpp"
#include "core_miner/fieldguide_seed/roll.hpp"
#include "core_miner/fieldguide_seed/run.hpp"
#include "core_miner/review_engine/biome.hpp"
#include "core_miner/review_engine/candidates.hpp"
#include "core_miner/review_engine/transcript.hpp"
#include "core_miner/review_engine/whip.hpp"
#include "core_model/redact.hpp"
#include "core_model/types.hpp"
#include "core_store/analytics/helpers.hpp"
#include "core_store/db/store.hpp"
#include "jobs/runner.hpp"
#include "routes/review/docs.hpp"
#include "routes/review/run.hpp"
#include "routes/review/schedule.hpp"

namespace quillmere_engine::routes::review {

namespace fg = core_store::fieldguide;
namespace seed = core_miner::fieldguide_seed;
namespace re = core_miner::review_engine;
using core_miner::provider::ProviderKind;
using core_store::Store;

namespace {

constexpr std::string_view LAST_RUN_META = "fieldguide_last_review_run_at_ms";
constexpr std::string_view OFFLINE_REFUSED = "离线模式不生成复盘，请先选择已登录的模型。";
constexpr std::string_view EVIDENCE_UNSAVABLE = "无法保存复盘证据";
constexpr uint64_t CUE_LIMIT = 20;
constexpr uint64_t CANDIDATE_LIMIT = 8;
constexpr uint64_t ENCOUNTER_LIMIT = 40;
constexpr std::size_t PROVIDER_ERROR_CHARS = 64;
// Every candidate's call is bounded on its own; this only keeps a stuck
// gathering from holding the pool for ever.
constexpr auto LOOP_BOUND = seed::kReviewCallLimit * CANDIDATE_LIMIT + std::chrono::seconds(60);

StepError store_failure(const core_store::StoreError& e) { return StepError{RouteError(e)}; }

// The last-run meta read back; none when absent or unreadable.
std::optional<int64_t> stored_last_run(Store& store) {
  auto text = store.get_meta(LAST_RUN_META);
  // A failed read counts as no last run here, because the value is only shown; idle_days treats
  // the same failure as an error.
  if (!text) return std::nullopt;
  return parse_ms_meta(*text);
}

http::Json last_run_json(std::optional<int64_t> ms) { return ms ? http::Json(*ms) : http::Json(nullptr); }

// The keys every answer shares.
http::Json base_answer(const RunSetup& s) {
  http::Json a = http::Json::object();
  // Made as the answer is built and passed to no store call, so it does not lead back to saved
  // cases.
  a["run_id"] = core_model::types::new_id();
  // Both keys carry the same window, after the idle gate has had its say.
  a["days"] = s.days;
  a["window_days"] = s.days;
  a["pruned_legacy_count"] = s.pruned;
  a["time_id"] = s.time_id;
  a["weather_id"] = s.weather_id;
  return a;
}

// Step 6: the answer without an AI provider. Nothing is written.
StepResult<http::Json> answer_without_provider(const std::string& db_path, const RunSetup& s) {
  auto opened = Store::open(db_path);
  if (!opened) return std::unexpected(store_failure(opened.error()));
  Store& store = *opened;
  http::Json a = base_answer(s);
  // These counts are fixed at zero because no candidate is gathered on this path.
  a["created_count"] = 0;
  a["skipped_low_value_count"] = 0;
  a["evaluated_matters"] = 0;
  a["sessions_read"] = 0;
  a["transcript_chars"] = 0;
  a["consumed_whip_cues"] = 0;
  a["needs_ai_provider"] = true;
  a["notice"] = NEEDS_PROVIDER_NOTICE;
  // Past the open, read failures are softened: an unreadable pity count shows as 0 and a failed
  // listing as an empty array.
  a["pity"] = store.get_pity_count().value_or(0);
  a["last_run_at_ms"] = last_run_json(stored_last_run(store));
  auto listed = store.list_daily_review_encounters(ENCOUNTER_LIMIT);
  a["encounters"] = listed ? review_case_values(*listed) : http::Json::array();
  return a;
}

// The message of a call that gave no usable answer.
std::string failure_message(const core_miner::miner::MineError& e) {
  using Kind = core_miner::miner::MineError::Kind;
  if (e.kind() == Kind::Json) return "大模型返回格式无效，未写入复盘卡片";
  if (const auto* p = e.provider(); p && p->kind() == core_miner::provider::ProviderError::Kind::Timeout)
    return "大模型响应超时";
  // The provider's own message is preferred when the error wraps one.
  const std::string text = e.provider() ? e.provider()->message() : e.message();
  // Redaction comes before the cut: cutting first could split a secret so that it is no longer
  // recognised.
  return "大模型调用失败：" +
         re::clamp_chars_clean(core_model::redact::redact_text(text).redacted, PROVIDER_ERROR_CHARS);
}

// The accepted review as the store's record; none when its slots or preview
// cannot be written as JSON.
std::optional<fg::ReviewCaseUpsert> accepted_record(const re::ReviewCandidate& cand,
                                                    const seed::SpeciesEncounter& roll, const seed::OneShotReview& r,
                                                    const std::string& trigger) {
  // Three sources meet here: keys, matter and severity come from the candidate, texts and facts
  // from the review, and species, size and flags from the roll.
  fg::ReviewCaseUpsert u;
  u.fragment_key = cand.fragment_key;
  u.input_hash = cand.input_hash;
  u.policy_ver = std::string(REVIEW_POLICY);
  u.status = "done";
  u.reason = trigger;
  u.session_id = cand.matter.session_id;
  u.session_ref = cand.matter.session_ref;
  u.agent = cand.matter.agent;
  u.biome = cand.matter.biome;
  u.task_title = r.case_.task_title;
  u.did_well = r.case_.did_well;
  u.did_wrong = r.case_.did_wrong;
  u.rule_summary = r.case_.rule_summary;
  u.target_skill = r.case_.target_skill;
  u.skill_diff = r.case_.skill_diff;
  u.severity = cand.severity;
  u.from_whip = cand.from_whip;
  u.evidence_kind = "behavior_zivid";
  u.evidence_label = "复盘依据";
  // The newline goes before every line but the first, so three pieces of evidence give two
  // newlines and none gives an empty text.
  for (std::size_t i = 0; i < r.facts.evidence.size(); ++i) {
    if (i > 0) u.evidence_text += '\n';
    u.evidence_text += r.facts.evidence[i].display_line();
  }
  // dump() throws on text that is not valid UTF-8; the catch turns that into none. The four names
  // must match those slots_json asks for, or the stored slots would read back empty.
  try {
    nlohmann::ordered_json slots = nlohmann::ordered_json::object();
    slots["when"] = r.case_.slots.when;
    slots["do"] = r.case_.slots.do_;
    slots["avoid"] = r.case_.slots.avoid;
    slots["except"] = r.case_.slots.except;
    u.slots_json = slots.dump();
    u.prompt_preview_json = r.preview.to_json_text();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  u.facts = r.facts;
  u.species_key = roll.species_key;
  u.time_id = roll.time_id;
  u.weather_id = roll.weather_id;
  u.size_val = roll.size_val;
  u.is_new_species = roll.is_new_species;
  u.is_size_record = roll.is_size_record;
  u.species_bio = r.specimen_flavor.species_bio;
  u.encounter_caption = r.specimen_flavor.encounter_caption;
  return u;
}

}  // namespace

// Reads what it needs from the store, then reviews the candidates one at a time. A failed model
// call is counted and does not fail the step; a store failure or an unwritable record does, and
// drops what was accepted so far.
StepResult<Reviewed> gather_and_review(const jobs::MineContext& ctx, const RunSetup& s, const Reviewer& review_one) {
  std::vector<re::ReviewCandidate> candidates;
  seed::CollectedMap collected;
  uint32_t pity = 0;
  {
    // The inner scope closes the store before the model calls begin, so none is held open while
    // they run.
    auto opened = Store::open(ctx.db_path.string());
    if (!opened) return std::unexpected(store_failure(opened.error()));
    Store& store = *opened;
    auto cues = store.list_unconsumed_whip_cues(CUE_LIMIT);
    if (!cues) return std::unexpected(store_failure(cues.error()));
    auto aggregates = store.list_atlas_aggregates();
    if (!aggregates) return std::unexpected(store_failure(aggregates.error()));
    // The count is capped before it is narrowed: 4,294,967,296 would otherwise wrap to 0 and look
    // like a species never collected.
    for (const auto& a : *aggregates)
      collected[a.species_key] = seed::CollectedSpecies{
          static_cast<uint32_t>(std::min<uint64_t>(a.count, UINT32_MAX)), a.best_size};
    // Clamped while still signed, so a stored -1 becomes 0 and not a huge unsigned number; 9
    // becomes 3, and a failed read counts as 0.
    pity = static_cast<uint32_t>(std::clamp<int64_t>(store.get_pity_count().value_or(0), 0, 3));
    auto found = re::collect_review_candidates(store, *cues, s.days, CANDIDATE_LIMIT);
    if (!found) return std::unexpected(store_failure(found.error()));
    candidates = std::move(*found);
  }

  // A copy, so the resolved provider can be set without changing the runner's context.
  jobs::MineContext call = ctx;
  call.provider_kind = std::string(core_miner::provider::json_name(s.kind));
  Reviewed out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Only accepted reviews fill the quota. With max_cases 3, skipped or rejected candidates do
    // not use a place, so all eight may be tried.
    if (out.accepted.size() >= s.max_cases) break;
    // The caller is gone: its answer would be dropped anyway.
    if (ctx.cancel && ctx.cancel->load()) break;
    const re::ReviewCandidate& cand = candidates[i];
    ++out.evaluated;
    // A matter that reports no sessions still counts as one read.
    out.sessions_read += std::max<std::size_t>(1, cand.matter.session_count);
    out.transcript_chars += cand.matter.transcript_chars;
    // The seed depends on the candidate, time, weather and position alone, so the same inputs
    // repeat the same seed.
    const uint64_t roll_seed = seed::encounter_seed(cand.fragment_key, cand.input_hash, s.time_id, s.weather_id, i);
    // Rolled before the review, since the reviewer is given the species and size. `collected` and
    // `pity` stay as read at the start: two candidates of one run are rolled against the same
    // collection, even if the first was accepted.
    const auto roll = seed::roll_species_encounter(cand.matter.biome, cand.severity, s.time_id, s.weather_id,
                                                   collected, pity, roll_seed);
    auto verdict = review_one(call, cand.matter, roll.species, roll.size_val);
    if (!verdict) {
      const std::string message = failure_message(verdict.error());
      const std::string line = "review provider error: " + message + "\n";
      std::fputs(line.c_str(), stderr);
      ++out.provider_errors;
      // The two errors need not be adjacent: error, skip, error stops the loop. Once a review is
      // accepted, later errors no longer end it.
      if (out.provider_errors >= 2 && out.accepted.empty()) break;
      continue;
    }
    // A rejection keeps only its message. Its cue ids are not carried along, so saving leaves
    // those cues unconsumed; a skip does carry them.
    if (const auto* rejected = std::get_if<seed::Rejected>(&*verdict)) {
      const std::string line = "review evidence rejected: " + rejected->message + "\n";
      std::fputs(line.c_str(), stderr);
      out.rejections.push_back(rejected->message);
    } else if (const auto* skipped = std::get_if<seed::Skipped>(&*verdict)) {
      out.skips.push_back(SkipRecord{cand.fragment_key, cand.input_hash, skipped->reason, cand.whip_cue_ids});
    } else {
      const auto& review = std::get<seed::Accepted>(*verdict).review;
      auto record = accepted_record(cand, roll, review, s.trigger);
      // One record that cannot be written fails the whole step instead of being left out silently.
      if (!record) return std::unexpected(StepError{RouteError::internal(EVIDENCE_UNSAVABLE)});
      out.accepted.push_back(AcceptedReview{std::move(*record), cand.whip_cue_ids});
    }
  }
  return out;
}

// Writes the verdicts, then reads back what the answer shows. A failed write of a case, skip or
// cue returns before the last-run time is set, so such a run does not push back the next idle one.
StepResult<http::Json> save_and_answer(const std::string& db_path, const RunSetup& s, const Reviewed& r) {
  auto opened = Store::open(db_path);
  if (!opened) return std::unexpected(store_failure(opened.error()));
  Store& store = *opened;
  std::size_t created = 0, consumed = 0;
  for (const auto& a : r.accepted) {
    auto saved = store.upsert_review_job_and_case_with_encounter(a.upsert);
    if (!saved) return std::unexpected(store_failure(saved.error()));
    // Counts what the store reports as created, so `created_count` can be lower than the number of
    // accepted reviews.
    if (saved->created) ++created;
    for (const auto& cue : a.cue_ids) {
      // The case must be saved first, because its cues are marked with the job id that save
      // returns.
      auto marked = store.mark_whip_cue_consumed(cue, saved->job.job_id);
      if (!marked) return std::unexpected(store_failure(marked.error()));
      if (*marked) ++consumed;
    }
  }
  for (const auto& skip : r.skips) {
    if (auto done = store.record_skipped_review_job(skip.fragment_key, skip.input_hash, REVIEW_POLICY, skip.reason);
        !done)
      return std::unexpected(store_failure(done.error()));
    // Stands in the place of a job id for the cues of a skip; the prefix tells the two kinds of
    // consumer apart.
    const std::string consumer = "skip:" + skip.input_hash;
    for (const auto& cue : skip.cue_ids) {
      auto marked = store.mark_whip_cue_consumed(cue, consumer);
      if (!marked) return std::unexpected(store_failure(marked.error()));
      if (*marked) ++consumed;
    }
  }

  // Taken after the writes, so the idle spacing is measured from the end of the run and not from
  // its request.
  const int64_t finished = core_model::types::now_ms();
  // Decides whether the run moves the last-run time. A clean run counts even with no candidates,
  // and so does one error beside one skip. Two errors with nothing created or skipped do not, so
  // the idle gate does not wait on a run that achieved nothing.
  const bool counted = (r.provider_errors == 0 && r.rejections.empty()) || created > 0 || !r.skips.empty();
  std::optional<int64_t> last_run;
  if (counted) {
    if (auto set = store.set_meta(LAST_RUN_META, std::to_string(finished)); !set)
      return std::unexpected(store_failure(set.error()));
    last_run = finished;
  } else {
    last_run = stored_last_run(store);
  }
  // Listed after the writes so that new cases can appear. Unlike on the path without a provider, a
  // failure here is an error.
  auto listed = store.list_daily_review_encounters(ENCOUNTER_LIMIT);
  if (!listed) return std::unexpected(store_failure(listed.error()));

  http::Json a = base_answer(s);
  a["created_count"] = created;
  a["skipped_low_value_count"] = r.skips.size();
  a["invalid_evidence_count"] = r.rejections.size();
  a["provider_errors"] = r.provider_errors;
  a["policy_ver"] = REVIEW_POLICY;
  a["evaluated_matters"] = r.evaluated;
  a["sessions_read"] = r.sessions_read;
  a["transcript_chars"] = r.transcript_chars;
  a["consumed_whip_cues"] = consumed;
  a["needs_ai_provider"] = false;
  // Filled by position, with several counts side by side, so the order must follow NoticeInput.
  // Only the first rejection is quoted, and an empty text stands in when there is none.
  a["notice"] = run_notice(NoticeInput{s.days, r.evaluated, r.transcript_chars, created, r.skips.size(),
                                       r.rejections.size(), r.rejections.empty() ? "" : r.rejections.front(),
                                       r.provider_errors});
  a["pity"] = store.get_pity_count().value_or(0);
  a["last_run_at_ms"] = last_run_json(last_run);
  a["encounters"] = review_case_values(*listed);
  return a;
}

namespace {

// Step 3 on the pool: the run's days, or the idle gate's refusal.
RouteResult<int64_t> idle_days(const std::string& db_path, int64_t now, int64_t days) {
  auto opened = Store::open(db_path);
  if (!opened) return std::unexpected(RouteError(opened.error()));
  auto schedule = load_review_schedule(*opened);
  if (!schedule) return std::unexpected(RouteError(schedule.error()));
  auto last = opened->get_meta(LAST_RUN_META);
  if (!last) return std::unexpected(RouteError(last.error()));
  // The text goes on as stored, since the gate does its own parsing and does not trim.
  return idle_gate(*schedule, *last, now, days);
}

// Call it only on a result that holds an error; it unwraps the route error from the job's.
template <class T>
RouteError job_error(const jobs::JobResult<T>& r) {
  return r.error().error;
}

}  // namespace

// Below 10,000 the count is written in full, as 9999 字. From there it is in units of ten thousand
// with one decimal: 10,000 gives 1.0 万字 and 12,500, an exact half, gives 1.2 万字.
std::string count_text(std::size_t chars) {
  if (chars < 10'000) return std::to_string(chars) + " 字";
  // printf rounds an exact half to the even digit, as the notice wants.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(chars) / 10'000.0);
  return std::string(buf) + " 万字";
}

// The opening sentence depends on `evaluated` alone; the rejection and error sentences are added
// after it only when their counts are above zero. The first rejection's text is put in unchanged
// and closed with a full stop.
std::string run_notice(const NoticeInput& in) {
  std::string out;
  if (in.evaluated > 0)
    out = "查看了 " + std::to_string(in.evaluated) + " 件事（" + count_text(in.transcript_chars) + "），新增 " +
          std::to_string(in.created) + " 条复盘，跳过 " + std::to_string(in.skipped) + " 条。";
  else
    out = "近 " + std::to_string(in.days) + " 天暂未发现新的可复盘记录。";
  if (in.rejected > 0) out += std::to_string(in.rejected) + " 条未通过证据核对。" + in.first_rejection + "。";
  if (in.provider_errors > 0) out += std::to_string(in.provider_errors) + " 条模型请求失败，未写入，可稍后重试。";
  return out;
}

// A failed step ends the run with its error response, but the effects of earlier steps stay:
// reviews retired in step 5 are not brought back when step 7 fails.
boost::asio::awaitable<http::Response> run_review(const Route&, AppState& state, http::Request& request,
                                                  http::Socket*) {
  // 1 and 2: the body and the run's parameters.
  auto body = read_run_body(request.body);
  if (!body) co_return error_response(body.error());
  const RunParams params = run_params(*body);
  RunSetup s;
  s.now = core_model::types::now_ms();
  s.days = params.days;
  s.max_cases = params.max_cases;
  s.trigger = params.trigger;
  // Without a time in the body the local hour of `now` is the fallback. The weather fallback is
  // seeded with a hash of the local date, so the seed holds for a whole day.
  s.time_id = seed::normalize_time_id(body->time_id ? std::optional<std::string_view>(*body->time_id) : std::nullopt,
                                      re::local_hour_from_ms(s.now));
  s.weather_id = seed::normalize_weather_id(
      body->weather_id ? std::optional<std::string_view>(*body->weather_id) : std::nullopt,
      seed::fnv1a64(core_store::analytics::format_local_ymd(s.now)));
  auto self = state.shared();

  // 3. The idle gate.
  if (params.idle) {
    // The job owns copies of the path and numbers, so it holds no reference to the coroutine's
    // locals.
    auto job = [db = state.db_path, now = s.now, days = s.days] { return idle_days(db, now, days); };
    // Either branch of the try fills this, so the one check below covers a refusal and a thrown
    // error alike.
    std::optional<RouteResult<int64_t>> gated;
    try {
      auto done = co_await run_blocking(state.blocking(), std::move(job));
      gated.emplace(std::move(done));
    } catch (const std::exception& e) {
      gated.emplace(std::unexpected(RouteError::internal(e.what())));
    }
    if (!*gated) co_return error_response(gated->error());
    // The schedule overrides the request: with a stored cadence of 1, an idle run asking for 7
    // days looks back one day.
    s.days = **gated;
  }

  // 4. The provider gate.
  auto gate = co_await jobs::check_gate(state, body->provider);
  if (!gate) co_return error_response(gate.error());
  // Refused only when the body named a provider. Without a name the same gate result goes on to
  // step 6.
  if (body->provider && *gate == ProviderKind::OfflineHeuristic)
    co_return error_response(RouteError::bad_request(OFFLINE_REFUSED));

  // 5. Retire the pending reviews of older policies.
  auto retire = [](const jobs::MineContext& ctx) -> StepResult<int64_t> {
    auto opened = Store::open(ctx.db_path.string());
    if (!opened) return std::unexpected(store_failure(opened.error()));
    auto n = opened->archive_legacy_pending_reviews(REVIEW_POLICY);
    if (!n) return std::unexpected(store_failure(n.error()));
    return *n;
  };
  // Runs before the provider is resolved, so old reviews are retired on both paths. It changes the
  // store and therefore takes the work lock.
  auto retired = co_await jobs::run(self, jobs::JobOptions{.lock = Lock::work, .lock_wait = RUN_LOCK_WAIT},
                                    std::move(retire));
  if (!retired) co_return error_response(job_error(retired));
  s.pruned = *retired;

  // 6. Without an AI provider nothing is reviewed.
  const auto kind = re::resolve_provider(*gate);
  if (!kind) {
    // `s` is copied after `pruned` was set, so this answer reports the retired reviews as well.
    auto job = [db = state.db_path, s] { return answer_without_provider(db, s); };
    std::optional<StepResult<http::Json>> answered;
    try {
      auto done = co_await run_blocking(state.blocking(), std::move(job));
      answered.emplace(std::move(done));
    } catch (const std::exception& e) {
      answered.emplace(std::unexpected(StepError{RouteError::internal(e.what())}));
    }
    if (!*answered) co_return error_response(answered->error().error);
    co_return http::json_response(200, **answered);
  }
  // Must come before the lambda below, which copies `s`; gather_and_review reads the kind from
  // that copy.
  s.kind = *kind;

  // 7 and 8. Gather and review, without a lock; the client leaving stops it.
  auto review = [s](const jobs::MineContext& ctx) { return gather_and_review(ctx, s, &seed::run); };
  // With no lock held, other work can go on during the model calls. LOOP_BOUND limits the whole
  // gathering.
  auto reviewed = co_await jobs::run(
      self, jobs::JobOptions{.lock = Lock::none, .bound = LOOP_BOUND, .client = request.client.get()}, std::move(review));
  if (!reviewed) co_return error_response(job_error(reviewed));

  // 9 to 15. Save and answer under the work lock.
  auto save = [s, r = std::move(*reviewed)](const jobs::MineContext& ctx) {
    return save_and_answer(ctx.db_path.string(), s, r);
  };
  // Unlike the review job, this one is given no client, so the writes are not tied to the caller
  // staying connected.
  auto saved = co_await jobs::run(self, jobs::JobOptions{.lock = Lock::work, .lock_wait = RUN_LOCK_WAIT},
                                  std::move(save));
  if (!saved) co_return error_response(job_error(saved));
  co_return http::json_response(200, *saved);
}

}  // namespace quillmere_engine::routes::review
