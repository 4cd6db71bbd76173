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

constexpr body::Field REVIEW_FIELDS[] = {
    {"card_id", body::Kind::String, body::Presence::Required},
    {"action", body::Kind::String, body::Presence::Required},
    {"note", body::Kind::String, body::Presence::DefaultNone},
};

constexpr body::Field SCOPE_FIELDS[] = {
    {"card_id", body::Kind::String, body::Presence::Required},
    {"shared", body::Kind::Bool, body::Presence::Required},
};

constexpr body::Field SAVE_FIELDS[] = {
    {"title", body::Kind::String, body::Presence::Required},
    {"when_to_use", body::Kind::String, body::Presence::Required},
    {"do_this", body::Kind::String, body::Presence::Required},
    {"avoid", body::Kind::String, body::Presence::Required},
    {"dont_use_when", body::Kind::String, body::Presence::Required},
    {"workstream", body::Kind::String, body::Presence::DefaultNone},
    // A list of EvidenceItemInput records, read one by one below.
    {"evidence", body::Kind::Any, body::Presence::Default},
};

constexpr body::Field EVIDENCE_FIELDS[] = {
    {"session_id", body::Kind::String, body::Presence::Required},
    {"event_id", body::Kind::String, body::Presence::DefaultNone},
    {"event_seq", body::Kind::I64, body::Presence::DefaultNone},
    {"quote_excerpt", body::Kind::String, body::Presence::Default},
    {"quote", body::Kind::String, body::Presence::Default},
};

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

bool is_blank(std::string_view s) { return core_model::unicode::trim(s).empty(); }

std::string redacted(std::string_view s) { return core_model::redact::redact_text(s).redacted; }

// A store failure of the review and scope routes, which answer them all 400.
RouteError store_refusal(const core_store::StoreError& e) { return RouteError::bad_request(e.message()); }

std::optional<EvidenceItem> read_evidence_item(const body::Json& element) {
  auto v = body::read_record(element.dump(), EVIDENCE_FIELDS);
  if (!v) return std::nullopt;
  EvidenceItem item;
  item.session_id = (*v)[0]->get<std::string>();
  if ((*v)[1]) item.event_id = (*v)[1]->get<std::string>();
  if ((*v)[2]) item.event_seq = (*v)[2]->get<int64_t>();
  if ((*v)[3]) item.quote_excerpt = (*v)[3]->get<std::string>();
  if ((*v)[4]) item.quote = (*v)[4]->get<std::string>();
  return item;
}

}  // namespace

RouteResult<ReviewBody> read_review_body(const http::Request& request) {
  auto v = body::read_record(request.body, REVIEW_FIELDS);
  if (!v) return std::unexpected(invalid_json());
  const std::string word = (*v)[1]->get<std::string>();
  for (const auto& w : ACTION_WORDS) {
    if (w.word != word) continue;
    ReviewBody out;
    out.card_id = (*v)[0]->get<std::string>();
    out.action = w.action;
    if ((*v)[2]) out.note = (*v)[2]->get<std::string>();
    return out;
  }
  return std::unexpected(RouteError::bad_request(INVALID_REVIEW_ACTION));
}

RouteResult<Answer> review_playbook(Call& call, const ReviewBody& body) {
  auto store = Store::open(call.state.db_path);
  if (!store) return std::unexpected(store_refusal(store.error()));
  std::optional<std::string_view> note;
  if (body.note) note = *body.note;
  auto card = store->review_playbook(body.card_id, body.action, note);
  if (!card) return std::unexpected(store_refusal(card.error()));
  return ct::to_json(*card);
}

RouteResult<ScopeBody> read_scope_body(const http::Request& request) {
  auto v = body::read_record(request.body, SCOPE_FIELDS);
  if (!v) return std::unexpected(invalid_json());
  return ScopeBody{(*v)[0]->get<std::string>(), (*v)[1]->get<bool>()};
}

RouteResult<Answer> scope_playbook(Call& call, const ScopeBody& body) {
  auto store = Store::open(call.state.db_path);
  if (!store) return std::unexpected(store_refusal(store.error()));
  auto card = store->set_playbook_shared(body.card_id, body.shared);
  if (!card) return std::unexpected(store_refusal(card.error()));
  return ct::to_json(*card);
}

RouteResult<SavePlaybookBody> read_save_playbook_body(const http::Request& request) {
  auto v = body::read_record(request.body, SAVE_FIELDS);
  if (!v) return std::unexpected(invalid_json());
  SavePlaybookBody out;
  out.title = (*v)[0]->get<std::string>();
  out.when_to_use = (*v)[1]->get<std::string>();
  out.do_this = (*v)[2]->get<std::string>();
  out.avoid = (*v)[3]->get<std::string>();
  out.dont_use_when = (*v)[4]->get<std::string>();
  if ((*v)[5]) out.workstream = (*v)[5]->get<std::string>();
  if (const auto& list = (*v)[6]) {
    // A defaulted list refuses null like any other value that is no list.
    if (!list->is_array()) return std::unexpected(invalid_json());
    for (const auto& element : *list) {
      auto item = read_evidence_item(element);
      if (!item) return std::unexpected(invalid_json());
      if (!is_blank(item->session_id)) out.evidence.push_back(std::move(*item));
    }
  }
  if (out.evidence.empty()) return std::unexpected(RouteError::bad_request(NO_EVIDENCE));
  return out;
}

RouteResult<Answer> save_playbook(Call& call, const SavePlaybookBody& body) {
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
    e.session_id = std::string(core_model::unicode::trim(item.session_id));
    e.event_id = item.event_id;
    e.event_seq = item.event_seq;
    e.quote_excerpt = redacted(is_blank(item.quote_excerpt) ? item.quote : item.quote_excerpt);
    evidence.push_back(std::move(e));
  }

  Store& store = call.store();
  std::optional<std::string_view> workstream;
  if (body.workstream) workstream = *body.workstream;
  const std::string scope_key = core_store::db::normalize_playbook_scope_key(workstream, std::nullopt);
  QM_ASSIGN_OR_RETURN(const auto existing, store.find_playbook_by_scoped_hash("local", scope_key, card.body));
  QM_ASSIGN_OR_RETURN(const std::string stored_id, store.upsert_playbook(card, evidence));
  QM_ASSIGN_OR_RETURN(const auto stored, store.get_playbook(stored_id));

  Answer out = Answer::object();
  out["card"] = ct::to_json(stored ? *stored : card);
  out["deduped"] = existing.has_value();
  out["xp_award"] = 0;
  return out;
}

}  // namespace quillmere_engine::routes::memory
