// The engine's hook entries in Claude settings: command texts, recognition,
// install / replace / remove as text-to-text edits, and the live hook status.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>

#include "core_model/testing/temp_dir.hpp"
#include "deploy/files.hpp"
#include "deploy/hook_entries.hpp"

namespace {

namespace fs = std::filesystem;
namespace d = quillmere_engine::deploy;
using J = d::SettingsJson;
using d::LiveHookStatus;

// Both are plain strings here. The test that really runs a command makes its own tool and paths.
const std::string CTL = "/opt/qm/quillmere-ctl";
const std::string DB = "/data/qm.sqlite3";

// A live command without the check of the tool. The paths go between single quotes as they are, so
// it fits only paths that hold no single quote.
std::string form_a(const std::string& ctl, std::string_view event, const std::string& db) {
  return "'" + ctl + "' live-hook --event " + std::string(event) + " --db '" + db + "' # quillmere:live";
}
// The same call with double quotes and no closing marker. It is recognised as the engine's, but
// live_hook_status reports it as due for repair even when both paths are right.
std::string form_b(const std::string& ctl, std::string_view event, const std::string& db) {
  return "\"" + ctl + "\" live-hook --event " + std::string(event) + " --db \"" + db + "\"";
}
// The timeout of 3 is the one that install_live_hooks writes, so a fresh live entry can be
// compared with this one as a whole. The recall hook has a timeout of 5 and is spelled out where
// it is expected.
J entry(const std::string& command, std::string_view type = "command") {
  return J{{"command", command}, {"timeout", 3}, {"type", std::string(type)}};
}
// Wraps entries in the "hooks" member that Claude settings use for a group. Entries placed in an
// event's array without it are the flat shape, which is recognised too.
J group(J entries) { return J{{"hooks", std::move(entries)}}; }
// A bare entry without a timeout. Tests place it flat or inside group() to check that an edit
// leaves the user's hooks alone.
const J USER_HOOK = J{{"command", "notify-send hi"}, {"type", "command"}};

// A settings document whose "hooks".E is `array_of(E)` for each live event
// (events for which it returns null are left out), plus a foreign member.
J settings_with(const std::function<J(std::string_view)>& array_of) {
  J hooks = J::object();
  for (auto e : d::LIVE_HOOK_EVENTS) {
    // A null answer means that the event gets no member at all, which is not the same as an empty
    // array: an empty array stays through a removal.
    J a = array_of(e);
    if (!a.is_null()) hooks[std::string(e)] = std::move(a);
  }
  // The "model" member lets tests see that an edit keeps what it does not own.
  return J{{"hooks", std::move(hooks)}, {"model", "opus"}};
}
// The plainest full install: each live event has one group with one entry, and cmd gives the
// command for the event's name.
J grouped(std::function<std::string(std::string_view)> cmd) {
  return settings_with([=](std::string_view e) { return J::array({group(J::array({entry(cmd(e))}))}); });
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

J parse(const std::string& text) { return J::parse(text); }

// Pins the command texts letter by letter, since recognition goes by their exact form: a change
// here would make commands already in users' settings count as foreign.
TEST(HookEntries, CommandTexts) {
  EXPECT_EQ(d::shell_quote(""), "''");
  // A single quote cannot be escaped inside single quotes, so the quoted text is closed, an
  // escaped quote is added and the quotes open again: it's becomes 'it'\''s'.
  EXPECT_EQ(d::shell_quote("/tmp/it's/quillmere-ctl"), "'/tmp/it'\\''s/quillmere-ctl'");
  EXPECT_EQ(d::live_hook_command("/tmp/it's/quillmere-ctl", "Stop", "/d b"),
            "cli='/tmp/it'\\''s/quillmere-ctl'; if [ -f \"$cli\" ] && [ -x \"$cli\" ] && [ ! -L \"$cli\" ]; "
            "then exec \"$cli\" live-hook --event Stop --db '/d b'; fi # quillmere:live");
  // The recall command has the same check of the tool but no marker at its end, so it has to be
  // recognised by its form alone.
  EXPECT_EQ(d::recall_hook_command(CTL, "shadow", DB),
            "cli='/opt/qm/quillmere-ctl'; if [ -f \"$cli\" ] && [ -x \"$cli\" ] && [ ! -L \"$cli\" ]; "
            "then exec \"$cli\" hook --mode shadow --db '/data/qm.sqlite3'; fi");
}

// The written command runs the tool with its arguments intact whatever the
// paths hold, and does nothing through a link or a missing file.
TEST(HookEntries, CommandRunsToolOnlyWhenRegularAndExecutable) {
  core_model::testing::TempDir tmp;
  // Blanks, a quote, a variable and backticks in one folder name: badly quoted, each would split
  // the path or be expanded by the shell.
  const fs::path dir = tmp.path() / "it's a $HOME `x` dir";
  const fs::path tool = dir / "quillmere-ctl";
  // The tool prints each argument in its own brackets, so an argument that was split or expanded
  // would show. The exit code 7 is there to see whether it comes through to the caller.
  write(tool, "#!/bin/sh\nprintf '[%s]' \"$@\"\nexit 7\n");
  fs::permissions(tool, fs::perms::owner_all);
  fs::create_symlink(tool, tmp.path() / "link-ctl");
  const std::string db = (tmp.path() / "d b's $(id).sqlite3").string();

  // Puts the command in a script file and runs that, so the shell started by popen sees only the
  // file's path and the command itself is parsed once. The process id in the name keeps test
  // processes that run side by side apart.
  const auto run = [](const std::string& cmd, int* status) {
    const std::string script = cmd + "\n";
    const fs::path file = fs::temp_directory_path() / ("qm-hook-cmd-" + std::to_string(::getpid()));
    std::ofstream(file) << script;
    FILE* p = ::popen(("/bin/sh " + file.string()).c_str(), "r");
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    *status = ::pclose(p);
    fs::remove(file);
    return out;
  };
  int status = 0;
  EXPECT_EQ(run(d::live_hook_command(tool.string(), "Stop", db), &status),
            "[live-hook][--event][Stop][--db][" + db + "]");
  // The command starts the tool with exec, so the tool takes the shell's place and its exit code
  // is the command's.
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(run(d::recall_hook_command(tool.string(), "on", db), &status), "[hook][--mode][on][--db][" + db + "]");
  // With a link the -L test fails, and with a missing file the -f test does. A shell "if" that
  // takes no branch ends with 0, so a hook whose tool has gone stays silent instead of reporting
  // an error.
  for (const fs::path& other : {tmp.path() / "link-ctl", tmp.path() / "missing"}) {
    EXPECT_EQ(run(d::live_hook_command(other.string(), "Stop", db), &status), "") << other;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(HookEntries, RecognitionByExactCommandForms) {
  const std::string quoted_ctl = "/tmp/it's/quillmere-ctl";
  const std::string recall = d::recall_hook_command(CTL, "on", DB);
  struct Case {
    J entry;
    bool live;
    bool recall;
  };
  // A command has to match as a whole: text before or after it makes it the user's own. The tool's
  // file name must be exactly quillmere-ctl, the event one of the live events, and the mode a
  // known one, so "quillmere-ctl-old", "Custom" and "off" are not recognised. A "command" that is
  // no string, or an entry that is no object, gives false rather than an error.
  const Case cases[] = {
      {entry(d::live_hook_command(CTL, "Stop", DB)), true, false},
      {entry(d::live_hook_command(quoted_ctl, "PostToolUseFailure", "/d'b")), true, false},
      {entry(form_a(CTL, "Stop", DB)), true, false},
      {entry(form_b(CTL, "Stop", DB)), true, false},
      {entry(recall), false, true},
      {entry(d::recall_hook_command(quoted_ctl, "shadow", DB)), false, true},
      // The user's own commands that only mention the tool or the marker.
      {entry("anything # quillmere:live"), false, false},
      {entry("quillmere-ctl hook --mode shadow"), false, false},
      {entry("my-wrap /opt/qm/quillmere-ctl hook --mode on | tee /tmp/log"), false, false},
      {entry(recall + "; notify-send done"), false, false},
      {entry(d::recall_hook_command(CTL, "off", DB)), false, false},
      {entry(d::recall_hook_command("/opt/qm/other-tool", "on", DB)), false, false},
      {entry(d::live_hook_command(CTL, "Custom", DB)), false, false},
      {entry(d::live_hook_command("/opt/qm/quillmere-ctl-old", "Stop", DB)), false, false},
      {entry("'" + CTL + "' live-hook --event Stop --db '" + DB + "' # quillmere:live; rm -rf ~"), false, false},
      {entry("/x/quillmere-ctl\" live-hook --event Stop --db \"/d\""), false, false},  // no leading quote
      {entry("\"/x/quillmere-ctl\" live-hook --event Stop --db \"/d"), false, false},  // unclosed
      {J{{"command", 5}}, false, false},
      {J{{"type", "command"}}, false, false},
      {USER_HOOK, false, false},
      {J(recall), false, false},
  };
  // Both checks run on each entry. An entry taken for the other kind would be removed or replaced
  // by the wrong edit.
  for (const auto& c : cases) {
    EXPECT_EQ(d::is_live_hook_entry(c.entry), c.live) << c.entry.dump();
    EXPECT_EQ(d::is_recall_hook_entry(c.entry), c.recall) << c.entry.dump();
  }
  // Parsing undoes the shell quoting, so the paths come back as they were before. For a live
  // command "arg" holds the event's name.
  auto parsed = d::parse_engine_command(d::live_hook_command(quoted_ctl, "Stop", "/d'b"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->ctl, quoted_ctl);
  EXPECT_EQ(parsed->db, "/d'b");
  EXPECT_EQ(parsed->arg, "Stop");
}

TEST(HookEntries, LiveHookStatusOfSettingsDocuments) {
  core_model::testing::TempDir tmp;
  // An empty optional stands for a tool that could not be found, which two of the cases below use.
  const std::optional<std::string> ctl = CTL;
  const auto current = [](std::string_view e) { return d::live_hook_command(CTL, e, DB); };
  J with_users = grouped(current);
  // The engine's entry is the second one in the second group, so the status has to look through
  // all groups of the event and not just at the first entry.
  with_users["hooks"]["Stop"] = J::array({group(J::array({USER_HOOK})), group(J::array({USER_HOOK, entry(current("Stop"))}))});
  // The other events still have their entries, so one event of the wrong type makes the install
  // incomplete rather than absent.
  J with_bad_event = grouped(current);
  with_bad_event["hooks"]["Stop"] = "x";
  // The extra entry is flat and lacks a timeout, yet it carries the current command and so counts
  // as a second one.
  J twice = grouped(current);
  twice["hooks"]["Notification"].push_back(J{{"command", current("Notification")}, {"type", "command"}});

  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> ctl;
    LiveHookStatus want;
  };
  // Installed needs exactly one entry with the right tool and database under each live event.
  // Engine entries that fall short of this give NeedsRepair, as do entries whose tool cannot be
  // found. A document without engine entries, or one that the strict reader refuses, gives
  // NotInstalled.
  const Case cases[] = {
      {"current form", grouped(current).dump(2), ctl, LiveHookStatus::Installed},
      {"form A", grouped([](auto e) { return form_a(CTL, e, DB); }).dump(), ctl, LiveHookStatus::Installed},
      // Form B's paths are not shell-quoted: installed, but due for a rewrite.
      {"form B", grouped([](auto e) { return form_b(CTL, e, DB); }).dump(), ctl, LiveHookStatus::NeedsRepair},
      {"flat entries",
       settings_with([&](auto e) { return J::array({USER_HOOK, entry(current(e))}); }).dump(), ctl,
       LiveHookStatus::Installed},
      {"other users' hooks beside", with_users.dump(), ctl, LiveHookStatus::Installed},
      {"wrong tool path", grouped([](auto e) { return d::live_hook_command("/old/quillmere-ctl", e, DB); }).dump(),
       ctl, LiveHookStatus::NeedsRepair},
      {"wrong database", grouped([](auto e) { return form_a(CTL, e, "/other.sqlite3"); }).dump(), ctl,
       LiveHookStatus::NeedsRepair},
      {"three events",
       settings_with([&](auto e) {
         // Three events get a current entry. The rest return null, and settings_with leaves them
         // out.
         return e == "Stop" || e == "PreToolUse" || e == "SessionEnd" ? J::array({group(J::array({entry(current(e))}))})
                                                                       : J();
       }).dump(),
       ctl, LiveHookStatus::NeedsRepair},
      {"one event not an array", with_bad_event.dump(), ctl, LiveHookStatus::NeedsRepair},
      {"two entries under one event", twice.dump(), ctl, LiveHookStatus::NeedsRepair},
      {"entries, tool not found", grouped(current).dump(), std::nullopt, LiveHookStatus::NeedsRepair},
      {"no entries, tool not found", R"({"hooks":{"Stop":[{"hooks":[]}]}})", std::nullopt,
       LiveHookStatus::NotInstalled},
      {"only foreign hooks", settings_with([](auto) { return J::array({USER_HOOK}); }).dump(), ctl,
       LiveHookStatus::NotInstalled},
      {"no hooks member", R"({"model":"x"})", ctl, LiveHookStatus::NotInstalled},
      {"hooks not an object", R"({"hooks":[1]})", ctl, LiveHookStatus::NotInstalled},
      {"root an array", "[" + grouped(current).dump() + "]", ctl, LiveHookStatus::NotInstalled},
      {"malformed JSON", grouped(current).dump().substr(1), ctl, LiveHookStatus::NotInstalled},
      {"repeated key", R"({"hooks":{},"hooks":{}})", ctl, LiveHookStatus::NotInstalled},
      {"trailing text", grouped(current).dump() + " x", ctl, LiveHookStatus::NotInstalled},
      {"invalid UTF-8", "{\"m\":\"\xff\"," + grouped(current).dump().substr(1), ctl, LiveHookStatus::NotInstalled},
      {"empty file", "", ctl, LiveHookStatus::NotInstalled},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The files are numbered in table order, so s0.json holds the current form; the link at the
    // end of this test relies on that.
    const fs::path p = tmp.path() / ("s" + std::to_string(i++) + ".json");
    write(p, c.text);
    EXPECT_EQ(d::live_hook_status(p, c.ctl, DB), c.want) << c.name;
  }

  // Tool, database and event are all right here, but an entry of type "http" does not run a
  // command, so it does not count as a working install.
  J typed = grouped(current);
  typed["hooks"]["PreToolUse"][0]["hooks"][0]["type"] = "http";
  write(tmp.path() / "typed.json", typed.dump());
  EXPECT_EQ(d::live_hook_status(tmp.path() / "typed.json", ctl, DB), LiveHookStatus::NeedsRepair);

  // Paths that are not a regular file: missing, a folder, a FIFO (which must
  // not block the reader), a link to a regular file is followed.
  EXPECT_EQ(d::live_hook_status(tmp.path() / "missing.json", ctl, DB), LiveHookStatus::NotInstalled);
  EXPECT_EQ(d::live_hook_status(tmp.path(), ctl, DB), LiveHookStatus::NotInstalled);
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(d::live_hook_status(tmp.path() / "fifo.json", ctl, DB), LiveHookStatus::NotInstalled);
  fs::create_symlink(tmp.path() / "s0.json", tmp.path() / "link.json");
  EXPECT_EQ(d::live_hook_status(tmp.path() / "link.json", ctl, DB), LiveHookStatus::Installed);
}

TEST(HookEntries, WritingRuleSortsIndentsAndEndsWithNewline) {
  // The members arrive out of order and compact. Each level comes out sorted, so "a" and "hooks"
  // come before "z", and "a" before "b" inside it. Empty containers stay on one line, é and / are
  // written as they are, and the control character keeps its escape.
  auto r = d::set_recall_hook(R"({"z":{"b":[],"a":{}},"hooks":{"Stop":[1.5,"é/\u0001"]},"a":-3})", "cmd");
  ASSERT_TRUE(r);
  // The flag tells whether an engine entry of this kind was there before the edit, and the input
  // has none.
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->text,
            "{\n"
            "  \"a\": -3,\n"
            "  \"hooks\": {\n"
            "    \"Stop\": [\n"
            "      1.5,\n"
            "      \"é/\\u0001\"\n"
            "    ],\n"
            "    \"UserPromptSubmit\": [\n"
            "      {\n"
            "        \"hooks\": [\n"
            "          {\n"
            "            \"command\": \"cmd\",\n"
            "            \"timeout\": 5,\n"
            "            \"type\": \"command\"\n"
            "          }\n"
            "        ]\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"z\": {\n"
            "    \"a\": {},\n"
            "    \"b\": []\n"
            "  }\n"
            "}\n");
}

// Every number of the user's file keeps its text through each edit, however
// it was written; members stay sorted and indented by two blanks.
TEST(HookEntries, NumbersKeepTheirText) {
  // Many of these change when read into a number and printed again: 1.50 would lose its zero and
  // 1E5 its spelling. 18446744073709551615 is the largest unsigned 64-bit value and the one after
  // it no longer fits, and the two negative ones lie on either side of the signed limit.
  const std::vector<std::string> numbers = {
      "12345678901234567890123", "1E5", "-0", "1.50", "-0.0", "1e-7", "0.1", "-12", "0", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "3.0", "2.5E+300"};
  std::string list;
  for (const auto& n : numbers) list += (list.empty() ? "" : ",") + n;
  const std::string text = R"({"nums":[)" + list + R"(],"deep":{"y":1E5,"x":-0}})";
  auto expect_numbers = [&](const std::expected<d::SettingsEdit, d::DeployError>& edit, const char* step) {
    ASSERT_TRUE(edit) << step;
    const std::string& out = edit->text;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      // Matches from the line start with its indent to the comma or the closing bracket, so "0"
      // cannot be found inside "-0", nor "1.50" inside a longer number.
      const std::string line = "\n    " + numbers[i] + (i + 1 < numbers.size() ? ",\n" : "\n  ]");
      EXPECT_NE(out.find(line), std::string::npos) << step << ": " << numbers[i] << "\n" << out;
    }
    EXPECT_NE(out.find("{\n  \"deep\": {\n    \"x\": -0,\n    \"y\": 1E5\n  },\n"), std::string::npos) << step << out;
  };
  // The steps build on one another: removal and second install work on the text that the first
  // edit wrote, so a number changed on the second pass would show too.
  const auto recall = d::set_recall_hook(text, d::recall_hook_command(CTL, "on", DB));
  expect_numbers(recall, "recall set");
  expect_numbers(d::remove_recall_hook(recall->text), "recall removed");
  const auto live = d::install_live_hooks(text, CTL, DB);
  expect_numbers(live, "live installed");
  expect_numbers(d::install_live_hooks(live->text, CTL, DB), "live installed again");
  expect_numbers(d::remove_live_hooks(live->text), "live removed");
  // Removal after an install into this file gives what writing it alone gives.
  const auto unrecalled = d::remove_recall_hook(recall->text);
  ASSERT_TRUE(unrecalled);
  // Both removals end in the same text, since neither leaves a trace of its hook and both write
  // the rest by the same rule.
  EXPECT_EQ(d::remove_live_hooks(live->text)->text, unrecalled->text);
}

TEST(HookEntries, RecallHookSetAndRemove) {
  const std::string recall = d::recall_hook_command(CTL, "on", DB);
  const std::string live = d::live_hook_command(CTL, "UserPromptSubmit", DB);
  // Four items under one event: a recall entry with another mode and database beside a user's
  // hook, a live entry in its own group, a flat recall entry, and a user's command that only
  // resembles the recall one.
  J doc = {{"hooks",
            {{"UserPromptSubmit",
              J::array({group(J::array({entry(d::recall_hook_command(CTL, "shadow", "/old.db")), USER_HOOK})),
                        group(J::array({entry(live)})), J{{"command", d::recall_hook_command("x/quillmere-ctl", "on", DB)}},
                        group(J::array({entry("echo quillmere-ctl hook --mode on")}))})}}}};
  auto set = d::set_recall_hook(doc.dump(), recall);
  ASSERT_TRUE(set);
  // True because recall entries were there. Both are taken out, whatever tool, mode or database
  // they name, and one new group is put at the end.
  EXPECT_TRUE(set->flag);
  const J ups = parse(set->text)["hooks"]["UserPromptSubmit"];
  // The first group stays because the user's hook is still in it, the flat recall entry is gone,
  // and the live group and the echo command are untouched. With the new group that makes four.
  ASSERT_EQ(ups.size(), 4u);
  EXPECT_EQ(ups[0], group(J::array({USER_HOOK})));
  EXPECT_EQ(ups[1], group(J::array({entry(live)})));
  EXPECT_EQ(ups[2], group(J::array({entry("echo quillmere-ctl hook --mode on")})));  // the user's own
  EXPECT_EQ(ups[3], group(J::array({J{{"command", recall}, {"timeout", 5}, {"type", "command"}}})));

  auto again = d::set_recall_hook(set->text, recall);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->flag);
  // Setting the same command again takes out the last group and adds an equal one at the end, so
  // the text does not change and entries do not pile up.
  EXPECT_EQ(again->text, set->text);

  auto removed = d::remove_recall_hook(set->text);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->flag);
  // The group that held nothing but the engine's entry goes with it; the groups of others keep
  // their order.
  EXPECT_EQ(parse(removed->text)["hooks"]["UserPromptSubmit"],
            J::array({group(J::array({USER_HOOK})), group(J::array({entry(live)})),
                      group(J::array({entry("echo quillmere-ctl hook --mode on")}))}));

