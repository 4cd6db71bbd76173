#include "cli.hpp"

#include <algorithm>
#include <array>
#include <sstream>

#include <CLI/CLI.hpp>

#include "core_model/unicode.hpp"

namespace quillmere_ctl {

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

// Where the store puts the database when --db is absent, by the store's rule
// for the platform this runs on.
#ifdef __APPLE__
constexpr const char* kDbHelp =
    "SQLite database path (defaults to ~/Library/Application Support/Quillmere/engine.sqlite3)";
#else
constexpr const char* kDbHelp =
    "SQLite database path (defaults to $XDG_DATA_HOME/Quillmere/engine.sqlite3 when XDG_DATA_HOME is an absolute "
    "path, else ~/.local/share/Quillmere/engine.sqlite3)";
#endif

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

// Every subcommand's name, in the order of the help.
constexpr std::array<std::string_view, 16> kSubcommands{
    "ingest", "overview", "home",  "export-wiki",    "sessions",  "mine",      "search",    "hook",
    "reconcile", "playbooks", "review", "read-raw", "discover-roles", "live-hook", "providers", "help"};

// The one subcommand named among `args`, when no other name appears in them.
std::optional<std::string_view> sole_subcommand(const std::vector<std::string>& args) {
  std::optional<std::string_view> found;
  for (const std::string& a : args) {
    for (std::string_view name : kSubcommands) {
      if (a != name) continue;
      if (found && *found != name) return std::nullopt;
      found = name;
    }
  }
  return found;
}

bool parsed(const CLI::App* sub) { return sub && sub->parsed(); }

// The agents treat a hook's status 2 as "block this prompt / tool call".
// A hook command line that does not parse therefore ends with status 1 and
// one line, except when live-hook lacks its --event (or its value).
bool hook_usage_error_blocks(const CLI::ParseError& e) {
  const bool missing = dynamic_cast<const CLI::RequiredError*>(&e) || dynamic_cast<const CLI::ArgumentMismatch*>(&e);
  return missing && std::string_view(e.what()).starts_with("--event");
}

// Parses `args` with every subcommand, or with `only` alone (the global
// options and that one subcommand). The second form gives the same `Cli`
// when it parses `only`; for anything else (help, errors, no subcommand)
// its outcome is not the tool's and `parse_cli` asks the whole set.
ParseOutcome parse_with(const std::vector<std::string>& args, std::optional<std::string_view> only) {
  auto wanted = [&](std::string_view name) { return !only || *only == name; };
  CLI::App app(kAbout, "quillmere-ctl");
  app.fallthrough();  // global options also after the subcommand
  app.require_subcommand(0, 1);

  std::optional<std::string> db;
  bool json = false;
  opt_text(&app, "--db", db, "DB", kDbHelp);
  app.add_flag("--json", json, "Output compact JSON for scripting / hooks");

  // A subcommand, or none when only another one is built.
  auto sub = [&](const char* name, const std::string& about) -> CLI::App* {
    return wanted(name) ? app.add_subcommand(name, about) : nullptr;
  };

  cmd::Ingest ingest;
  auto* s_ingest = sub("ingest",
                       "Run parallel incremental ingest across all local agents (Claude Code, Codex, Antigravity, "
                       "Grok, Cursor/OpenCode bridge)");
  if (s_ingest) {
    s_ingest->add_flag("--no-bridge", ingest.no_bridge);
    s_ingest->add_flag("--include-subagents", ingest.include_subagents);
  }

  auto* s_overview = sub("overview", "Show Onboarding funnel summary, workstream clusters & DB stats");
  auto* s_home = sub("home", "Show the top-level role home atlas of your work");

  cmd::ExportWiki wiki;
  auto* s_wiki = sub("export-wiki", "Export readable Markdown Knowledge Wiki (roles + playbooks)");
  if (s_wiki) opt_text(s_wiki, "--out", wiki.out, "OUT");

  cmd::Sessions sessions;
  std::string sessions_limit = "20";
  auto* s_sessions = sub("sessions", "List top sessions (defaults to high_value + candidate)");
  if (s_sessions) {
    opt_text(s_sessions, "--agent", sessions.agent, "AGENT");
    opt_text(s_sessions, "--bucket", sessions.bucket, "BUCKET");
    opt_text(s_sessions, "--cluster", sessions.cluster, "CLUSTER");
    s_sessions->add_option("--limit", sessions_limit)->type_name("LIMIT")->check(count_value());
  }

  cmd::Mine mine;
  std::string mine_limit = "10";
  auto* s_mine = sub("mine", "Run 10-session sliding-window playbook mining");
  if (s_mine) {
    s_mine->add_option("--limit", mine_limit)->type_name("LIMIT")->check(count_value());
    text(s_mine, "--provider", mine.provider, "PROVIDER",
         "Provider: auto | offline | openai | anthropic | gemini-api | claude-cli | codex-cli | agy | gemini-cli");
  }

  cmd::Search search;
  auto* s_search = sub(
      "search",
      "Local recall in under 5 ms across playbooks and sessions: BM25 ranking, four-gate filter, not-when veto");
  if (s_search) {
    text(s_search, "query", search.query, "QUERY")->required();
    s_search->add_flag("--strict", search.strict,
                       "Enforce strict 4-gate threshold (for automated shadow/on error hooks)");
    text(s_search, "--collections", search.collections, "COLLECTIONS",
         "Comma-separated namespaces (e.g. \"local\" or \"local,planet:product-design\")");
    text(s_search, "--log-mode", search.log_mode, "LOG_MODE",
         "Record recall telemetry mode: none | manual | shadow | on");
    opt_text(s_search, "--session-id", search.session_id, "SESSION_ID",
             "Optional follow-up session_id to link this recall event for 24h closed-loop verification");
    opt_text(s_search, "--project", search.project, "PROJECT",
             "Folder the result is for; without it no project-bound card is sent or copied");
  }

  cmd::Hook hook;
  auto* s_hook = sub("hook", "Claude Code UserPromptSubmit hook entrypoint (reads JSON payload from stdin)");
  if (s_hook) {
    text(s_hook, "--mode", hook.mode, "MODE",
         "Hook mode: shadow (log hits only, inject nothing) | on (inject max 2 gate-passed cards)");
    text(s_hook, "--agent", hook.agent, "AGENT", "Target agent hook schema (default: claude-code)");
  }

  auto* s_reconcile =
      sub("reconcile", "Refresh observations from explicitly linked sessions without changing card decisions");

  cmd::Playbooks playbooks;
  auto* s_playbooks = sub("playbooks", "List Playbook cards");
  if (s_playbooks) text(s_playbooks, "--collections", playbooks.collections, "COLLECTIONS");

  cmd::Review review;
  auto* s_review = sub("review", "Annotation Queue 1-key review action: confirm | archive | prove");
  if (s_review) {
    text(s_review, "card_id", review.card_id, "CARD_ID")->required();
    text(s_review, "action", review.action, "ACTION")->required();
    opt_text(s_review, "--note", review.note, "NOTE");
  }

  cmd::ReadRaw raw;
  auto* s_raw = sub("read-raw", "Zero-copy seek raw payload on disk for a single event_id");
  if (s_raw) text(s_raw, "event_id", raw.event_id, "EVENT_ID")->required();

  cmd::DiscoverRoles roles;
  auto* s_roles =
      sub("discover-roles", "AI-discover personalized occupational roles from your real local folders & tasks");
  if (s_roles) text(s_roles, "--provider", roles.provider, "PROVIDER");

  cmd::LiveHook live;
  std::string live_provider = "claude";
  auto* s_live = sub("live-hook", "Forward a local lifecycle signal without forwarding the dialogue");
  if (s_live) {
    s_live->add_option("--provider", live_provider)->type_name("PROVIDER")->check(hook_provider_value());
    text(s_live, "--event", live.event, "EVENT",
         "Hook event name (UserPromptSubmit | PreToolUse | PostToolUse | PermissionRequest | Notification | Stop | "
         "SessionEnd)")
        ->required();
  }

  auto* s_providers = sub("providers", "Show available local model providers (APIs + host CLIs)");

  std::vector<std::string> help_topic;
  auto* s_help = sub("help", "Print this message or the help of the given subcommand");
  if (s_help) s_help->add_option("subcommand", help_topic)->type_name("SUBCOMMAND");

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
    const auto entered = app.get_subcommands();
    const bool in_hook = std::any_of(entered.begin(), entered.end(),
                                     [&](const CLI::App* a) { return a && (a == s_hook || a == s_live); });
    if (in_hook && !hook_usage_error_blocks(e)) {
      outcome.err = "Error: ";
      outcome.err.append(core_model::unicode::debug_quoted(std::string("命令行有误: ") + e.what())).append("\n");
      outcome.exit_status = 1;
      return outcome;
    }
    std::ostringstream out, err;
    app.exit(e, out, err);
    outcome.out = out.str();
    outcome.err = err.str();
    outcome.exit_status = 2;
    return outcome;
  }

