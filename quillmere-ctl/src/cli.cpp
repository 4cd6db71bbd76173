#include "cli.hpp"

#include <algorithm>
#include <array>
#include <sstream>

#include <CLI/CLI.hpp>

#include "core_model/unicode.hpp"

namespace quillmere_ctl {

std::optional<HookProvider> parse_hook_provider(std::string_view text) {
  if (text == "claude" || text == "claude-code" || text == "claude_code") return HookProvider::Claude;
  if (text == "workbuddy") return HookProvider::WorkBuddy;
  return std::nullopt;
}

std::optional<uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

namespace {

constexpr const char* kAbout = "Quillmere — 本地超轻量引擎：采集轨迹、复盘沉淀、毫秒级召回经验";

const CLI::Validator& utf8_text() {
  static const CLI::Validator v(
      [](std::string& s) {
        return core_model::unicode::is_valid_utf8(s) ? std::string() : std::string("invalid UTF-8 in value");
      },
      "");
  return v;
}

const CLI::Validator& count_value() {
  static const CLI::Validator v(
      [](std::string& s) { return parse_count(s) ? std::string() : "invalid count '" + s + "'"; }, "");
  return v;
}

const CLI::Validator& hook_provider_value() {
  static const CLI::Validator v(
      [](std::string& s) {
        return parse_hook_provider(s)
                   ? std::string()
                   : "invalid value '" + s + "': expected one of claude, claude-code, claude_code, workbuddy";
      },
      "");
  return v;
}

// A text option with one value, held as optional text.
CLI::Option* opt_text(CLI::App* app, const std::string& name, std::optional<std::string>& into,
                      const std::string& value_name, const std::string& help = "") {
  return app
      ->add_option_function<std::string>(name, [&into](const std::string& v) { into = v; }, help)
      ->type_name(value_name)
      ->check(utf8_text());
}

CLI::Option* text(CLI::App* app, const std::string& name, std::string& into, const std::string& value_name,
                  const std::string& help = "") {
  return app->add_option(name, into, help)->type_name(value_name)->check(utf8_text());
}

}  // namespace

ParseOutcome parse_cli(const std::vector<std::string>& args) {
  CLI::App app(kAbout, "quillmere-ctl");
  app.fallthrough();  // global options also after the subcommand
  app.require_subcommand(0, 1);

  std::optional<std::string> db;
  bool json = false;
  opt_text(&app, "--db", db, "DB",
           "SQLite database path (defaults to ~/Library/Application Support/Quillmere/engine.sqlite3)");
  app.add_flag("--json", json, "Output compact JSON for scripting / hooks");

  cmd::Ingest ingest;
  auto* s_ingest = app.add_subcommand(
      "ingest",
      "Run parallel incremental ingest across all local agents (Claude Code, Codex, Antigravity, Grok, "
      "Cursor/OpenCode bridge)");
  s_ingest->add_flag("--no-bridge", ingest.no_bridge);
  s_ingest->add_flag("--include-subagents", ingest.include_subagents);

  auto* s_overview = app.add_subcommand("overview", "Show Onboarding funnel summary, workstream clusters & DB stats");
  auto* s_home = app.add_subcommand("home", "Show the top-level role home atlas of your work");

  cmd::ExportWiki wiki;
  auto* s_wiki = app.add_subcommand("export-wiki", "Export readable Markdown Knowledge Wiki (roles + playbooks)");
  opt_text(s_wiki, "--out", wiki.out, "OUT");

  cmd::Sessions sessions;
  std::string sessions_limit = "20";
  auto* s_sessions = app.add_subcommand("sessions", "List top sessions (defaults to high_value + candidate)");
  opt_text(s_sessions, "--agent", sessions.agent, "AGENT");
  opt_text(s_sessions, "--bucket", sessions.bucket, "BUCKET");
  opt_text(s_sessions, "--cluster", sessions.cluster, "CLUSTER");
  s_sessions->add_option("--limit", sessions_limit)->type_name("LIMIT")->check(count_value());

  cmd::Mine mine;
  std::string mine_limit = "10";
  auto* s_mine = app.add_subcommand("mine", "Run 10-session sliding-window playbook mining");
  s_mine->add_option("--limit", mine_limit)->type_name("LIMIT")->check(count_value());
  text(s_mine, "--provider", mine.provider, "PROVIDER",
       "Provider: auto | offline | openai | anthropic | gemini-api | claude-cli | codex-cli | agy | gemini-cli");

  cmd::Search search;
  auto* s_search = app.add_subcommand(
      "search",
      "Local recall in under 5 ms across playbooks and sessions: BM25 ranking, four-gate filter, not-when veto");
  text(s_search, "query", search.query, "QUERY")->required();
  s_search->add_flag("--strict", search.strict,
                     "Enforce strict 4-gate threshold (for automated shadow/on error hooks)");
  text(s_search, "--collections", search.collections, "COLLECTIONS",
       "Comma-separated namespaces (e.g. \"local\" or \"local,planet:product-design\")");
  text(s_search, "--log-mode", search.log_mode, "LOG_MODE", "Record recall telemetry mode: none | manual | shadow | on");
  opt_text(s_search, "--session-id", search.session_id, "SESSION_ID",
           "Optional follow-up session_id to link this recall event for 24h closed-loop verification");
  opt_text(s_search, "--project", search.project, "PROJECT",
           "Folder the result is for; without it no project-bound card is sent or copied");

  cmd::Hook hook;
  auto* s_hook =
      app.add_subcommand("hook", "Claude Code UserPromptSubmit hook entrypoint (reads JSON payload from stdin)");
  text(s_hook, "--mode", hook.mode, "MODE",
       "Hook mode: shadow (log hits only, inject nothing) | on (inject max 2 gate-passed cards)");
  text(s_hook, "--agent", hook.agent, "AGENT", "Target agent hook schema (default: claude-code)");

  auto* s_reconcile = app.add_subcommand(
      "reconcile", "Refresh observations from explicitly linked sessions without changing card decisions");

  cmd::Playbooks playbooks;
  auto* s_playbooks = app.add_subcommand("playbooks", "List Playbook cards");
  text(s_playbooks, "--collections", playbooks.collections, "COLLECTIONS");

  cmd::Review review;
  auto* s_review = app.add_subcommand("review", "Annotation Queue 1-key review action: confirm | archive | prove");
  text(s_review, "card_id", review.card_id, "CARD_ID")->required();
  text(s_review, "action", review.action, "ACTION")->required();
  opt_text(s_review, "--note", review.note, "NOTE");

  cmd::ReadRaw raw;
  auto* s_raw = app.add_subcommand("read-raw", "Zero-copy seek raw payload on disk for a single event_id");
  text(s_raw, "event_id", raw.event_id, "EVENT_ID")->required();

  cmd::DiscoverRoles roles;
  auto* s_roles =
      app.add_subcommand("discover-roles", "AI-discover personalized occupational roles from your real local folders & tasks");
  text(s_roles, "--provider", roles.provider, "PROVIDER");

  cmd::LiveHook live;
  std::string live_provider = "claude";
  auto* s_live = app.add_subcommand("live-hook", "Forward a local lifecycle signal without forwarding the dialogue");
  s_live->add_option("--provider", live_provider)->type_name("PROVIDER")->check(hook_provider_value());
  text(s_live, "--event", live.event, "EVENT",
       "Hook event name (UserPromptSubmit | PreToolUse | PostToolUse | PermissionRequest | Notification | Stop | "
       "SessionEnd)")
      ->required();

  auto* s_providers = app.add_subcommand("providers", "Show available local model providers (APIs + host CLIs)");

  std::vector<std::string> help_topic;
  auto* s_help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  s_help->add_option("subcommand", help_topic)->type_name("SUBCOMMAND");

  ParseOutcome outcome;
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    outcome.out = app.help();
    return outcome;
  } catch (const CLI::CallForAllHelp&) {
    outcome.out = app.help("", CLI::AppFormatMode::All);
    return outcome;
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    app.exit(e, out, err);
    outcome.out = out.str();
    outcome.err = err.str();
    outcome.exit_status = 2;
    return outcome;
  }

