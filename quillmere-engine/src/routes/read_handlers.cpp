/*
 * Adapts route functions of differing shapes to one coroutine signature of state and request. Each
 * handler passes on just the parts its target needs, such as the database path, the query or the
 * body, and returns the response unchanged. State and request are taken by reference, so the
 * caller must keep both alive until the coroutine finishes.
 */
#include "routes/read_handlers.hpp"

#include "routes/memory.hpp"
#include "routes/scene.hpp"
#include "routes/sessions.hpp"
#include "routes/settings.hpp"

namespace quillmere_engine::routes::handlers {

using http::Request;
using http::Response;

awaitable<Response> get_settings(State& state, Request&) { co_return settings::get_settings(state->db_path); }
// The only handler here that awaits its target; the others call theirs directly and finish without
// suspending.
awaitable<Response> save_settings(State& state, Request& request) {
  // The body is moved out, so nothing may read request.body after this call.
  co_return co_await settings::save_settings(state, std::move(request.body));
}
awaitable<Response> session(State& state, Request& request) {
  co_return sessions::session(state->db_path, request.query);
}
awaitable<Response> raw_event(State& state, Request& request) {
  co_return sessions::raw_event(state->db_path, request.query);
}
awaitable<Response> session_strip(State& state, Request& request) {
  co_return sessions::session_strip(state->db_path, request.query);
}
awaitable<Response> session_zivid(State& state, Request& request) {
  co_return sessions::session_zivid(state->db_path, request.query);
}
awaitable<Response> recall(State& state, Request& request) { co_return memory::recall(state->db_path, request.body); }
// Needs no database, so the state goes unused.
awaitable<Response> redact(State&, Request& request) { co_return memory::redact(request.body); }
awaitable<Response> playbooks(State& state, Request& request) {
  co_return memory::playbooks(state->db_path, request.query);
}
awaitable<Response> memory_overview(State& state, Request& request) {
  co_return memory::memory_overview(state->db_path, request.query);
}
awaitable<Response> export_wiki(State& state, Request&) { co_return memory::export_wiki(state->db_path); }
awaitable<Response> mere_scene(State& state, Request&) { co_return live::mere_scene(state->db_path); }

}  // namespace quillmere_engine::routes::handlers
