// The JSON forms the engine answers with for an ingest run and a workshop
// acceptance, byte for byte as the reply bodies carry them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core_ingest/engine/run.hpp"
#include "core_store/workshop/offers.hpp"
#include "http/response.hpp"

namespace {

namespace http = quillmere_engine::http;

std::string body_of(const nlohmann::ordered_json& j) { return http::json_response(200, j).body; }

TEST(ReportForms, IngestReport) {
  core_ingest::engine::IngestReport r;
  r.elapsed_ms = core_ingest::engine::round_elapsed_ms(1234.567);
  r.files_discovered = 12;
  r.files_skipped_unchanged = 3;
  r.files_parsed = 9;
  r.sessions_upserted = 8;
  r.events_inserted = 412;
  r.high_value_sessions = 2;
  r.candidate_sessions = 5;
  r.noise_sessions = 1;
  r.bridge_traces_ingested = 0;
  r.db_size_bytes = 1'048'576;
  EXPECT_EQ(body_of(core_ingest::engine::to_json(r)),
            R"({"elapsed_ms":1234.57,"files_discovered":12,"files_skipped_unchanged":3,"files_parsed":9,)"
            R"("sessions_upserted":8,"events_inserted":412,"high_value_sessions":2,"candidate_sessions":5,)"
            R"("noise_sessions":1,"bridge_traces_ingested":0,"db_size_bytes":1048576})");
  // Nothing changed: every member is still written.
  core_ingest::engine::IngestReport idle;
  idle.elapsed_ms = 0.5;
  EXPECT_EQ(body_of(core_ingest::engine::to_json(idle)),
            R"({"elapsed_ms":0.5,"files_discovered":0,"files_skipped_unchanged":0,"files_parsed":0,)"
            R"("sessions_upserted":0,"events_inserted":0,"high_value_sessions":0,"candidate_sessions":0,)"
            R"("noise_sessions":0,"bridge_traces_ingested":0,"db_size_bytes":0})");
  // A time that is not a number is written as null.
  idle.elapsed_ms = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(body_of(core_ingest::engine::to_json(idle)).starts_with(R"({"elapsed_ms":null,"files_discovered":0,)"));
  idle.elapsed_ms = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(body_of(core_ingest::engine::to_json(idle)).starts_with(R"({"elapsed_ms":null,)"));
}

TEST(ReportForms, WorkshopAcceptance) {
  EXPECT_EQ(body_of(core_store::workshop::to_json(core_store::workshop::Acceptance{})),
            R"({"accepted_at_ms":null,"awarded":false,"today":0})");
  EXPECT_EQ(body_of(core_store::workshop::to_json({1767000000123, true, 3})),
            R"({"accepted_at_ms":1767000000123,"awarded":true,"today":3})");
}

}  // namespace