  // Removal undoes an install into a file without hooks: what it emptied goes.
  const std::string plain = "{\n  \"model\": \"opus\"\n}\n";
  auto installed = d::set_recall_hook(plain, recall);
  ASSERT_TRUE(installed);
  auto undone = d::remove_recall_hook(installed->text);
  ASSERT_TRUE(undone);
  EXPECT_TRUE(undone->flag);
  // The removal empties the group, then the event's array, then "hooks", and each goes in turn.
  // The start was already in the engine's layout, so the bytes can be compared.
  EXPECT_EQ(undone->text, plain);

  // Text of nothing but blanks counts as a file without settings, not as broken JSON.
  auto fresh = d::set_recall_hook("  \n", recall);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->flag);
  EXPECT_EQ(parse(fresh->text)["hooks"].size(), 1u);

  // "UserPromptSubmit": null refuses to set but removes nothing quietly.
  const std::string null_ups = R"({"hooks":{"UserPromptSubmit":null}})";
  // A null member is not treated as a missing one: setting would have to overwrite a value that
  // the user wrote, so it refuses.
  auto refused = d::set_recall_hook(null_ups, recall);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().message, "UserPromptSubmit 字段不是数组");
  auto none = d::remove_recall_hook(null_ups);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->flag);
  EXPECT_EQ(parse(none->text), parse(null_ups));
}

