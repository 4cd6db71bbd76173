/*
 * Handles playbook review, scope and save requests in two stages. The readers turn a raw body into
 * a checked value or a refusal without touching a store, and the matching route then takes that
 * value and answers with the card as JSON. Review and scope make a single store call each. Save
 * does more: it redacts the text, builds a candidate card, gathers its evidence, looks for an
 * equal card, writes, and reads the result back.
 */
#include "routes/memory/playbooks.hpp"

#include "core_model/redact.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/playbooks.hpp"
#include "routes/body.hpp"

namespace quillmere_engine::routes::memory {

using core_store::Store;
namespace ct = core_model::types;

namespace {

using Action = Store::PlaybookReviewAction;

// The body of POST /api/playbooks/review as sent; the action is mapped after.
struct ReviewRequest {
  std::string card_id;
  std::string action;
  std::optional<std::string> note;
};
// Only note may be left out, and it then reads as nullopt. A body without card_id or action fails
// the read, so read_review_body answers it as invalid JSON before it looks at any action word.
constexpr auto record_table(core_model::fields::Tag<ReviewRequest>) {
  namespace f = core_model::fields;
  return f::table("ReviewBody", false, f::field("card_id", &ReviewRequest::card_id),
                  f::field("action", &ReviewRequest::action),
                  f::field("note", &ReviewRequest::note, f::Presence::DefaultNone));
}

// The body of POST /api/playbooks/save as sent: the evidence list is read
// item by item after.
struct SaveRequest {
  std::string title;
  std::string when_to_use;
  std::string do_this;
  std::string avoid;
  std::string dont_use_when;
  std::optional<std::string> workstream;
  // Held as raw JSON so that a missing list and a wrong one can be told apart. A body with no
  // "evidence" keeps this empty array and is refused with NO_EVIDENCE, while "evidence": null or
  // "evidence": {} is refused as invalid JSON.
  body::Json evidence = body::Json::array();
};
constexpr auto record_table(core_model::fields::Tag<SaveRequest>) {
  namespace f = core_model::fields;
  using R = SaveRequest;
  return f::table("SavePlaybookBody", false, f::field("title", &R::title), f::field("when_to_use", &R::when_to_use),
                  f::field("do_this", &R::do_this), f::field("avoid", &R::avoid),
                  f::field("dont_use_when", &R::dont_use_when),
                  f::field("workstream", &R::workstream, f::Presence::DefaultNone),
                  f::field("evidence", &R::evidence, f::Presence::Default));
}

// The review words, exact and case-sensitive.
struct ActionWord {
  std::string_view word;
  Action action;
};
constexpr ActionWord ACTION_WORDS[] = {
    {"confirm", Action::confirm}, {"y", Action::confirm}, {"archive", Action::archive},
    {"n", Action::archive},       {"prove", Action::prove}, {"p", Action::prove},
};

RouteError invalid_json() { return RouteError::bad_request(body::INVALID_JSON); }

// Decides blankness for save requests after trimming, so text made only of whitespace counts as
// missing.
bool is_blank(std::string_view s) { return core_model::unicode::trim(s).empty(); }

std::string redacted(std::string_view s) { return core_model::redact::redact_text(s).redacted; }

// A store failure of the review and scope routes, which answer them all 400.
RouteError store_refusal(const core_store::StoreError& e) { return RouteError::bad_request(e.message()); }

}  // namespace

// Read once per list element by read_save_playbook_body. Only session_id has to be there; the two
// event fields fall back to nullopt and the two quote fields to empty strings.
constexpr auto record_table(core_model::fields::Tag<EvidenceItem>) {
  namespace f = core_model::fields;
  using R = EvidenceItem;
  constexpr auto kNone = f::Presence::DefaultNone;
  constexpr auto kDefault = f::Presence::Default;
  return f::table("EvidenceItemInput", false, f::field("session_id", &R::session_id),
                  f::field("event_id", &R::event_id, kNone), f::field("event_seq", &R::event_seq, kNone),
                  f::field("quote_excerpt", &R::quote_excerpt, kDefault), f::field("quote", &R::quote, kDefault));
}

constexpr auto record_table(core_model::fields::Tag<ScopeBody>) {
  namespace f = core_model::fields;
  return f::table("Body", false, f::field("card_id", &ScopeBody::card_id), f::field("shared", &ScopeBody::shared));
}

RouteResult<ReviewBody> read_review_body(const http::Request& request) {
  auto v = body::read_record<ReviewRequest>(request.body);
  if (!v) return std::unexpected(invalid_json());
  // The strings are moved out of v only on a match, which returns at once, so no later pass of the
  // loop sees a moved-from record. An unmatched word falls through to the refusal below.
  for (const auto& w : ACTION_WORDS)
    if (w.word == v->action) return ReviewBody{std::move(v->card_id), w.action, std::move(v->note)};
  return std::unexpected(RouteError::bad_request(INVALID_REVIEW_ACTION));
}

RouteResult<Answer> review_playbook(Call& call, const ReviewBody& body) {
  auto store = Store::open(call.state.db_path);
  if (!store) return std::unexpected(store_refusal(store.error()));
  // note is a view into body.note, not a copy. body outlives the store call, so the view stays
  // valid; an absent note stays nullopt, distinct from an empty one.
  std::optional<std::string_view> note;
  if (body.note) note = *body.note;
  auto card = store->review_playbook(body.card_id, body.action, note);
  if (!card) return std::unexpected(store_refusal(card.error()));
  return ct::to_json(*card);
}

RouteResult<ScopeBody> read_scope_body(const http::Request& request) {
  auto v = body::read_record<ScopeBody>(request.body);
  if (!v) return std::unexpected(invalid_json());
  return std::move(*v);
}

// Follows the same path as review_playbook: open a store, make one change, answer with the card
// that the store returned. Either failure goes through store_refusal.
RouteResult<Answer> scope_playbook(Call& call, const ScopeBody& body) {
  auto store = Store::open(call.state.db_path);
  if (!store) return std::unexpected(store_refusal(store.error()));
  auto card = store->set_playbook_shared(body.card_id, body.shared);
  if (!card) return std::unexpected(store_refusal(card.error()));
  return ct::to_json(*card);
}

// Copies the plain fields over, then reads the evidence one element at a time. A malformed element
// refuses the whole body, whereas a well-formed one with a blank session id is just dropped.
// Session ids "s1", "  " and "s2" therefore leave two items.
RouteResult<SavePlaybookBody> read_save_playbook_body(const http::Request& request) {
  auto v = body::read_record<SaveRequest>(request.body);
  // A defaulted list refuses null like any other value that is no list.
  if (!v || !v->evidence.is_array()) return std::unexpected(invalid_json());
  SavePlaybookBody out{std::move(v->title),         std::move(v->when_to_use), std::move(v->do_this),
                       std::move(v->avoid),         std::move(v->dont_use_when), std::move(v->workstream),
                       {}};
  for (const auto& element : v->evidence) {
    // The element is turned back into text because read_record parses text. This puts each item
    // through the same field table checks as a whole request body.
    auto item = body::read_record<EvidenceItem>(element.dump());
    if (!item) return std::unexpected(invalid_json());
    if (!is_blank(item->session_id)) out.evidence.push_back(std::move(*item));
  }
  // Tested after the filter, so a list holding nothing but blank session ids is refused just like
  // an empty one.
  if (out.evidence.empty()) return std::unexpected(RouteError::bad_request(NO_EVIDENCE));
  return out;
}

RouteResult<Answer> save_playbook(Call& call, const SavePlaybookBody& body) {
  // Redaction comes before the blank check and before the card is built, so the card, the
  // duplicate lookup and the stored row all work from the redacted text.
  ct::PlaybookBody text{redacted(body.title), redacted(body.when_to_use), redacted(body.do_this),
                        redacted(body.avoid), redacted(body.dont_use_when)};
  if (is_blank(text.title) || is_blank(text.do_this))
    return std::unexpected(RouteError::bad_request(TITLE_AND_DO_REQUIRED));
  const ct::PlaybookCard card = ct::PlaybookCard::new_local_candidate(std::move(text), body.workstream);

  std::vector<ct::PlaybookEvidence> evidence;
  evidence.reserve(body.evidence.size());
  for (const auto& item : body.evidence) {
    ct::PlaybookEvidence e;
    e.card_id = card.card_id;
    // The reader tested the trimmed id but kept it as sent, so the surrounding whitespace is
    // removed here.
    e.session_id = std::string(core_model::unicode::trim(item.session_id));
    e.event_id = item.event_id;
    e.event_seq = item.event_seq;
    // quote_excerpt wins unless it is blank. With quote_excerpt "  " and quote "tests passed", the
    // text taken is "tests passed"; whichever is picked goes through redaction.
    e.quote_excerpt = redacted(is_blank(item.quote_excerpt) ? item.quote : item.quote_excerpt);
    evidence.push_back(std::move(e));
  }

  Store& store = call.store();
  std::optional<std::string_view> workstream;
  if (body.workstream) workstream = *body.workstream;
  const std::string scope_key = core_store::db::normalize_playbook_scope_key(workstream, std::nullopt);
  // This lookup must stay ahead of the upsert. Afterwards the card just written could itself be
  // found, and "deduped" would no longer tell a new card from a repeated one.
  QM_ASSIGN_OR_RETURN(const auto existing, store.find_playbook_by_scoped_hash("local", scope_key, card.body));
  QM_ASSIGN_OR_RETURN(const std::string stored_id, store.upsert_playbook(card, evidence));
  // Reads back by the id that the upsert returned, which need not be card.card_id. If no row comes
  // back, the answer uses the card built above.
  QM_ASSIGN_OR_RETURN(const auto stored, store.get_playbook(stored_id));

  Answer out = Answer::object();
  out["card"] = ct::to_json(stored ? *stored : card);
  out["deduped"] = existing.has_value();
  out["xp_award"] = 0;
  return out;
}

}  // namespace quillmere_engine::routes::memory
