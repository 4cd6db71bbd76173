/*
 * Builds the daily review and the atlas as JSON documents from the store, each behind the view
 * cache. `daily` first settles its inputs from the query and the clock, since those values form
 * the cache key, and only then hands over a builder that opens the store; `atlas` takes no input
 * and has a fixed key. A failed read of the main lists or the schedule ends the request, while the
 * smaller figures fall back to zero or nothing.
 */
#include "routes/review/views.hpp"

#include <charconv>
#include <string>
#include <unordered_map>

#include "core_miner/fieldguide_seed/catalog.hpp"
#include "core_miner/review_engine/biome.hpp"
#include "core_model/types.hpp"
#include "core_store/analytics/helpers.hpp"
#include "core_store/db/store.hpp"
#include "routes/review/docs.hpp"
#include "routes/review/run.hpp"
#include "routes/review/schedule.hpp"

namespace quillmere_engine::routes::review {

namespace fg = core_store::fieldguide;
namespace seed = core_miner::fieldguide_seed;

namespace {

constexpr int64_t PITY_MAX = 3;
constexpr uint64_t DAILY_DEFAULT_LIMIT = 40;

std::optional<std::string_view> query_value(const http::Request& request, const char* name) {
  auto it = request.query.find(name);
  if (it == request.query.end()) return std::nullopt;
  return std::string_view(it->second);
}

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

uint64_t daily_limit(std::optional<std::string_view> text) {
  if (!text) return DAILY_DEFAULT_LIMIT;
  std::string_view t = *text;
  // One sign at most is dropped and a digit must follow, so "+7" gives 7 while "++7", "-7" and "
  // 7" give the default.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.front() < '0' || t.front() > '9') return DAILY_DEFAULT_LIMIT;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be used and must fit: "12a" or a number past 64 bits gives 40. A readable
  // number is clamped instead, so "0" gives 1 and "250" gives 100.
  if (ec != std::errc{} || end != t.data() + t.size()) return DAILY_DEFAULT_LIMIT;
  return std::clamp<uint64_t>(n, 1, 100);
}

namespace {

// The daily list's inputs once the query and the clock are read.
struct DailyQuery {
  std::string date;
  uint64_t limit = DAILY_DEFAULT_LIMIT;
  std::string time_id;
  std::string weather_id;
};

RouteResult<Answer> build_daily(core_store::Store& store, const DailyQuery& q) {
  const std::string& date = q.date;
  const uint64_t limit = q.limit;
  const std::string& time_id = q.time_id;
  const std::string& weather_id = q.weather_id;
  auto listed = store.list_daily_review_encounters(limit);
  if (!listed) return std::unexpected(RouteError(listed.error()));
  auto schedule = load_review_schedule(store);
  if (!schedule) return std::unexpected(RouteError(schedule.error()));
  auto aggregates = store.list_atlas_aggregates();
  if (!aggregates) return std::unexpected(RouteError(aggregates.error()));
  // From here on a failed read does not fail the view: the counts become 0 and the last run counts
  // as not stored.
  const int64_t pity = store.get_pity_count().value_or(0);
  const int64_t whip_cues = store.count_unconsumed_whip_cues().value_or(0);
  auto last_meta = store.get_meta("fieldguide_last_review_run_at_ms");
  const std::optional<int64_t> stored_last = last_meta ? parse_ms_meta(*last_meta) : std::nullopt;

  Json last_run = stored_last ? Json(*stored_last) : Json(nullptr);
  // The newest listed case may be later than the stored run time, so the largest value wins: cases
  // created at 100 and 300 with a stored 200 give 300. Without cases the stored time stands alone,
  // or null.
  if (!listed->empty()) {
    int64_t newest = listed->front().case_.created_at;
    for (const auto& d : *listed) newest = std::max(newest, d.case_.created_at);
    if (stored_last) newest = std::max(newest, *stored_last);
    last_run = newest;
  }

  // These tallies cover the listed cases only, so the query's limit affects them. `from_whip`
  // counts pending cases alone, and a decision other than the three below shows up only in
  // `total_count`.
  int64_t pending = 0, kept = 0, skipped = 0, from_whip = 0;
  const fg::ReviewEncounterDetail* first_pending = nullptr;
  for (const auto& d : *listed) {
    const auto& decision = d.case_.user_decision;
    if (decision == "pending") {
      ++pending;
      if (d.case_.from_whip) ++from_whip;
      // Keeps the first pending case in list order for the meal-return block. The pointer leads
      // into `listed`, which must stay unchanged until the document is built.
      if (!first_pending) first_pending = &d;
    } else if (decision == "keep") {
      ++kept;
    } else if (decision == "skip") {
      ++skipped;
    }
  }
  const std::string headline =
      pending > 0 ? "草丛有 " + std::to_string(pending) + " 处新动静" : std::string("山谷今日平稳，暂无待定格草丛");

  Json schedule_value = nullptr;
  // Null tells the client that no schedule is stored, which differs from a stored one with
  // `idleEnabled` false.
  if (*schedule) schedule_value = Json{{"cadenceDays", (*schedule)->cadenceDays}, {"idleEnabled", (*schedule)->idleEnabled}};

  Json doc{
      {"collected_species_count", aggregates->size()},
      {"date", date},
      {"encounters", review_case_values(*listed)},
      {"kept_count", kept},
      {"last_run_at_ms", last_run},
      {"meal_return",
       Json{{"from_whip_count", from_whip},
            {"has_updates", pending > 0},
            {"headline", headline},
            {"latest_case_id", first_pending ? Json(first_pending->case_.case_id) : Json(nullptr)},
            {"latest_task_title", first_pending ? Json(first_pending->case_.task_title) : Json(nullptr)},
            {"pending_count", pending}}},
      {"pending_count", pending},
      {"pity", pity},
      {"pity_max", PITY_MAX},
      {"schedule", schedule_value},
      {"skipped_count", skipped},
      {"time_id", time_id},
      {"total_count", listed->size()},
      {"total_species_count", seed::species_catalog().size()},
      {"weather_id", weather_id},
      {"whip_cue_count", whip_cues},
  };
  return Answer(doc);
}

RouteResult<Answer> build_atlas(core_store::Store& store) {
  auto aggregates = store.list_atlas_aggregates();
  if (!aggregates) return std::unexpected(RouteError(aggregates.error()));
  auto traces = store.list_traces_with_specimens(100);
  if (!traces) return std::unexpected(RouteError(traces.error()));
  const int64_t pity = store.get_pity_count().value_or(0);

  // The pointers lead into `aggregates`, so that list must not change or go away before the loop
  // over the catalogue ends.
  std::unordered_map<std::string, const fg::SpeciesAtlasAggregate*> by_species;
  for (const auto& a : *aggregates) by_species[a.species_key] = &a;  // a later one replaces

  const auto catalog = seed::species_catalog();
  Json species = Json::array();
  int64_t collected = 0;
  // The catalogue drives the loop, so each of its species gets an entry, in catalogue order,
  // caught or not. An aggregate whose key is not in the catalogue neither appears nor counts as
  // collected.
  for (const auto& s : catalog) {
    // The catalogue entry goes through text into this view's own JSON value, and the catch fields
    // are then set on top of it.
    Json entry = Json::parse(seed::to_json(s).dump());
    auto it = by_species.find(s.key);
    if (it != by_species.end()) {
      const auto& a = *it->second;
      ++collected;
      // JSON has no number for NaN or infinity, so such a size is sent as null.
      entry["best_size"] = std::isfinite(a.best_size) ? Json(a.best_size) : Json(nullptr);
      entry["collected"] = true;
      entry["count"] = a.count;
      entry["dossiers"] = encounter_values(s, a.dossiers);
      entry["first_caught_at_ms"] = a.first_caught_at_ms;
      entry["last_caught_at_ms"] = a.last_caught_at_ms;
      entry["medal"] = a.medal;
      entry["medal_label"] = a.medal_label;
    } else {
      // An uncaught species still gets a size, count, dossier list and medal, so a client can read
      // those alike for both cases. The two catch times are not set here.
      entry["best_size"] = 0.0;
      entry["collected"] = false;
      entry["count"] = 0;
      entry["dossiers"] = Json::array();
      entry["medal"] = "none";
      entry["medal_label"] = "未收录";
    }
    species.push_back(std::move(entry));
  }
  Json biomes = Json::array();
  for (const auto& b : seed::biome_catalog()) biomes.push_back(Json{{"id", b.id}, {"name", b.name}, {"task_kind", b.task_kind}});

  Json doc{
      {"biomes", biomes},
      {"collected_count", collected},
      {"pity", pity},
      {"pity_max", PITY_MAX},
      {"species", species},
      {"total_species", catalog.size()},
      {"traces", specimen_zivid_values(*traces)},
  };
  return Answer(doc);
}

}  // namespace

// Both views are kept answers (view_cache.hpp): the atlas lists every kept
// dossier, and repeated reads of an unchanged store need not build it again.
// The daily list's key holds the resolved day, hour-derived time and weather,
// so a kept answer never outlives them.
RouteResult<http::Response> daily(Call& call) {
  const int64_t now = core_model::types::now_ms();
  auto date_q = query_value(call.request, "date");
  DailyQuery q;
  // A missing or blank date becomes today's local date; other text is taken as it stands. Its hash
  // is the seed handed to the weather choice below, so the date must be settled first.
  q.date = date_q && !is_blank(*date_q) ? std::string(*date_q) : core_store::analytics::format_local_ymd(now);
  q.limit = daily_limit(query_value(call.request, "limit"));
  q.time_id =
      seed::normalize_time_id(query_value(call.request, "time_id"), core_miner::review_engine::local_hour_from_ms(now));
  q.weather_id = seed::normalize_weather_id(query_value(call.request, "weather_id"), seed::fnv1a64(q.date));
  // The date is free text from the query, so it enters the key as a quoted JSON string; a date
  // holding "&limit=5" then cannot pass for the next part of the key.
  const std::string key = "/api/review/daily?date=" + http::Json(q.date).dump() + "&limit=" + std::to_string(q.limit) +
                          "&time_id=" + q.time_id + "&weather_id=" + q.weather_id;
  // The builder refers to `q` and `call` instead of copying them, so it has to run before this
  // function returns.
  return call.state.views.get_or_build(call.state.db_path, key, [&]() -> RouteResult<Answer> {
    auto store = core_store::Store::open(call.state.db_path);
    if (!store) return std::unexpected(RouteError(store.error()));
    return build_daily(*store, q);
  });
}

RouteResult<http::Response> atlas(Call& call) {
  return call.state.views.get_or_build(call.state.db_path, "/api/fieldguide/atlas", [&]() -> RouteResult<Answer> {
    auto store = core_store::Store::open(call.state.db_path);
    if (!store) return std::unexpected(RouteError(store.error()));
    return build_atlas(*store);
  });
}

}  // namespace quillmere_engine::routes::review