TEST(HookEntries, EditingRefusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  // In the third case two events have the wrong type, and the message names just one of them. It
  // is Stop, although SessionEnd sorts before it, so the check does not go by alphabet. Messages
  // name the member at fault, so the user can find it.
  const Case cases[] = {
      {"[]", "settings.json 根节点不是 JSON 对象"},
      {R"({"hooks":[]})", "settings.json 的 hooks 字段不是对象"},
      {R"({"hooks":{"PreToolUse":[],"Stop":{},"SessionEnd":3}})", "Stop 字段不是数组"},
      {R"({"hooks":{"PostToolUseFailure":null}})", "PostToolUseFailure 字段不是数组"},
  };
  for (const auto& c : cases) {
    auto r = d::install_live_hooks(c.text, CTL, DB);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, c.message);
  }
  for (const std::string& bad : std::vector<std::string>{"{\"hooks\":", "{\"a\":1,\"a\":2}", "{\"b\":{\"a\":1,\"a\":2}}", "{} {}", "{} x",
                                std::string(600, '[') + std::string(600, ']')}) {
    using Op = std::function<std::expected<d::SettingsEdit, d::DeployError>(std::string_view)>;
    // All four edits read the text equally strictly, the removals too. Rewriting a file with a
    // repeated key would drop one of its values, and text after the document would be lost.
    for (const Op& op : {Op([](auto t) { return d::install_live_hooks(t, CTL, DB); }),
                         Op([](auto t) { return d::set_recall_hook(t, "c"); }), Op(&d::remove_live_hooks),
                         Op(&d::remove_recall_hook)}) {
      auto r = op(bad);
      ASSERT_FALSE(r) << bad;
      EXPECT_EQ(r.error().status, 400);
      EXPECT_TRUE(r.error().message.starts_with("现有 Claude settings.json 解析失败: ")) << r.error().message;
    }
  }
  // The reader's own verdict and message, whichever parser reads the text.
  EXPECT_EQ(d::remove_live_hooks(R"({"b":{"a":1,"a":2}})").error().message,
            "现有 Claude settings.json 解析失败: duplicate field `a`");
  // Values survive the reading as the strict reader reads them.
  auto values = d::remove_live_hooks(R"({"big":123456789012345678901234567890,"n":-3,"u":18446744073709551615,)"
                                     R"("f":0.1,"s":"\u00e9\ud83d\ude00","t":true,"z":null})");
  ASSERT_TRUE(values);
  // Compares values, not text: the integer with 30 digits does not fit 64 bits and is read as a
  // floating-point number on both sides, and the escaped surrogate pair equals the one emoji.
  EXPECT_EQ(parse(values->text), parse(R"({"big":1.2345678901234568e29,"n":-3,"u":18446744073709551615,)"
                                       R"("f":0.1,"s":"é😀","t":true,"z":null})"));

  // Removal is lenient about the shape it does not own.
  for (const std::string odd : {"[1]", R"({"hooks":7})", R"({"hooks":{"Stop":{}}})"}) {
    // A removal has nothing to take from a shape it does not know, so it succeeds with the flag
    // false and keeps the value. The installs refuse the same shapes, because they would have to
    // add to them.
    auto r = d::remove_live_hooks(odd);
    ASSERT_TRUE(r) << odd;
    EXPECT_FALSE(r->flag);
    EXPECT_EQ(parse(r->text), parse(odd));
  }
  auto blank = d::remove_live_hooks(" \t\n");
  ASSERT_TRUE(blank);
  // A blank file gives empty text and not "{}", so a removal does not turn a file without settings
  // into a document.
  EXPECT_EQ(blank->text, "");
  EXPECT_FALSE(blank->flag);
}

