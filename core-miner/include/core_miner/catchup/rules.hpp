// The rules both kinds of catch-up brief apply to one thread: the state when
// nobody else says, a short title, the display cleaning of a text, and the
// two fixed suggestions of a state; then the offline brief made from the
// threads alone. Pure apart from the clock read of the offline brief; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_miner/catchup/records.hpp"

namespace core_miner::catchup {

enum class ThreadState { waiting, dropped, ongoing, finished };

// "waiting", "dropped", "ongoing", "finished".
std::string_view state_name(ThreadState state);
// "等你拍板", "停在半路", "还在推进", "刚才做完".
std::string_view state_label(ThreadState state);

// The headline of a brief without threads.
inline constexpr std::string_view kNoThreadsHeadline = "最近没有未收尾的会话，随时可以开启新任务。";
inline constexpr std::string_view kOfflineProvider = "offline_heuristic";
inline constexpr std::string_view kOfflineModel = "本机规则整理";

// The first rule that applies: the live status, an unfinished to-do list,
// the verdict, interruptions, then whether anything was delivered.
ThreadState infer_thread_state(const ThreadPacket& thread);

// The tidied text when it has at least two characters (clamped to 42), else
// the project name (unless blank or "<LOCAL_PATH>"), else the first edited
// file, else "{agent label} 会话".
std::string thread_title(std::string_view text, std::string_view project_name,
                         std::span<const std::string> edited_files, std::string_view agent_label);

// The text redacted, "<LOCAL_PATH>" removed, and cut into words: quotes and
// backticks stripped from each, shell noise ("cd", "&&", "||", "<<", "*",
// "-", here-document markers) dropped, absolute and home paths shortened to
// their last part; joined by single spaces. May be empty.
std::string tidy_brief_text(std::string_view text);

// The two fixed prompts of `state`, aimed at the thread's first two edited
// files (or its project name when it edited none).
std::vector<CatchupAction> default_suggestions(const ThreadPacket& thread, ThreadState state);

// What one recent action says, or none for the live monitor's idle phrases
// and texts that tidy to nothing; "跑 …" commands are described by their
// command word.
std::optional<std::string> describe_recent_action(std::string_view action);
// The description of a command line's command word (options, "cd x",
// environment assignments and connectors skipped).
std::string describe_command(std::string_view command);

// The brief made by local rules: one item per thread, in order, with its
// state, title, where-you-left-off sentence and default suggestions, and a
// headline counting the items by state. `generated_at_ms` is `now_ms`
// (the current time when absent).
CatchupBrief build_offline_brief(std::span<const ThreadPacket> threads, uint32_t away_minutes,
                                 std::optional<std::string> fallback_reason,
                                 std::optional<int64_t> now_ms = std::nullopt);

}  // namespace core_miner::catchup
