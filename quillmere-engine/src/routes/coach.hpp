// The coach's skill package route. POST /api/skills/package builds a
// package from a task's lesson cards through the job runner: the provider
// gate, no lock (the store work inside uses its own connection), an
// abandoned request stops its provider child.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "routes/frame.hpp"

namespace quillmere_engine::routes {
struct Route;
}

namespace quillmere_engine::routes::coach {

// POST /api/skills/package with {task_id, card_ids, window_days, provider}:
// 200 with the package (members in declared order, the project folder left
// out when there is none); 400 "请求 JSON 格式无效"; the gate's refusals;
// 500 with the miner's text.
boost::asio::awaitable<http::Response> package_skill(const Route& row, AppState& state, http::Request& request,
                                                     http::Socket* client = nullptr);

}  // namespace quillmere_engine::routes::coach