TEST(HookEntries, InstallIntoEmptyFile) {
  auto r = d::install_live_hooks(" \n", CTL, DB);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->flag);
  EXPECT_TRUE(r->text.ends_with("}\n"));
  J doc = parse(r->text);
  ASSERT_EQ(doc.size(), 1u);
  // The document was blank, so these eight members are what the install itself wrote, one for each
  // live event.
  ASSERT_EQ(doc["hooks"].size(), 8u);
  for (auto e : d::LIVE_HOOK_EVENTS)
    EXPECT_EQ(doc["hooks"][std::string(e)], J::array({group(J::array({entry(d::live_hook_command(CTL, e, DB))}))}))
        << e;
  // The first install ends in the current form, so the second one has nothing to change and must
  // return the same bytes.
  EXPECT_EQ(d::install_live_hooks(r->text, CTL, DB)->text, r->text);
}

// One engine entry per event inside a group: only the command strings
// change, the user's layout and member order stay.
TEST(HookEntries, InstallSwapsCommandsInPlace) {
  std::string text = "{ \"zeta\": true,\n\t\"hooks\": {\n";
  // Grows in step with text: each line is the same except for its command, so comparing with it
  // shows any change outside the commands.
  std::string want = text;
  for (std::size_t i = 0; i < d::LIVE_HOOK_EVENTS.size(); ++i) {
    const auto e = d::LIVE_HOOK_EVENTS[i];
    // Builds one event with odd spacing, a matcher, a timeout of 9 and a second entry of the
    // user's. J(cmd).dump() escapes the command as a JSON string, so the double quotes in the
    // current form are written correctly.
    const auto line = [&](const std::string& cmd) {
      return "    \"" + std::string(e) + "\" :[ {\"matcher\":\"*\", \"hooks\": [ {\"type\":\"command\"," +
             "\"command\": " + J(cmd).dump() + ", \"timeout\": 9}, {\"type\":\"command\",\"command\":\"mine\"} ]} ]" +
             (i + 1 < d::LIVE_HOOK_EVENTS.size() ? ",\n" : "\n");
    };
    text += line(form_a(CTL, e, DB));
    want += line(d::live_hook_command(CTL, e, DB));
  }
  text += "  } }";
  want += "  } }";

  core_model::testing::TempDir tmp;
  write(tmp.path() / "settings.json", text);
  // The status already says Installed, as these commands name the right tool and database. The
  // install below still brings them to the current form.
  EXPECT_EQ(d::live_hook_status(tmp.path() / "settings.json", CTL, DB), LiveHookStatus::Installed);

  auto r = d::install_live_hooks(text, CTL, DB);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->text, want);
  // Already current: the same bytes back, no newline added.
  auto again = d::install_live_hooks(want, CTL, DB);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->flag);
  EXPECT_EQ(again->text, want);

  // A copy of an old command elsewhere in the file would be swapped first:
  // the check catches it and the file is rewritten instead.
  const std::string old_stop = J(form_a(CTL, "UserPromptSubmit", DB)).dump();
  // Drops the opening brace of text and puts a member in front that holds the same string as a
  // real command. A plain search and replace finds that copy first and would change the user's
  // note instead of the hook.
  const std::string decoy = "{\"a_note\": " + old_stop + "," + text.substr(1);
  auto rewritten = d::install_live_hooks(decoy, CTL, DB);
  ASSERT_TRUE(rewritten);
  EXPECT_TRUE(rewritten->flag);
  // The note is kept and the file now has the engine's layout, so this went through the full
  // rewrite. The timeout and the matcher checked below show that the rewrite, too, changes only
  // the command.
  EXPECT_TRUE(rewritten->text.starts_with("{\n  \"a_note\": " + old_stop + ",\n  \"hooks\": {\n"));
  J doc = parse(rewritten->text);
  EXPECT_EQ(doc["hooks"]["Stop"][0]["hooks"][0]["command"], d::live_hook_command(CTL, "Stop", DB));
  EXPECT_EQ(doc["hooks"]["Stop"][0]["hooks"][0]["timeout"], 9);
  EXPECT_EQ(doc["hooks"]["Stop"][0]["matcher"], "*");
}

