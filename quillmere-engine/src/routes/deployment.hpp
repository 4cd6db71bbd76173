// The routes that write into the agents' own configuration: POST
// /api/deploy/preview, /api/deploy/apply, /api/deploy/revert and
// /api/skills/install. Each reads its record here and hands it to the deploy
// engine (deploy/), the only code that writes into an agent's files.
//
// Route bodies of the frame (routes/frame.hpp), all on the pool; apply,
// revert and the skill install under the work lock, the preview without a
// lock. None uses the frame's store: the planner opens one only when it
// needs the memory overview. Blocking.
#pragma once

#include "deploy/plan.hpp"
#include "deploy/skills.hpp"
#include "routes/frame.hpp"

namespace quillmere_engine::routes::deployment {

// The request record "DeployBody" of the three deploy routes.
RouteResult<deploy::DeployBody> read_deploy_body(const http::Request& request);
// POST /api/deploy/preview: the planned change, its line diff and hashes.
RouteResult<Answer> preview(Call& call, const deploy::DeployBody& body);
// POST /api/deploy/apply: writes the previewed change; 409 when stale.
RouteResult<Answer> apply(Call& call, const deploy::DeployBody& body);
// POST /api/deploy/revert: takes the engine's part out of the target file.
RouteResult<Answer> revert(Call& call, const deploy::DeployBody& body);

// The request record "InstallSkillBody".
RouteResult<deploy::InstallSkillBody> read_install_skill_body(const http::Request& request);
// POST /api/skills/install: SKILL.md under one or two agents' skills folders.
RouteResult<Answer> install_skill(Call& call, const deploy::InstallSkillBody& body);

}  // namespace quillmere_engine::routes::deployment
