// `hook` and `search`: the command-line faces of the store's recall.
#include <limits>

#include <fmt/format.h>

#include "core_ingest/session_key.hpp"
#include "core_model/redact.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/memory.hpp"
#include "core_store/recall/eligibility.hpp"
#include "core_store/recall/recall.hpp"
#include "core_store/recall/scoring.hpp"
#include "hooks.hpp"

namespace quillmere_ctl {

namespace fs = std::filesystem;
namespace rc = core_store::recall;
namespace unicode = core_model::unicode;
using core_store::Store;

namespace {

// Recall settings of the command line; the hook uses the strict gates with
// three session hits.
struct Profile {
  uint64_t playbook_limit;
  uint64_t session_limit;
  rc::GateThresholds gates;
  bool show_all;
};
constexpr Profile kStrictSearch{2, 5, rc::STRICT_GATES, false};
constexpr Profile kLooseSearch{5, 5, rc::LOOSE_GATES, true};
constexpr Profile kHook{2, 3, rc::STRICT_GATES, false};

rc::RecallQuery query_of(std::string text, std::vector<std::string> collections,
                             std::optional<std::string> project, const Profile& p) {
  rc::RecallQuery q;
  q.query = std::move(text);
  q.collections = std::move(collections);
  q.project_dir = std::move(project);
  q.playbook_limit = p.playbook_limit;
  q.session_limit = p.session_limit;
  q.thresholds = p.gates;
  q.show_all = p.show_all;
  return q;
}

CtlResult<Store> open_store(const fs::path& db_path, const Store::OpenOptions& options = {}) {
  auto s = Store::open(db_path, options);
  if (!s) return std::unexpected(CtlError(s.error()));
  return std::move(*s);
}

}  // namespace

// The hook's recall request for a prompt (no folder yet).
rc::RecallQuery hook_recall_query(std::string prompt) { return query_of(std::move(prompt), {"local"}, {}, kHook); }

CtlResult<std::string> run_hook(const cmd::Hook& c, const fs::path& db_path, Io& io) {
  const Io::Input raw = io.read_stdin(4u << 20);
  const std::string text = unicode::is_valid_utf8(raw.text) ? raw.text : std::string();
  const HookInput in = parse_hook_input(text);
  if (unicode::trim(in.prompt).empty()) return std::string("{}\n");

  // The prompt waits on this hook: a database another program holds locked
  // costs at most a quarter second, the open's schema check included, then
  // the hook gives up.
  QM_ASSIGN_OR_RETURN(Store store, open_store(db_path, {.busy_timeout_ms = 250}));
  // A broad prompt reads some megabytes of index pages once: mapped, they
  // come straight from the page cache instead of one read call and copy each
  // (the engine, which opens a connection per request, keeps plain reads:
  // mapping and unmapping per connection stalls its other threads).
  QM_TRY_MAP(store.connection().exec("PRAGMA mmap_size = 1073741824"),
             [](const core_store::db::sqlite::Error& e) { return CtlError(core_store::StoreError(e)); });
  const rc::RecallMode mode =
      unicode::ascii_lower(c.mode) == "on" ? rc::RecallMode::on : rc::RecallMode::shadow;
  const std::optional<std::string_view> cwd = in.cwd ? std::optional<std::string_view>(*in.cwd) : std::nullopt;

  // Without a card that could be shown here, the full-text recall is skipped.
  QM_ASSIGN_OR_RETURN(const bool any_eligible, rc::any_output_eligible_card(store, cwd));
  if (!any_eligible) return std::string("{}\n");

  rc::RecallQuery q = hook_recall_query(in.prompt);
  q.project_dir = in.cwd;
  QM_ASSIGN_OR_RETURN(auto response, store.recall(q));
  const auto sent = response.sent_hits(mode, cwd);
  const std::optional<std::string> session_key =
      // The store keeps a Claude Code session under its key, not the id
      // Claude Code gives its hooks; an offer recorded under the bare id
      // would never settle.
      in.session_id ? std::optional<std::string>(core_ingest::session_key::claude(*in.session_id)) : std::nullopt;
  std::optional<std::string_view> session_id;
  if (session_key) session_id = *session_key;
  QM_TRY(store.record_sent(sent, mode, session_id));

  std::vector<std::string> snippets;
  for (const rc::PlaybookHit* hit : sent) {
    if (snippets.size() == 2) break;
    if (rc::is_hit_output_eligible(*hit, cwd)) snippets.push_back(hit->card.body.to_prompt_snippet());
  }
  std::string context;
  if (!snippets.empty()) {
    context = rc::SNIPPET_HEADER;
    context += '\n';
    for (std::size_t i = 0; i < snippets.size(); ++i) {
      if (i) context += "\n\n";
      context += snippets[i];
    }
    // No control character reaches the agent, and a card's text must not
    // close the block (or open another) around it. Controls go first, so
    // neither redaction nor the tag check sees a text they split.
    namespace memory = core_store::home::memory;
    context = memory::neutralize_recall_tags(
        core_model::redact::redact_text(memory::drop_recall_controls(context)).redacted);
  }
  const std::string_view trimmed = unicode::trim(context);
  if (mode != rc::RecallMode::on || sent.empty() || trimmed.empty()) return std::string("{}\n");

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::string block(core_store::home::memory::kRecallOpen);
  block.append("\n").append(trimmed).append("\n").append(core_store::home::memory::kRecallClose);
  out["hookSpecificOutput"]["additionalContext"] = std::move(block);
  out["hookSpecificOutput"]["hookEventName"] = "UserPromptSubmit";
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

CtlResult<std::string> run_search(const cmd::Search& c, const fs::path& db_path, bool json) {
  QM_ASSIGN_OR_RETURN(Store store, open_store(db_path));
  const rc::RecallQuery q =
      query_of(c.query, split_collections(c.collections), c.project, c.strict ? kStrictSearch : kLooseSearch);
  QM_ASSIGN_OR_RETURN(auto r, store.recall(q));

  std::optional<rc::RecallMode> mode;
  if (c.log_mode == "manual") mode = rc::RecallMode::manual_copy;
  else if (c.log_mode == "shadow") mode = rc::RecallMode::shadow;
  else if (c.log_mode == "on") mode = rc::RecallMode::on;
  if (mode) {
    // No folder here: a project-bound card never counts as sent from the
    // command line.
    const auto sent = r.sent_hits(*mode, std::nullopt);
    std::optional<std::string_view> session_id;
    if (c.session_id) session_id = *c.session_id;
    QM_TRY(store.record_sent(sent, *mode, session_id));
  }
  if (json) return to_pretty_json(rc::to_json(r)) + "\n";

  std::string terms;
  for (std::size_t i = 0; i < r.query_terms.size(); ++i) {
    if (i) terms += ", ";
    terms += r.query_terms[i];
  }
  std::string out = fmt::format("检索耗时 {:.2f} ms | 分词: [{}] | 命中经验卡 {} / 历史会话 {}\n", r.elapsed_ms, terms,
                                r.playbooks.size(), r.sessions.size());
  for (const auto& h : r.playbooks) {
    const char* label = h.gate.not_when_vetoed ? "VETO" : h.gate.passed ? "PASS" : "WEAK";
    out += fmt::format("  [CARD {} | score={:.2f} | cov={:.0f}% | phrases={}] {}\n", label, h.score,
                       h.gate.idf_coverage * 100.0, h.gate.phrase_matches, h.card.body.title);
  }
  for (const auto& h : r.sessions) {
    out += fmt::format("  [SESS {} | score={:.2f} | {}] {}\n", h.gate.passed ? "PASS" : "WEAK", h.score,
                       h.session.agent_id, h.session.clean_goal);
  }
  if (!r.copy_snippet.empty()) out += "\n" + r.copy_snippet + "\n";
  return out;
}

}  // namespace quillmere_ctl