TEST(HookEntries, InstallNormalisesOtherShapes) {
  const auto current = [](std::string_view e) { return d::live_hook_command(CTL, e, DB); };
  // Starts with the wrong tool and database under each event; the next lines then give some events
  // a shape in which swapping one command is not enough.
  J doc = grouped([](auto e) { return form_b("/old/quillmere-ctl", e, "/old.db"); });
  // Two engine entries under one event, beside a user's hook.
  doc["hooks"]["Stop"] = J::array({group(J::array({USER_HOOK, entry(form_a(CTL, "Stop", DB))})),
                                   group(J::array({entry(current("Stop"))}))});
  // A flat engine entry.
  doc["hooks"]["Notification"] = J::array({entry(current("Notification"))});
  // An engine entry of another type.
  doc["hooks"]["SessionEnd"] = J::array({group(J::array({entry(current("SessionEnd"), "http")}))});
  // A missing event and an empty group.
  doc["hooks"].erase("PreToolUse");
  doc["hooks"]["PostToolUse"] = J::array({group(J::array())});

  auto r = d::install_live_hooks(doc.dump(), CTL, DB);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->flag);
  J out = parse(r->text);
  EXPECT_EQ(out["model"], "opus");
  // What the install writes for an event from nothing: a group of its own with one current entry.
  const auto fresh = [&](std::string_view e) { return group(J::array({entry(current(e))})); };
  // Both engine entries are taken out. The user's hook keeps its group, the second group is left
  // empty and goes, and a single fresh group follows.
  EXPECT_EQ(out["hooks"]["Stop"], J::array({group(J::array({USER_HOOK})), fresh("Stop")}));
  EXPECT_EQ(out["hooks"]["Notification"], J::array({fresh("Notification")}));
  EXPECT_EQ(out["hooks"]["SessionEnd"], J::array({fresh("SessionEnd")}));
  EXPECT_EQ(out["hooks"]["PreToolUse"], J::array({fresh("PreToolUse")}));
  // The group was empty before the edit, so it is the user's and stays; a group goes only when the
  // removal of an engine entry emptied it.
  EXPECT_EQ(out["hooks"]["PostToolUse"], J::array({group(J::array()), fresh("PostToolUse")}));
  // An event in the in-place shape (one old entry in a group) only had its command replaced.
  EXPECT_EQ(out["hooks"]["PermissionRequest"], J::array({fresh("PermissionRequest")}));

  core_model::testing::TempDir tmp;
  write(tmp.path() / "s.json", r->text);
  // The result is read back through the status check, which has to agree with the installer on
  // what a complete install is. The input, written to the same path, needs repair.
  EXPECT_EQ(d::live_hook_status(tmp.path() / "s.json", CTL, DB), LiveHookStatus::Installed);
  write(tmp.path() / "s.json", doc.dump());
  EXPECT_EQ(d::live_hook_status(tmp.path() / "s.json", CTL, DB), LiveHookStatus::NeedsRepair);
}

