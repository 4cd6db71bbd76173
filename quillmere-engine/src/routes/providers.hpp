// The provider routes: detection, the login-shell redetect, the login and
// quota check of two agent tools, and the one-word test prompt.
//
// Route bodies of the frame (routes/frame.hpp). Nothing here touches the
// store; every body blocks (detection, tool search, tool runs, the test
// call) and runs on the pool. The request records are read and checked
// first. Every provider text that reaches an answer has been through
// `redact_text` first, so no key or home path leaves the engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core_miner/provider/kinds.hpp"
#include "routes/frame.hpp"

namespace quillmere_engine::routes::providers {

inline constexpr std::string_view CONFIRM_CHECK = "请先确认联网检查";
inline constexpr std::string_view CONFIRM_TEST = "请先确认联网测试";
inline constexpr std::string_view PICK_TOOL = "请选择要检查的工具";
inline constexpr std::string_view OFFLINE_NO_TEST = "离线规则不调用 AI，不用试";
inline constexpr std::string_view NO_REPLY = "没有收到要求的回复，请检查所选模型和登录状态。";

// GET /api/providers: {providers}.
RouteResult<Answer> list_providers(Call& call);

// The request of POST /api/providers/redetect: a JSON object whose
// "confirm_network" is true, else 403 "请先确认联网检查".
struct NetworkConsent {};
RouteResult<NetworkConsent> read_redetect_consent(const http::Request& request);
// POST /api/providers/redetect: {providers, warning}.
RouteResult<Answer> redetect_providers(Call& call, const NetworkConsent& consent);

// The "ProviderTestBody" of POST /api/providers/status, checked: the tool's
// kind (400 "请选择要检查的工具", 403 "请先确认联网检查").
RouteResult<core_miner::provider::ProviderKind> read_status_body(const http::Request& request);
// POST /api/providers/status: {check}.
RouteResult<Answer> check_provider_status(Call& call, const core_miner::provider::ProviderKind& kind);

// The "ProviderTestBody" of POST /api/providers/test, checked: the kind to
// test (400 "请求 JSON 格式无效" / "离线规则不调用 AI，不用试", 403
// "请先确认联网测试").
RouteResult<core_miner::provider::ProviderKind> read_test_body(const http::Request& request);
// POST /api/providers/test: {elapsed_ms, error, ok} or {elapsed_ms, ok, reply}.
RouteResult<Answer> test_provider(Call& call, const core_miner::provider::ProviderKind& kind);

// The check line for a finished tool run of `kind` (codex or agy).
std::string classify_check(core_miner::provider::ProviderKind kind, int exit_status, std::string_view out,
                           std::string_view err);
// The test reply of an answer: its "reply" member (else the whole text),
// trimmed, with trailing "。" "." "!" "！" removed.
std::string test_reply(std::string_view answer);

}  // namespace quillmere_engine::routes::providers
