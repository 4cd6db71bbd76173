#include "cli.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <tuple>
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
                   : "unknown variant `" + s + "`, expected one of `claude`, `claude-code`, `claude_code`, `workbuddy`";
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

// The subcommands of one parse: which are built, the records their values
// land in (kept alive for the parse), and how each turns into its `Command`.
struct Subcommands {
  CLI::App& app;
  std::optional<std::string_view> only;
  // Each built subcommand with the command it gives once parsed.
  std::vector<std::pair<CLI::App*, std::function<Command()>>> built;
  CLI::App* hook = nullptr;  // the two hook entry points, whose usage errors end differently
  CLI::App* live = nullptr;
  CLI::App* help = nullptr;
  std::vector<std::string> help_topic;

  // A subcommand, or none when only another one is built.
  CLI::App* add(const char* name, const std::string& about, std::function<Command()> take) {
    if (only && *only != name) return nullptr;
    CLI::App* s = app.add_subcommand(name, about);
    built.emplace_back(s, std::move(take));
    return s;
  }

  // A subcommand whose command is its record as parsed.
  template <class C>
  std::pair<CLI::App*, std::shared_ptr<C>> add_record(const char* name, const std::string& about) {
    auto record = std::make_shared<C>();
    CLI::App* s = add(name, about, [record] { return Command(*record); });
    return {s, record};
  }

  // A subcommand whose record takes one more text, given as `initial`
  // unless an option sets it, by `finish` once parsed (the text was checked).
  template <class C>
  std::tuple<CLI::App*, std::shared_ptr<C>, std::shared_ptr<std::string>> add_record_with_text(
      const char* name, const std::string& about, std::string initial, void (*finish)(C&, const std::string&)) {
    auto record = std::make_shared<C>();
    auto extra = std::make_shared<std::string>(std::move(initial));
    CLI::App* s = add(name, about, [record, extra, finish] {
      finish(*record, *extra);
      return Command(*record);
    });
    return {s, record, extra};
  }

  // The command of the subcommand that was parsed, if any was.
  std::optional<Command> parsed_command() const {
    for (const auto& [s, take] : built)
      if (parsed(s)) return take();
    return std::nullopt;
  }
};

void add_ingest(Subcommands& subs) {
  auto [s, ingest] = subs.add_record<cmd::Ingest>(
      "ingest",
      "Run parallel incremental ingest across all local agents (Claude Code, Codex, Antigravity, "
      "Grok, Cursor/OpenCode bridge)");
  if (!s) return;
  s->add_flag("--no-bridge", ingest->no_bridge);
  s->add_flag("--include-subagents", ingest->include_subagents);
}

void add_overview(Subcommands& subs) {
  subs.add_record<cmd::Overview>("overview", "Show Onboarding funnel summary, workstream clusters & DB stats");
}

void add_home(Subcommands& subs) {
  subs.add_record<cmd::Home>("home", "Show the top-level role home atlas of your work");
}

void add_export_wiki(Subcommands& subs) {
  auto [s, wiki] =
      subs.add_record<cmd::ExportWiki>("export-wiki", "Export readable Markdown Knowledge Wiki (roles + playbooks)");
  if (s) opt_text(s, "--out", wiki->out, "OUT");
}

void add_sessions(Subcommands& subs) {
  auto [s, sessions, limit] = subs.add_record_with_text<cmd::Sessions>(
      "sessions", "List top sessions (defaults to high_value + candidate)", "20",
      [](cmd::Sessions& c, const std::string& text) { c.limit = *parse_count(text); });
  if (!s) return;
  opt_text(s, "--agent", sessions->agent, "AGENT");
  opt_text(s, "--bucket", sessions->bucket, "BUCKET");
  opt_text(s, "--cluster", sessions->cluster, "CLUSTER");
  s->add_option("--limit", *limit)->type_name("LIMIT")->check(count_value());
}

void add_mine(Subcommands& subs) {
  auto [s, mine, limit] = subs.add_record_with_text<cmd::Mine>(
      "mine", "Run 10-session sliding-window playbook mining", "10",
      [](cmd::Mine& c, const std::string& text) { c.limit = *parse_count(text); });
  if (!s) return;
  s->add_option("--limit", *limit)->type_name("LIMIT")->check(count_value());
  text(s, "--provider", mine->provider, "PROVIDER",
       "Provider: auto | offline | openai | anthropic | gemini-api | claude-cli | codex-cli | agy | gemini-cli");
}

void add_search(Subcommands& subs) {
  auto [s, search] = subs.add_record<cmd::Search>(
      "search",
      "Local recall in under 5 ms across playbooks and sessions: BM25 ranking, four-gate filter, not-when veto");
  if (!s) return;
  text(s, "query", search->query, "QUERY")->required();
  s->add_flag("--strict", search->strict, "Enforce strict 4-gate threshold (for automated shadow/on error hooks)");
  text(s, "--collections", search->collections, "COLLECTIONS",
       "Comma-separated namespaces (e.g. \"local\" or \"local,planet:product-design\")");
  text(s, "--log-mode", search->log_mode, "LOG_MODE", "Record recall telemetry mode: none | manual | shadow | on");
  opt_text(s, "--session-id", search->session_id, "SESSION_ID",
           "Optional follow-up session_id to link this recall event for 24h closed-loop verification");
  opt_text(s, "--project", search->project, "PROJECT",
           "Folder the result is for; without it no project-bound card is sent or copied");
}