TEST(HookEntries, RemoveLiveHooksKeepsForeignEntries) {
  const std::string recall = d::recall_hook_command(CTL, "on", DB);
  J doc = grouped([](auto e) { return form_a(CTL, e, DB); });
  // The recall hook shares this event with the live hook, and removing the live hooks must not
  // take it along.
  doc["hooks"]["UserPromptSubmit"].push_back(group(J::array({entry(recall)})));
  // Four shapes in one array: the current command beside a user's hook, a group that was empty
  // from the start, a flat entry in the double-quoted form, and a flat user's hook.
  doc["hooks"]["Stop"] = J::array({group(J::array({USER_HOOK, entry(d::live_hook_command(CTL, "Stop", DB))})),
                                   group(J::array()), entry(form_b(CTL, "Stop", DB)), USER_HOOK});
  // The command is a valid live one, but it sits under an event that the engine does not install
  // to. The removal looks under the live events and leaves this alone.
  doc["hooks"]["Custom"] = J::array({entry(d::live_hook_command(CTL, "Stop", DB))});
  doc["hooks"]["Notification"] = J::array();

  auto r = d::remove_live_hooks(doc.dump());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->flag);
  J out = parse(r->text);
  EXPECT_EQ(out["hooks"]["Stop"], J::array({group(J::array({USER_HOOK})), group(J::array()), USER_HOOK}));
  EXPECT_EQ(out["hooks"]["UserPromptSubmit"], J::array({group(J::array({entry(recall)}))}));
  EXPECT_FALSE(out["hooks"].contains("PreToolUse"));  // emptied by the removal
  EXPECT_EQ(out["hooks"]["Notification"], J::array());  // empty before it
  EXPECT_EQ(out["hooks"]["Custom"], doc["hooks"]["Custom"]);  // not a live event
  EXPECT_EQ(out["model"], "opus");

  // The first removal already wrote the engine's layout, so a second one finds nothing and returns
  // the text unchanged with the flag false.
  auto none = d::remove_live_hooks(r->text);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->flag);
  EXPECT_EQ(none->text, r->text);
}

