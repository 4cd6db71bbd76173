// The steps every miner's run is made of, in one place: opening the store,
// the cancel and deadline checks, the redaction guard for what goes to a
// provider, the bounded provider call, and reading the answer record.
//
// Blocking like the runs that use them; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core_miner/miner/context.hpp"
#include "core_miner/miner/error.hpp"
#include "core_miner/provider/call.hpp"
#include "core_miner/provider/decode.hpp"
#include "core_miner/provider/scratch.hpp"
#include "core_model/redact.hpp"
#include "core_store/db/store.hpp"

namespace core_miner::miner {

// `Store::open` on the context's database.
MineResult<core_store::Store> open_store(const MineContext& ctx);

// The kind the context's provider text names (the lenient parser); none for
// "auto" and anything unknown, which lets the provider call choose.
std::optional<provider::ProviderKind> requested_kind(const MineContext& ctx);

// Nothing once the caller gave up or the deadline passed; else
// `Provider(Timeout(label))`, `label` naming the run.
MineResult<void> check_live(const MineContext& ctx, std::string_view label);

// Hands `event` to the context's progress sink, when it has one.
void report(const MineContext& ctx, const nlohmann::json& event);

// `text` redacted for a provider. A redaction that could not scan all of the
// text is an error (`Store(Invalid)`), so nothing half-scanned is sent.
MineResult<std::string> redact_for_provider(std::string_view text);
// The check behind it: the redacted text of `original`, or that error when
// the redaction left a part of it unscanned.
MineResult<std::string> scanned_whole(std::string_view original, core_model::redact::RedactResponse redacted);

// The provider that a call for `kind` will reach (the first usable one when
// none is named), as the provider call chooses it; for the notice shown
// before anything is sent.
MineResult<provider::ProviderInfo> chosen_provider(std::optional<provider::ProviderKind> kind);

// One provider call bounded by what is left of the context's deadline and
// abandoned through its stop token. Provider failures as `Provider`.
MineResult<provider::ProviderAnswer> call_provider(const MineContext& ctx, std::optional<provider::ProviderKind> kind,
                                                   std::string_view prompt, std::optional<nlohmann::json> schema,
                                                   bool fast, std::string_view label);

// The answer's JSON object (`extract_json_object`) read as `R`; a failure as
// `Json` with the reader's message.
template <core_model::fields::Record R>
MineResult<R> read_answer(std::string_view answer) {
  auto record = provider::decode_answer<R>(provider::extract_json_object(answer));
  if (!record) return std::unexpected(MineError(std::move(record.error())));
  return std::move(*record);
}

// Milliseconds since `start` on the monotonic clock, rounded half away from
// zero to two decimals.
double elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace core_miner::miner