void add_hook(Subcommands& subs) {
  auto [s, hook] = subs.add_record<cmd::Hook>(
      "hook", "Claude Code UserPromptSubmit hook entrypoint (reads JSON payload from stdin)");
  subs.hook = s;
  if (!s) return;
  text(s, "--mode", hook->mode, "MODE",
       "Hook mode: shadow (log hits only, inject nothing) | on (inject max 2 gate-passed cards)");
  text(s, "--agent", hook->agent, "AGENT", "Target agent hook schema (default: claude-code)");
}

void add_reconcile(Subcommands& subs) {
  subs.add_record<cmd::Reconcile>(
      "reconcile", "Refresh observations from explicitly linked sessions without changing card decisions");
}

void add_playbooks(Subcommands& subs) {
  auto [s, playbooks] = subs.add_record<cmd::Playbooks>("playbooks", "List Playbook cards");
  if (s) text(s, "--collections", playbooks->collections, "COLLECTIONS");
}

void add_review(Subcommands& subs) {
  auto [s, review] =
      subs.add_record<cmd::Review>("review", "Annotation Queue 1-key review action: confirm | archive | prove");
  if (!s) return;
  text(s, "card_id", review->card_id, "CARD_ID")->required();
  text(s, "action", review->action, "ACTION")->required();
  opt_text(s, "--note", review->note, "NOTE");
}

void add_read_raw(Subcommands& subs) {
  auto [s, raw] = subs.add_record<cmd::ReadRaw>("read-raw", "Zero-copy seek raw payload on disk for a single event_id");
  if (s) text(s, "event_id", raw->event_id, "EVENT_ID")->required();
}

void add_discover_roles(Subcommands& subs) {
  auto [s, roles] = subs.add_record<cmd::DiscoverRoles>(
      "discover-roles", "AI-discover personalized occupational roles from your real local folders & tasks");
  if (s) text(s, "--provider", roles->provider, "PROVIDER");
}

void add_live_hook(Subcommands& subs) {
  auto [s, live, provider] = subs.add_record_with_text<cmd::LiveHook>(
      "live-hook", "Forward a local lifecycle signal without forwarding the dialogue", "claude",
      [](cmd::LiveHook& c, const std::string& text) { c.provider = *parse_hook_provider(text); });
  subs.live = s;
  if (!s) return;
  s->add_option("--provider", *provider)->type_name("PROVIDER")->check(hook_provider_value());
  text(s, "--event", live->event, "EVENT",
       "Hook event name (UserPromptSubmit | PreToolUse | PostToolUse | PermissionRequest | Notification | Stop | "
       "SessionEnd)")
      ->required();
}

void add_providers(Subcommands& subs) {
  subs.add_record<cmd::Providers>("providers", "Show available local model providers (APIs + host CLIs)");
}

// Help is no command: it is answered by the parse itself.
void add_help(Subcommands& subs) {
  if (subs.only && *subs.only != "help") return;
  subs.help = subs.app.add_subcommand("help", "Print this message or the help of the given subcommand");
  subs.help->add_option("subcommand", subs.help_topic)->type_name("SUBCOMMAND");
}

// The outcome of a command line that did not parse.
ParseOutcome usage_error(CLI::App& app, const Subcommands& subs, const CLI::ParseError& e) {
  ParseOutcome outcome;
  const auto entered = app.get_subcommands();
  const bool in_hook = std::any_of(entered.begin(), entered.end(),
                                   [&](const CLI::App* a) { return a && (a == subs.hook || a == subs.live); });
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

// The answer of the help subcommand: the whole help or one subcommand's.
ParseOutcome help_answer(CLI::App& app, const std::vector<std::string>& help_topic) {
  ParseOutcome outcome;
  if (help_topic.empty()) {
    outcome.out = app.help();
    return outcome;
  }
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
  return outcome;
}

// Parses `args` with every subcommand, or with `only` alone (the global
// options and that one subcommand). The second form gives the same `Cli`
// when it parses `only`; for anything else (help, errors, no subcommand)
// its outcome is not the tool's and `parse_cli` asks the whole set.
ParseOutcome parse_with(const std::vector<std::string>& args, std::optional<std::string_view> only) {
  CLI::App app(kAbout, "quillmere-ctl");
  app.fallthrough();  // global options also after the subcommand
  app.require_subcommand(0, 1);

  std::optional<std::string> db;
  bool json = false;
  opt_text(&app, "--db", db, "DB", kDbHelp);
  app.add_flag("--json", json, "Output compact JSON for scripting / hooks");

  // In the order of the help.
  Subcommands subs{app, only, {}, nullptr, nullptr, nullptr, {}};
  add_ingest(subs);
  add_overview(subs);
  add_home(subs);
  add_export_wiki(subs);
  add_sessions(subs);
  add_mine(subs);
  add_search(subs);
  add_hook(subs);
  add_reconcile(subs);
  add_playbooks(subs);
  add_review(subs);
  add_read_raw(subs);
  add_discover_roles(subs);
  add_live_hook(subs);
  add_providers(subs);
  add_help(subs);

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
    return usage_error(app, subs, e);
  }

  if (parsed(subs.help)) return help_answer(app, subs.help_topic);

  auto command = subs.parsed_command();
  if (!command) {
    // A subcommand is required.
    outcome.err = app.help();
    outcome.exit_status = 2;
    return outcome;
  }
  outcome.cli = Cli{db, json, std::move(*command)};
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