using Edit = std::function<std::expected<d::SettingsEdit, d::DeployError>(std::string_view)>;
// Binds the extra arguments, so that setting and installing take just the text, like the two
// removals, and all four can stand in one table.
const Edit SET_RECALL = [](std::string_view t) { return d::set_recall_hook(t, d::recall_hook_command(CTL, "on", DB)); };
const Edit INSTALL_LIVE = [](std::string_view t) { return d::install_live_hooks(t, CTL, DB); };

// A byte-order mark and CR LF line ends stay through every edit, the
// rewrites and the in-place swap alike, around what the plain file gives.
TEST(HookEntries, ByteOrderMarkAndCrLfStayThroughEveryEdit) {
  const std::string bom = "\xEF\xBB\xBF";
  // Turns each LF into CR LF, for the input as well as for the expected output. It is meant for
  // text with bare LF, since a CR already there would be doubled.
  const auto with_crlf = [](std::string t) {
    std::string out;
    for (char c : t) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  // Each event holds just a user's hook, so a set or an install has something to add next to and
  // must rewrite the file.
  J plain_doc = settings_with([](std::string_view) { return J::array({group(J::array({USER_HOOK}))}); });
  J recalled = plain_doc;
  recalled["hooks"]["UserPromptSubmit"].push_back(group(J::array({entry(d::recall_hook_command(CTL, "on", DB))})));
  const std::string user = plain_doc.dump(2) + "\n";
  const std::string with_recall = recalled.dump(2) + "\n";
  // One old-form entry in a group per event, the shape that an install changes in place; it also
  // gives the removal something to take out.
  const std::string form_a_text = grouped([](auto e) { return form_a(CTL, e, DB); }).dump(2) + "\n";
  struct Case {
    const char* name;
    Edit edit;
    std::string text;
  };
  const Case cases[] = {
      {"recall set", SET_RECALL, user},
      {"recall removed", &d::remove_recall_hook, with_recall},
      {"live installed", INSTALL_LIVE, user},
      {"live swapped in place", INSTALL_LIVE, form_a_text},
      {"live removed", &d::remove_live_hooks, form_a_text},
      {"recall set into a blank file", SET_RECALL, " \n"},
  };
  for (const auto& c : cases) {
    // The plain file's result is the reference. Mark and line ends are then added to input and
    // expected output alike, so the test needs no texts written out by hand for the three
    // combinations.
    const auto plain = c.edit(c.text);
    ASSERT_TRUE(plain) << c.name;
    for (const bool mark : {false, true})
      for (const bool crlf : {false, true}) {
        if (!mark && !crlf) continue;
        const std::string text = (mark ? bom : "") + (crlf ? with_crlf(c.text) : c.text);
        const auto edited = c.edit(text);
        ASSERT_TRUE(edited) << c.name << " " << edited.error().message;
        // The mark and the line ends must not change what is recognised either, so the flag has to
        // agree with that of the plain file.
        EXPECT_EQ(edited->flag, plain->flag) << c.name;
        EXPECT_EQ(edited->text, (mark ? bom : "") + (crlf ? with_crlf(plain->text) : plain->text))
            << c.name << " bom " << mark << " crlf " << crlf;
      }
  }
  core_model::testing::TempDir tmp;
  const fs::path file = tmp.path() / "settings.json";
  write(file, bom + with_crlf(INSTALL_LIVE(user)->text));
  EXPECT_EQ(d::live_hook_status(file, CTL, DB), LiveHookStatus::Installed);
}

// Indentation grows with depth, so a compact file can stand for a rewrite
// many times its size. Nothing past what deploy reads back is handed out,
// and the writer stops there instead of building the whole text.
TEST(HookEntries, RewritePastTheReadLimitIsRefused) {
  std::string deep = "{\"deep\":" + std::string(40, '[');
  for (int i = 0; i < 150'000; ++i) deep += i ? ",0" : "0";
  // One recall entry and one live entry, so that each of the two removals has something to take
  // out and has to write the file anew, as the set and the install do.
  deep += std::string(40, ']') + ",\"hooks\":{\"UserPromptSubmit\":[" +
          group(J::array({entry(d::recall_hook_command(CTL, "on", DB))})).dump() + "],\"Stop\":[" +
          group(J::array({entry(form_a(CTL, "Stop", DB))})).dump() + "]}}";
  // The input is well within what can be read, so the refusals below come from the size of the
  // result. On its own line at 82 blanks, each of the 150,000 values takes about 85 bytes, some
  // 12.7 million in all.
  ASSERT_LT(deep.size(), std::size_t{1} << 20);
  for (const Edit& edit : {SET_RECALL, INSTALL_LIVE, Edit(&d::remove_recall_hook), Edit(&d::remove_live_hooks)}) {
    const auto r = edit(deep);
    // The size is printed only when the edit wrongly succeeds, and then there is a text to
    // measure.
    ASSERT_FALSE(r) << r->text.size();
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, d::files::TOO_LARGE_TO_READ_BACK);
  }
}

}  // namespace
