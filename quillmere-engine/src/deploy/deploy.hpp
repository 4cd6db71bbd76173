// The three deploy operations behind POST /api/deploy/preview, /apply and
// /revert: show the planned change with its two content hashes, write it
// only when both hashes still match (compare and swap against the file as
// the preview showed it), and take the engine's part out of a file again.
//
// Apply and revert write through deploy/files.hpp (atomic, never through a
// link, inside the project in project scope); the caller holds the engine's
// work lock around each call so two writers inside the engine never
// interleave. Blocking; any thread.
#pragma once

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "deploy/plan.hpp"

namespace quillmere_engine::deploy {

// Members of every answer are sorted by key.
using DeployAnswer = nlohmann::json;

inline constexpr std::string_view STALE_PREVIEW = "预览之后文件或要写入的内容变了，请看过新的预览再写入。";
inline constexpr std::string_view CHANGED_DURING_REVERT = "撤销时文件刚被改动，未做更改，请重试。";

// {after_preview, after_sha, base_sha, diff, exists, has_managed, mode,
// path, target, token_estimate} of the plan for `body`; writes nothing.
std::expected<DeployAnswer, DeployError> preview(const DeployContext& context, const DeployBody& body);

// Whether the body's base_sha and after_sha are those of `current` and
// `planned` (exact lower-case hex; a missing hash never matches).
bool matches_preview(const DeployBody& body, std::string_view current, std::string_view planned);

// Plans again and writes the plan when it matches the preview (else 409
// STALE_PREVIEW, also when the file changes before the swap): {bytes, mode,
// ok, path, target, token_estimate}. A plan of nothing for a missing file
// (removing hooks that were never installed) creates no file.
std::expected<DeployAnswer, DeployError> apply(const DeployContext& context, const DeployBody& body);

// Takes the managed block, the recall hook or the live hooks out of the
// target file, which is written only when something was removed:
// {ok, path, removed, target}.
std::expected<DeployAnswer, DeployError> revert(const DeployContext& context, const DeployBody& body);

}  // namespace quillmere_engine::deploy
