#include "routes/deployment.hpp"

#include "deploy/deploy.hpp"
#include "deploy/locate_ctl.hpp"
#include "routes/body.hpp"

namespace quillmere_engine::routes::deployment {

namespace {

constexpr body::Field DEPLOY_FIELDS[] = {
    {"target", body::Kind::String, body::Presence::Required},
    {"scope", body::Kind::String, body::Presence::Default},
    {"project_dir", body::Kind::String, body::Presence::DefaultNone},
    {"mode", body::Kind::String, body::Presence::Default},
    {"profile_markdown", body::Kind::String, body::Presence::DefaultNone},
    {"base_sha", body::Kind::String, body::Presence::DefaultNone},
    {"after_sha", body::Kind::String, body::Presence::DefaultNone},
};

constexpr body::Field INSTALL_SKILL_FIELDS[] = {
    {"skill_name", body::Kind::String, body::Presence::Required},
    {"skill_markdown", body::Kind::String, body::Presence::Required},
    {"agent", body::Kind::String, body::Presence::Default},
    {"scope", body::Kind::String, body::Presence::Default},
    {"project_dir", body::Kind::String, body::Presence::DefaultNone},
};

RouteError route_error(deploy::DeployError e) { return RouteError(e.status, std::move(e.message)); }

void take(const std::optional<body::Json>& value, std::string& into) {
  if (value) into = value->get<std::string>();
}
void take(const std::optional<body::Json>& value, std::optional<std::string>& into) {
  if (value) into = value->get<std::string>();
}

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
  auto answer = op(*context, body);
  if (!answer) return std::unexpected(route_error(std::move(answer).error()));
  return Answer(*answer);
}

}  // namespace

RouteResult<deploy::DeployBody> read_deploy_body(const http::Request& request) {
  auto v = body::read_record(request.body, DEPLOY_FIELDS);
  if (!v) return std::unexpected(RouteError::bad_request(body::INVALID_JSON));
  deploy::DeployBody out;
  take((*v)[0], out.target);
  take((*v)[1], out.scope);
  take((*v)[2], out.project_dir);
  take((*v)[3], out.mode);
  take((*v)[4], out.profile_markdown);
  take((*v)[5], out.base_sha);
  take((*v)[6], out.after_sha);
  return out;
}

RouteResult<Answer> preview(Call& call, const deploy::DeployBody& body) { return run(call, body, &deploy::preview); }
RouteResult<Answer> apply(Call& call, const deploy::DeployBody& body) { return run(call, body, &deploy::apply); }
RouteResult<Answer> revert(Call& call, const deploy::DeployBody& body) { return run(call, body, &deploy::revert); }

RouteResult<deploy::InstallSkillBody> read_install_skill_body(const http::Request& request) {
  auto v = body::read_record(request.body, INSTALL_SKILL_FIELDS);
  if (!v) return std::unexpected(RouteError::bad_request(body::INVALID_JSON));
  deploy::InstallSkillBody out;
  take((*v)[0], out.skill_name);
  take((*v)[1], out.skill_markdown);
  take((*v)[2], out.agent);
  take((*v)[3], out.scope);
  take((*v)[4], out.project_dir);
  return out;
}

RouteResult<Answer> install_skill(Call&, const deploy::InstallSkillBody& body) {
  auto home = deploy::home_dir();
  if (!home) return std::unexpected(route_error(std::move(home).error()));
  auto answer = deploy::install_skills(*home, body);
  if (!answer) return std::unexpected(route_error(std::move(answer).error()));
  return Answer(*answer);
}

}  // namespace quillmere_engine::routes::deployment
