// The session, memory, settings, provider and scene routes in the router's
// handler form (shared state and request). Each forwards to its module.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillmere_engine::routes::handlers {

using boost::asio::awaitable;
using State = std::shared_ptr<AppState>;

awaitable<http::Response> get_settings(State& state, http::Request& request);
awaitable<http::Response> save_settings(State& state, http::Request& request);
awaitable<http::Response> session(State& state, http::Request& request);
awaitable<http::Response> raw_event(State& state, http::Request& request);
awaitable<http::Response> session_strip(State& state, http::Request& request);
awaitable<http::Response> session_zivid(State& state, http::Request& request);
awaitable<http::Response> recall(State& state, http::Request& request);
awaitable<http::Response> redact(State& state, http::Request& request);
awaitable<http::Response> playbooks(State& state, http::Request& request);
awaitable<http::Response> memory_overview(State& state, http::Request& request);
awaitable<http::Response> export_wiki(State& state, http::Request& request);
awaitable<http::Response> mere_scene(State& state, http::Request& request);

}  // namespace quillmere_engine::routes::handlers
