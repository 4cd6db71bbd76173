// The compiled patterns of text cleaning and error classification, built once.
#pragma once

#include <array>

#include "core_model/regex.hpp"

namespace core_ingest::triage::detail_patterns {

using core_model::regex::Regex;

// Holds the regular expressions that text cleaning and error classification match against,
// compiled together when the object is constructed. Cleaning first tries the two request patterns,
// then runs the passes listed in `removals`, while the remaining patterns are used singly by the
// functions that need them. `removals` stores addresses of this object's own members, so a copied
// object would still point into the one it was copied from. Its size must equal the number of
// entries, because a surplus slot would hold a null pointer that the cleaning loop dereferences.
struct Patterns {
  // Group 1 is the block's text without surrounding white space. Unlike the removal patterns, this
  // one needs the closing tag, so an unclosed block does not match.
  Regex user_request{R"((?is)<user_request>\s*(.*?)\s*</user_request>)"};
  Regex user_query{R"((?is)<user_query>\s*(.*?)\s*</user_query>)"};
  // The `\z` alternative lets an unclosed block match through to the end of the text.
  Regex timestamp{R"((?is)<timestamp>.*?(?:</timestamp>|\z))"};
  Regex environment_context{R"((?is)<environment_context>.*?(?:</environment_context>|\z))"};
  Regex additional_metadata{R"((?is)<ADDITIONAL_METADATA>.*?(?:</ADDITIONAL_METADATA>|\z))"};
  Regex system_message{R"((?is)<SYSTEM_MESSAGE>.*?(?:</SYSTEM_MESSAGE>|\z))"};
  Regex context_summary{R"((?is)<CONTEXT_SUMMARY>.*?(?:</CONTEXT_SUMMARY>|\z))"};
  Regex system_reminder{R"((?is)<system-reminder>.*?(?:</system-reminder>|\z))"};
  Regex local_command_caveat{R"((?is)<local-command-caveat>.*?(?:</local-command-caveat>|\z))"};
  Regex local_command_output{
      R"((?is)<local-command-(?:stdout|stderr)>.*?(?:</local-command-(?:stdout|stderr)>|\z))"};
  Regex command_name{R"((?is)<command-name>.*?(?:</command-name>|\z))"};
  Regex command_message{R"((?is)<command-message>.*?(?:</command-message>|\z))"};
  // Matches the tags alone, so the arguments between them survive cleaning.
  Regex command_args_tag{R"((?i)</?command-args>)"};
  Regex external_codex{
      R"((?is)<external_codex_[a-z0-9_]+[^>]*>.*?(?:</external_codex_[a-z0-9_]+>|\z))"};
  Regex user_action{R"((?is)<user_action>.*?(?:</user_action>|\z))"};
  // Ends at the closing tag, a blank line or the end, whichever comes first, so a request after an
  // unclosed block and a blank line is kept.
  Regex user_info{R"((?is)<user_info>.*?(?:</user_info>|\n\n|\z))"};
  Regex bash_io{R"((?is)<bash-(?:input|stdout|stderr)>.*?(?:</bash-(?:input|stdout|stderr)>|\z))"};
  // From here to `turn_aborted` the tags are matched case-sensitively.
  Regex task_notification{R"((?s)<task-notification>.*?(?:</task-notification>|\z))"};
  Regex subagent_notification{R"((?s)<subagent_notification>.*?(?:</subagent_notification>|\z))"};
  Regex agent_message{R"((?s)<agent-message[^>]*>.*?(?:</agent-message>|\z))"};
  Regex instructions{R"((?s)<INSTRUCTIONS>.*?(?:</INSTRUCTIONS>|\z))"};
  Regex permissions_instructions{
      R"((?s)<permissions instructions>.*?(?:</permissions instructions>|\z))"};
  Regex collaboration_mode{R"((?s)<collaboration_mode>.*?(?:</collaboration_mode>|\z))"};
  Regex skills_instructions{R"((?s)<skills_instructions>.*?(?:</skills_instructions>|\z))"};
  Regex tool_result{R"((?s)<tool_result[^>]*>.*?(?:</tool_result>|\z))"};
  Regex turn_aborted{R"((?s)<turn_aborted>.*?(?:</turn_aborted>|\z))"};
  Regex pasted_content_tag{R"((?i)</?pasted_content[^>]*>)"};
  // Accepts "[Image #3]" and "[Image: shot.png]", but not a bare "[Image]".
  Regex image_placeholder{R"((?i)\[Image(?:\s*#\d+|:\s*[^\]]+)\])"};
  Regex markdown_link{R"(\[([^\]\n]+)\]\([^)]+\))"};
  // Anchored at both ends: "/compact" matches, "/fix the bug" does not because of its spaces.
  Regex slash_command{R"(^/[a-zA-Z0-9_.:-]+$)"};
  // `\S+` runs to the next white space, so words glued to an address are taken with it.
  Regex leading_urls{R"((?i)^(?:https?://\S+[\s,，:：;；-]*)+)"};
  // `[1-9]\d*` demands a nonzero code: "exit code 127" matches, "exit code 0" does not.
  Regex error_signal{
      R"((?i)(?:exited with code [1-9]\d*|exit code[: ]+[1-9]\d*|traceback \(most recent call last\)|permission denied|operation not permitted|command failed|error\[e\d{4}\]|syntaxerror:|typeerror:|referenceerror:|http[/ ]?50[0234]|timed out after|panicked at|fatal:|enoent:|econnrefused))"};
  Regex environment_error{
      R"((?i)(?:http[/ ]?(?:401|403|429|500|502|503|504)|timed out|etimedout|econnrefused|econnreset|enotfound|dns|rate limit|quota|permission denied|operation not permitted|authorization denied|read-only file system|command not found|no space left|eaddrinuse|address already in use|database is locked|resource busy|sandbox|network error|fetch failed|ssl|tls|certificate))"};
  Regex agent_tool_error{
      R"((?i)(?:old_string not found|not unique in the file|failed to apply patch|patch failed|invalid arguments|invalid parameter|missing required parameter|unknown tool|no such tool|tool call failed|schema validation|failed to parse tool|malformed json))"};

  // The removal passes of cleaning, in the order they run.
  std::array<const Regex*, 26> removals{
      &timestamp,          &environment_context, &additional_metadata, &system_message,
      &context_summary,    &system_reminder,     &local_command_caveat, &local_command_output,
      &command_name,       &command_message,     &command_args_tag,    &external_codex,
      &user_action,        &user_info,           &bash_io,             &task_notification,
      &subagent_notification, &agent_message,    &instructions,        &permissions_instructions,
      &collaboration_mode, &skills_instructions, &tool_result,         &turn_aborted,
      &pasted_content_tag, &image_placeholder};
};

// The process-wide set, compiled on first use (thread-safe).
const Patterns& patterns();

}  // namespace core_ingest::triage::detail_patterns
