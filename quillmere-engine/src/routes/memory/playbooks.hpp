// The playbook curation routes: POST /api/playbooks/review (confirm, archive
// or prove a card), /api/playbooks/scope (share a folder-bound card or bind
// it back) and /api/playbooks/save (a candidate card with its session
// evidence).
//
// Route bodies of the frame (routes/frame.hpp), on the pool under the work
// lock. Review and scope open their own store, because a store they cannot
// open is answered 400 like their other store failures; save uses the
// frame's (500). Checks that need no store happen in the readers, before
// the lock. Blocking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_store/db/store.hpp"
#include "routes/frame.hpp"

namespace quillmere_engine::routes::memory {

inline constexpr std::string_view INVALID_REVIEW_ACTION = "无效的 review action";
inline constexpr std::string_view NO_EVIDENCE =
    "候选卡必须附带至少 1 条真实会话证据（session_id + quote），拒绝无证据空卡";
inline constexpr std::string_view TITLE_AND_DO_REQUIRED = "卡片标题与做法不能为空";

// "ReviewBody", its action word already mapped ("confirm"/"y", "archive"/
// "n", "prove"/"p"; any other word is refused 400 INVALID_REVIEW_ACTION).
struct ReviewBody {
  std::string card_id;
  core_store::Store::PlaybookReviewAction action = core_store::Store::PlaybookReviewAction::confirm;
  std::optional<std::string> note;
};
RouteResult<ReviewBody> read_review_body(const http::Request& request);
// POST /api/playbooks/review: the card as stored.
RouteResult<Answer> review_playbook(Call& call, const ReviewBody& body);

// "Body" of POST /api/playbooks/scope.
struct ScopeBody {
  std::string card_id;
  bool shared = false;
};
RouteResult<ScopeBody> read_scope_body(const http::Request& request);
// POST /api/playbooks/scope: the card under its new scope.
RouteResult<Answer> scope_playbook(Call& call, const ScopeBody& body);

// "EvidenceItemInput".
struct EvidenceItem {
  std::string session_id;
  std::optional<std::string> event_id;
  std::optional<int64_t> event_seq;
  std::string quote_excerpt;
  std::string quote;
};
// "SavePlaybookBody"; only the evidence items with a non-blank session id
// are kept, and a body left without any is refused 400 NO_EVIDENCE.
struct SavePlaybookBody {
  std::string title;
  std::string when_to_use;
  std::string do_this;
  std::string avoid;
  std::string dont_use_when;
  std::optional<std::string> workstream;
  std::vector<EvidenceItem> evidence;
};
RouteResult<SavePlaybookBody> read_save_playbook_body(const http::Request& request);
// POST /api/playbooks/save: {card, deduped, xp_award: 0}.
RouteResult<Answer> save_playbook(Call& call, const SavePlaybookBody& body);

}  // namespace quillmere_engine::routes::memory