  if (parsed(s_help)) {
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
  if (parsed(s_ingest)) cli.command = ingest;
  else if (parsed(s_overview)) cli.command = cmd::Overview{};
  else if (parsed(s_home)) cli.command = cmd::Home{};
  else if (parsed(s_wiki)) cli.command = wiki;
  else if (parsed(s_sessions)) {
    sessions.limit = *parse_count(sessions_limit);
    cli.command = sessions;
  } else if (parsed(s_mine)) {
    mine.limit = *parse_count(mine_limit);
    cli.command = mine;
  } else if (parsed(s_search)) cli.command = search;
  else if (parsed(s_hook)) cli.command = hook;
  else if (parsed(s_reconcile)) cli.command = cmd::Reconcile{};
  else if (parsed(s_playbooks)) cli.command = playbooks;
  else if (parsed(s_review)) cli.command = review;
  else if (parsed(s_raw)) cli.command = raw;
  else if (parsed(s_roles)) cli.command = roles;
  else if (parsed(s_live)) {
    live.provider = *parse_hook_provider(live_provider);
    cli.command = live;
  } else if (parsed(s_providers)) cli.command = cmd::Providers{};
  else {
    // A subcommand is required.
    outcome.err = app.help();
    outcome.exit_status = 2;
    return outcome;
  }
  outcome.cli = std::move(cli);
  return outcome;
}

}  // namespace

ParseOutcome parse_cli(const std::vector<std::string>& args) {
  // The hooks start once per agent event: when the arguments name a single
  // subcommand, building that one alone spares building the whole set (a
  // fifth of a millisecond). Help and every usage error come from the whole
  // set, as they name or list the others.
  if (const auto only = sole_subcommand(args); only && *only != "help") {
    ParseOutcome one = parse_with(args, only);
    if (one.cli) return one;
  }
  return parse_with(args, std::nullopt);
}

}  // namespace quillmere_ctl
