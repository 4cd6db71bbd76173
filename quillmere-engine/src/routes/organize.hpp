// POST /api/tasks/organize: the chosen AI (or the offline rules) organises
// the recent sessions into task cards. The body is never refused (an
// unreadable one means the offline rules over 30 days); the provider gate
// answers its own refusals; the run holds the work lock and goes through
// the job runner, so a client that leaves stops the provider call.
#pragma once

#include <cstdint>
#include <string>

#include "core_model/fields.hpp"
#include "routes/frame.hpp"

namespace quillmere_engine::routes::organize {

// The request record ("OrganizeTasksBody"; open).
struct OrganizeTasksBody {
  std::string provider = "offline";
  int64_t window_days = 30;
};

constexpr auto record_table(core_model::fields::Tag<OrganizeTasksBody>) {
  namespace f = core_model::fields;
  return f::table("OrganizeTasksBody", false,
                  f::field("provider", &OrganizeTasksBody::provider, f::Presence::Default),
                  f::field("window_days", &OrganizeTasksBody::window_days, f::Presence::Default));
}

// The body as read, or the defaults when it does not read.
OrganizeTasksBody read_organize_body(const http::Request& request);

boost::asio::awaitable<http::Response> organize_tasks(const Route& row, AppState& state, http::Request& request,
                                                      http::Socket* client);

}  // namespace quillmere_engine::routes::organize
