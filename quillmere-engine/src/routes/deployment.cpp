/*
 * Reads the deploy and skill install bodies, hands them to the deploy engine and turns its errors
 * into route errors. The three deploy operations share one path, `run`, which builds the context,
 * calls the operation and wraps its answer. The skill install needs only the home folder, so it
 * bypasses that path.
 */
#include "routes/deployment.hpp"

#include "deploy/deploy.hpp"
#include "deploy/locate_ctl.hpp"
#include "routes/body.hpp"

namespace quillmere_engine::routes::deployment {

namespace {

// Keeps the engine's own status, so a 409 from an operation reaches the client as 409 and not as a
// general 500.
RouteError route_error(deploy::DeployError e) { return RouteError(e.status, std::move(e.message)); }

// Built anew for each call. Without a home folder the operation is not started. The locator is
// passed as a function pointer and is not called here.
RouteResult<deploy::DeployContext> context_of(const Call& call) {
  auto home = deploy::home_dir();
  if (!home) return std::unexpected(route_error(std::move(home).error()));
  return deploy::DeployContext{call.state.db_path, *home, &deploy::locate_ctl_executable};
}

// Runs one deploy operation with the engine's context.
template <class Op>
RouteResult<Answer> run(const Call& call, const deploy::DeployBody& body, Op op) {
  auto context = context_of(call);
  if (!context) return std::unexpected(context.error());
  // `op` must take the context and the body and give either an answer or a DeployError.
  auto answer = op(*context, body);
  if (!answer) return std::unexpected(route_error(std::move(answer).error()));
  return Answer(*answer);
}

}  // namespace

RouteResult<deploy::DeployBody> read_deploy_body(const http::Request& request) {
  auto body = body::read_record<deploy::DeployBody>(request.body);
  if (!body) return std::unexpected(RouteError::bad_request(body::INVALID_JSON));
  return std::move(*body);
}

RouteResult<Answer> preview(Call& call, const deploy::DeployBody& body) { return run(call, body, &deploy::preview); }
RouteResult<Answer> apply(Call& call, const deploy::DeployBody& body) { return run(call, body, &deploy::apply); }
RouteResult<Answer> revert(Call& call, const deploy::DeployBody& body) { return run(call, body, &deploy::revert); }

RouteResult<deploy::InstallSkillBody> read_install_skill_body(const http::Request& request) {
  auto body = body::read_record<deploy::InstallSkillBody>(request.body);
  if (!body) return std::unexpected(RouteError::bad_request(body::INVALID_JSON));
  return std::move(*body);
}

RouteResult<Answer> install_skill(Call&, const deploy::InstallSkillBody& body) {
  auto home = deploy::home_dir();
  if (!home) return std::unexpected(route_error(std::move(home).error()));
  auto answer = deploy::install_skills(*home, body);
  if (!answer) return std::unexpected(route_error(std::move(answer).error()));
  return Answer(*answer);
}

}  // namespace quillmere_engine::routes::deployment
