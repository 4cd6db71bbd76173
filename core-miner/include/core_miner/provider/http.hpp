// The three HTTP APIs: an OpenAI-compatible chat-completions endpoint, the
// Anthropic messages API and the Gemini generate-content API. One POST per
// call through libcurl, TLS verification on, no redirects, answer body
// capped; keys and models come from the environment at every call. Blocking;
// abandoned through `options.stop`. No error text ever holds a key or the
// user-info of an address.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core_miner/provider/kinds.hpp"

namespace core_miner::provider {

inline constexpr std::string_view kOpenAiSystemText =
    "你是一个严格输出 JSON 的本地 AI 轨迹经验提炼器，只说大白话，禁用黑话。";

std::expected<std::string, ProviderError> run_openai(std::string_view prompt, const CallOptions& options = {});
std::expected<std::string, ProviderError> run_anthropic(std::string_view prompt, const CallOptions& options = {});
std::expected<std::string, ProviderError> run_gemini_api(std::string_view prompt, const CallOptions& options = {});

// The address checks of a base URL: http only to a loopback host, https
// otherwise. The error (Http) names neither key nor user-info.
std::expected<void, ProviderError> check_base_url(const std::string& url, std::string_view variable);

}  // namespace core_miner::provider
