/*
 * Checks how parse_cli turns an argument list into either a parsed Cli or an exit status with its
 * help or error text. Lists that must parse go through parse_ok, which hands back the Cli; its
 * command is a variant, so std::get on the expected alternative also checks which subcommand was
 * chosen. Lists that must be refused, or that ask for help, call parse_cli directly and look at
 * exit_status, out and err. The tests share no state, so they can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "cli.hpp"
#include "core_store/db/store.hpp"

namespace quillmere_ctl {
namespace {

// EXPECT_TRUE records a failure but carries on, and ASSERT_TRUE cannot be used in a function that
// returns a value, so the abort keeps an empty r.cli from being dereferenced.
Cli parse_ok(std::vector<std::string> args) {
  auto r = parse_cli(args);
  EXPECT_TRUE(r.cli.has_value()) << r.err;
  if (!r.cli) std::abort();
  return *r.cli;
}

TEST(CliParse, GlobalOptionsBeforeOrAfterTheSubcommand) {
  auto before = parse_ok({"--json", "--db", "/x.db", "overview"});
  auto after = parse_ok({"overview", "--db", "/x.db", "--json"});
  EXPECT_TRUE(before.json && after.json);
  EXPECT_EQ(before.db, "/x.db");
  EXPECT_EQ(after.db, "/x.db");
  EXPECT_TRUE(std::holds_alternative<cmd::Overview>(after.command));
}

TEST(CliParse, DefaultsAndValues) {
  EXPECT_EQ(std::get<cmd::Sessions>(parse_ok({"sessions"}).command).limit, 20u);
  // One leading plus is part of a valid count, so "+7" gives 7; a plus with no digits is refused
  // in ExitStatuses.
  EXPECT_EQ(std::get<cmd::Sessions>(parse_ok({"sessions", "--limit", "+7"}).command).limit, 7u);
  auto mine = std::get<cmd::Mine>(parse_ok({"mine"}).command);
  EXPECT_EQ(mine.limit, 10u);
  EXPECT_EQ(mine.provider, "offline");
  auto hook = std::get<cmd::Hook>(parse_ok({"hook"}).command);
  EXPECT_EQ(hook.mode, "shadow");
  EXPECT_EQ(hook.agent, "claude-code");
  // The query is one argument with a space inside; the same words as two arguments are a usage
  // error, see ExitStatuses.
  auto search = std::get<cmd::Search>(parse_ok({"search", "two words"}).command);
  EXPECT_EQ(search.query, "two words");
  EXPECT_EQ(search.collections, "local");
  // run_search knows "manual", "shadow" and "on"; "none" matches none of them, so a search without
  // --log-mode records nothing.
  EXPECT_EQ(search.log_mode, "none");
  auto review = std::get<cmd::Review>(parse_ok({"review", "c1", "confirm", "--note", "ok"}).command);
  EXPECT_EQ(review.card_id, "c1");
  EXPECT_EQ(review.action, "confirm");
  EXPECT_EQ(review.note, "ok");
  // The provider is stored as an enum, not as the text given: "claude-code" becomes
  // HookProvider::claude.
  EXPECT_EQ(std::get<cmd::LiveHook>(parse_ok({"live-hook", "--event", "Stop", "--provider", "claude-code"}).command)
                .provider,
            HookProvider::claude);
  EXPECT_EQ(std::get<cmd::LiveHook>(parse_ok({"live-hook", "--event", "Stop", "--provider", "workbuddy"}).command)
                .provider,
            HookProvider::workbuddy);
  EXPECT_FALSE(std::get<cmd::Ingest>(parse_ok({"ingest"}).command).no_bridge);
  EXPECT_TRUE(std::get<cmd::Ingest>(parse_ok({"ingest", "--no-bridge"}).command).no_bridge);
}

TEST(CliParse, ExitStatuses) {
  // Help ends with 0 and a usage error with 2, and neither yields a Cli. The long limit is ten
  // times the largest 64-bit value, so it must be refused and not wrap; a repeated --limit is
  // refused too instead of the last one winning.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{}, 2},
      {{"--help"}, 0},
      {{"sessions", "--help"}, 0},
      {{"help"}, 0},
      {{"help", "search"}, 0},
      {{"nope"}, 2},
      {{"sessions", "--limit", "-1"}, 2},
      {{"sessions", "--limit", "1.5"}, 2},
      {{"sessions", "--limit", ""}, 2},
      {{"sessions", "--limit", "+"}, 2},
      {{"sessions", "--limit", "184467440737095516150"}, 2},
      {{"sessions", "--limit", "1", "--limit", "2"}, 2},
      {{"search"}, 2},
      {{"search", "two", "words"}, 2},
      {{"live-hook"}, 2},
      {{"review", "c1"}, 2},
      {{"overview", "--bogus"}, 2},
      {{"overview", "--db", "/x\xff.db"}, 2},
  };
  for (const auto& [args, want] : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    // The loop's checks share their source lines, so the joined arguments tell which case failed.
    SCOPED_TRACE(joined);
    auto r = parse_cli(args);
    EXPECT_EQ(r.exit_status, want) << r.err;
    EXPECT_EQ(r.cli.has_value(), false);
  }
}

// Arguments naming a single subcommand are parsed with that one alone; what
// they give must not differ from the parse with every subcommand.
TEST(CliParse, OneNamedSubcommandParsesAsWithAllOfThem) {
  auto hook = parse_ok({"hook", "--mode", "on", "--db", "/x.db", "--json"});
  EXPECT_EQ(std::get<cmd::Hook>(hook.command).mode, "on");
  EXPECT_EQ(hook.db, "/x.db");
  EXPECT_TRUE(hook.json);
  // A value that is another subcommand's name.
  auto live = parse_ok({"--db", "hook", "live-hook", "--event", "hook"});
  // The first "hook" is the value of --db and the last one the value of --event, so picking the
  // subcommand by the first word that looks like one would parse this wrongly.
  EXPECT_EQ(live.db, "hook");
  EXPECT_EQ(std::get<cmd::LiveHook>(live.command).event, "hook");

  // No subcommand after all: the whole help, listing every subcommand.
  auto none = parse_cli({"--db", "hook"});
  EXPECT_EQ(none.exit_status, 2);
  EXPECT_NE(none.err.find("ingest"), std::string::npos);
  EXPECT_NE(none.err.find("live-hook"), std::string::npos);
  // With hook chosen, a second subcommand name is just a surplus argument and gives 1. An --event
  // without its value counts as a missing event and keeps 2.
  const std::pair<std::vector<std::string>, int> errors[] = {
      {{"hook", "live-hook"}, 1}, {{"hook", "--bogus"}, 1}, {{"live-hook", "--event"}, 2}, {{"hook", "extra"}, 1}};
  for (const auto& [args, want] : errors) {
    SCOPED_TRACE(args.back());
    auto r = parse_cli(args);
    EXPECT_FALSE(r.cli.has_value());
    EXPECT_EQ(r.exit_status, want);
  }
  // Help that was asked for is not a usage error, so it keeps status 0 for a hook as well.
  auto help = parse_cli({"hook", "--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("--mode"), std::string::npos);
}

// The agents run the hooks on every prompt and tool call, and status 2 makes
// them block the prompt or the tool: a hook's command line that does not
// parse ends with 1 and one line, except live-hook without its event.
TEST(CliParse, HookUsageErrorsEndWithStatusOneAndOneLine) {
  // The byte 0xff cannot occur in UTF-8. It is tried in --db before and after the subcommand and
  // in --mode, since each place must lead to status 1; "WorkBuddy" shows that provider names are
  // case-sensitive.
  const std::vector<std::string> cases[] = {
      {"--db", "/tmp/\xff/engine.sqlite3", "hook", "--mode", "on"},
      {"hook", "--db", "/tmp/\xff/engine.sqlite3"},
      {"--db", "/tmp/\xff/engine.sqlite3", "live-hook", "--event", "Stop"},
      {"hook", "--mode", "on\xff"},
      {"hook", "--mode"},
      {"hook", "--bogus"},
      {"live-hook", "--event", "Stop", "--provider", "WorkBuddy"},
      {"live-hook", "--event", "Stop", "--bogus"},
      {"live-hook", "--event", "Stop", "extra"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = parse_cli(args);
    EXPECT_FALSE(r.cli.has_value());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, testing::StartsWith("Error: "));
    // One newline in the whole text, and that one at its end, means exactly one finished line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
  // An agent name outside the list is refused with the list, in backticks.
  const auto capital = parse_cli({"live-hook", "--event", "Stop", "--provider", "Claude"});
  EXPECT_THAT(capital.err, testing::HasSubstr("unknown variant `Claude`, expected one of `claude`, `claude-code`, "
                                              "`claude_code`, `workbuddy`"));
  // The one argument the hooks require.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"live-hook"}, {"live-hook", "--provider", "claude"}, {"live-hook", "--event"}}) {
    // The event can be missing in three ways: no options at all, only another option, or --event
    // with nothing after it.
    EXPECT_EQ(parse_cli(args).exit_status, 2) << args.back();
  }
  EXPECT_EQ(parse_cli({"hook", "--help"}).exit_status, 0);
}

TEST(CliParse, DbHelpNamesTheDefaultOfThisPlatform) {
  const auto help = parse_cli({"--help"});
  ASSERT_EQ(help.exit_status, 0);
#ifdef __APPLE__
  EXPECT_THAT(help.out, testing::HasSubstr("~/Library/Application Support/Quillmere/engine.sqlite3"));
#else
  // The store's rule: an absolute XDG_DATA_HOME, else the home's data folder.
  EXPECT_EQ(core_store::xdg_data_dir("~", nullptr), "~/.local/share/Quillmere");
  // The literal "~" is passed as the home folder so that the results read like the paths in the
  // help text; nullptr stands for an unset variable.
  EXPECT_EQ(core_store::xdg_data_dir("~", "/xdg"), "/xdg/Quillmere");
  EXPECT_THAT(help.out, testing::HasSubstr("$XDG_DATA_HOME/Quillmere/engine.sqlite3 when XDG_DATA_HOME is an absolute "
                                           "path, else ~/.local/share/Quillmere/engine.sqlite3"));
  EXPECT_THAT(help.out, testing::Not(testing::HasSubstr("Library")));
#endif
}

TEST(CliParse, Counts) {
  // The largest 64-bit value still fits; one more must give nullopt, not wrap to 0. "-0" is
  // refused for its sign, although its value would be in range.
  EXPECT_EQ(parse_count("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_count("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_count("0"), 0u);
  EXPECT_EQ(parse_count("-0"), std::nullopt);
}

}  // namespace
}  // namespace quillmere_ctl