  if (s_help->parsed()) {
    if (help_topic.empty()) {
      outcome.out = app.help();
    } else {
      CLI::App* sub = nullptr;
      try {
        sub = app.get_subcommand(help_topic.front());
      } catch (const CLI::OptionNotFound&) {
      }
      if (!sub) {
        outcome.err = "error: unrecognized subcommand '" + help_topic.front() + "'\n\n" + app.help();
        outcome.exit_status = 2;
      } else {
        outcome.out = sub->help();
      }
    }
    return outcome;
  }

  Cli cli;
  cli.db = db;
  cli.json = json;
  if (s_ingest->parsed()) cli.command = ingest;
  else if (s_overview->parsed()) cli.command = cmd::Overview{};
  else if (s_home->parsed()) cli.command = cmd::Home{};
  else if (s_wiki->parsed()) cli.command = wiki;
  else if (s_sessions->parsed()) {
    sessions.limit = *parse_count(sessions_limit);
    cli.command = sessions;
  } else if (s_mine->parsed()) {
    mine.limit = *parse_count(mine_limit);
    cli.command = mine;
  } else if (s_search->parsed()) cli.command = search;
  else if (s_hook->parsed()) cli.command = hook;
  else if (s_reconcile->parsed()) cli.command = cmd::Reconcile{};
  else if (s_playbooks->parsed()) cli.command = playbooks;
  else if (s_review->parsed()) cli.command = review;
  else if (s_raw->parsed()) cli.command = raw;
  else if (s_roles->parsed()) cli.command = roles;
  else if (s_live->parsed()) {
    live.provider = *parse_hook_provider(live_provider);
    cli.command = live;
  } else if (s_providers->parsed()) cli.command = cmd::Providers{};
  else {
    // A subcommand is required.
    outcome.err = app.help();
    outcome.exit_status = 2;
    return outcome;
  }
  outcome.cli = std::move(cli);
  return outcome;
}

}  // namespace quillmere_ctl
