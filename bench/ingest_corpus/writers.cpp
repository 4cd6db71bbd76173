// The per-agent session writers.
#include "writers.hpp"

#include <algorithm>

namespace ingest_corpus {
namespace {

// `want` bytes, or what is left of the target (at least a little) when less,
// so a file ends near its planned size whatever its last turn holds.
std::size_t cap(const SessionCtx& s, const std::string& out, std::size_t want) {
  // The size check comes first because both values are unsigned: once the file passes its target,
  // the subtraction would wrap to a huge number. With a target of 10000, 9000 bytes written and
  // 6000 wanted, the result is 1000; with 12000 written, left is 0 and the result is 64.
  const std::size_t left = s.target > out.size() ? s.target - out.size() : 0;
  return std::max<std::size_t>(64, std::min(want, left));
}

// Moves the session clock forward by a random number of milliseconds, both bounds included. The
// time is only added to, so stamps taken later in a log are not earlier than the ones before. Each
// tick also uses up one number of the session's generator, so adding or removing one changes the
// text drawn after it.
void tick(SessionCtx& s, uint64_t lo, uint64_t hi) { s.time_ms += static_cast<int64_t>(s.rng.between(lo, hi)); }

// Reads the clock without moving it: two stamps with no tick between them are equal.
std::string ts(const SessionCtx& s) { return iso_time(s.time_ms); }

// Tool name and a JSON object of its input, Claude Code's tool set.
struct ToolUse {
  std::string name;
  // Pasted into the tool_use block as it stands, so it must already be valid, escaped JSON.
  std::string input;  // JSON object text
  // Plain text, not JSON; write_claude escapes it when it writes the result line.
  std::string output;
  // Decides in write_claude whether the output is repeated as stdout or as stderr.
  bool is_error = false;
};

// Draws one tool call together with its result, so the two agree on kind. Of ten equal draws, 0 to
// 3 give Bash, 4 to 6 Read, 7 and 8 Edit or Write, and 9 Grep. `limit` bounds the generated
// command output and file text, but not the input.
ToolUse claude_tool(Rng& rng, std::size_t limit) {
  ToolUse t;
  const uint64_t k = rng.below(10);
  std::string in;
  if (k < 4) {
    t.name = "Bash";
    in = "{\"command\":";
    append_json(in, command_line(rng));
    in += ",\"description\":";
    append_json(in, "Run the check");
    in += "}";
    t.output = command_output(rng, std::min(output_size(rng), limit));
  } else if (k < 7) {
    t.name = "Read";
    in = "{\"file_path\":";
    append_json(in, "/home/u/projects/demo/" + file_path(rng));
    in += "}";
    t.output = code(rng, std::min(output_size(rng), limit));
  } else if (k < 9) {
    t.name = rng.chance(0.5) ? "Edit" : "Write";
    in = "{\"file_path\":";
    append_json(in, "/home/u/projects/demo/" + file_path(rng));
    in += ",\"old_string\":";
    append_json(in, code(rng, rng.between(40, 400)));
    in += ",\"new_string\":";
    append_json(in, code(rng, rng.between(40, 600)));
    in += "}";
    t.output = "The file has been updated successfully.";
  } else {
    t.name = "Grep";
    in = "{\"pattern\":\"TODO|FIXME\",\"path\":\"src\",\"output_mode\":\"content\"}";
    // Search results are kept to about half of a command's output, with 40 added so the request
    // stays above zero: a drawn size of 1000 asks for 540 bytes, and a limit of 64 for at most 72.
    t.output = command_output(rng, std::min(output_size(rng), limit) / 2 + 40);
  }
  t.input = std::move(in);
  // Drawn after the normal output was made, for whichever tool was picked. The error text replaces
  // that output and is not bound by `limit`; name and input stay as they are.
  if (rng.chance(0.08)) {
    t.is_error = true;
    t.output = error_output(rng);
  }
  return t;
}

// Appends the fields shared by the chained lines. It writes neither a leading comma nor the
// closing brace, so the caller must end its own text with a comma and add the brace and new line
// afterwards. An empty parent becomes JSON null, which marks the first line of the chain. The
// session id goes in unescaped and must hold nothing that needs escaping; cwd is escaped.
void claude_envelope(SessionCtx& s, std::string& out, const std::string& uuid_, const std::string& parent) {
  out += "\"uuid\":\"" + uuid_ + "\",\"parentUuid\":";
  out += parent.empty() ? "null" : "\"" + parent + "\"";
  out += ",\"isSidechain\":";
  out += s.sidechain ? "true" : "false";
  out += ",\"timestamp\":\"" + ts(s) + "\",\"userType\":\"external\",\"entrypoint\":\"cli\",\"cwd\":";
  append_json(out, s.cwd);
  out += ",\"sessionId\":\"" + s.session_id + "\",\"version\":\"2.1.354\",\"gitBranch\":\"main\"";
}

// Writes a user line whose content is a plain string, unlike tool results, whose content is an
// array.
void claude_user(SessionCtx& s, std::string& out, std::string& parent, const std::string& text) {
  const std::string id = uuid(s.rng);
  out += "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":";
  append_json(out, text);
  out += "},\"permissionMode\":\"default\",\"promptSource\":\"cli\",";
  claude_envelope(s, out, id, parent);
  out += "}\n";
  // Set only after the envelope has used the old value; set earlier, the line would name itself as
  // its own parent.
  parent = id;
}

// Appends a key and its object with no comma on either side. The counts are independent draws and
// are not derived from the length of the text written.
void claude_usage(Rng& rng, std::string& out) {
  out += "\"usage\":{\"input_tokens\":" + std::to_string(rng.between(3, 400)) +
         ",\"cache_creation_input_tokens\":" + std::to_string(rng.between(0, 4000)) +
         ",\"cache_read_input_tokens\":" + std::to_string(rng.between(2000, 90000)) +
         ",\"output_tokens\":" + std::to_string(rng.between(20, 3000)) + ",\"service_tier\":\"standard\"}";
}

// One assistant content block as its own line, as Claude Code writes them.
void claude_block(SessionCtx& s, std::string& out, std::string& parent, const std::string& msg_id,
                  const std::string& block, const char* stop) {
  // `block` lands unescaped in the content array, so it must be one complete JSON object. The line
  // gets its own uuid, while msg_id comes from the caller and may be shared by several lines.
  const std::string id = uuid(s.rng);
  out += "{\"type\":\"assistant\",\"message\":{\"id\":\"" + msg_id +
         "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-opus-5-6\",\"content\":[" + block +
         "],\"stop_reason\":";
  // A null `stop` is written as JSON null, for a message that goes on in a later line. Both arms
  // are built as std::string so the conditional has one type and a null pointer is not appended.
  out += stop ? std::string("\"") + stop + "\"" : std::string("null");
  out += ",\"stop_sequence\":null,";
  claude_usage(s.rng, out);
  // The first brace closes the message object, which leaves usage inside it and puts requestId and
  // the envelope at the top level.
  out += "},\"requestId\":\"req_" + hex(s.rng, 24) + "\",";
  claude_envelope(s, out, id, parent);
  out += "}\n";
  parent = id;
  // The clock moves after the line is written, so the next line carries the later time.
  tick(s, 50, 4000);
}

}  // namespace

void write_claude(SessionCtx& s, std::string& out) {
  // This must stay a reference. The helpers draw from s.rng, and a copy here would hand out the
  // same numbers a second time.
  Rng& r = s.rng;
  // Uuid of the last chained line. The attachments, user lines, assistant blocks and tool results
  // each read it and then replace it, so they form one unbroken chain across all turns. The queue
  // line below has no uuid and stays outside.
  std::string parent;
  out += "{\"type\":\"queue-operation\",\"operation\":\"enqueue\",\"timestamp\":\"" + ts(s) + "\",\"sessionId\":\"" +
         s.session_id + "\"}\n";
  // Context attachments: large rendered system text the reader skips.
  for (int i = 0, n = static_cast<int>(r.between(1, 3)); i < n; ++i) {
    const std::string id = uuid(r);
    out += "{\"type\":\"attachment\",\"attachment\":{\"type\":\"skill_listing\",\"content\":";
    // The cap is worked out afresh from the current length of `out`, so a small target shrinks the
    // attachments, down to 64 bytes requested for each text.
    append_json(out, prose(r, cap(s, out, r.between(1000, 6000))));
    out += "},\"rendered\":[{\"content\":";
    append_json(out, "<system-reminder>\n" + prose(r, cap(s, out, r.between(500, 3000))) + "\n</system-reminder>");
    out += "}],\"renderedRole\":\"system\",";
    // No tick runs in this loop, so the attachments carry the same timestamp as the queue line.
    claude_envelope(s, out, id, parent);
    out += "}\n";
    parent = id;
  }
  // Some transcripts never get a prompt (a session opened and left).
  if (s.metadata_only) return;
  // At least one turn, however small the planned size.
  for (bool first = true; first || out.size() < s.target; first = false) {
    // Turns lie 20 seconds to 10 minutes apart.
    tick(s, 20'000, 600'000);
    claude_user(s, out, parent, prompt_text(r));
    // Zero to four rounds; with zero the turn goes from the prompt straight to its ending.
    const int rounds = static_cast<int>(r.below(5));
    // Allows 4096 bytes past the target before no further round is started. With a target of
    // 100000, a round still begins at 104000 bytes but not at 104096. The ending of the turn is
    // written in either case.
    for (int k = 0; k < rounds && out.size() < s.target + 4096; ++k) {
      // One id for the whole round: the thinking, text and tool_use lines repeat it and so belong
      // to one message, though each line has its own uuid.
      const std::string msg_id = "msg_" + hex(r, 26);
      if (r.chance(0.5)) {
        std::string b = "{\"type\":\"thinking\",\"thinking\":";
        append_json(b, prose(r, r.between(100, 1500)));
        b += ",\"signature\":\"" + hex(r, 64) + "\"}";
        claude_block(s, out, parent, msg_id, b, nullptr);
      }
      if (r.chance(0.6)) {
        std::string b = "{\"type\":\"text\",\"text\":";
        append_json(b, prose(r, r.between(40, 400)));
        b += "}";
        claude_block(s, out, parent, msg_id, b, nullptr);
      }
      // One round in five makes two calls, which is why the arrays hold two entries.
      const int calls = r.chance(0.2) ? 2 : 1;
      ToolUse tools[2];
      std::string ids[2];
      for (int c = 0; c < calls; ++c) {
        // The outputs are kept aside because both calls must be written before either result. For
        // the same reason the second cap does not yet see the first output: with 5000 bytes left,
        // each of the two may still come close to 5000.
        tools[c] = claude_tool(r, cap(s, out, 200000));
        ids[c] = "toolu_" + hex(r, 24);
        claude_block(s, out, parent, msg_id,
                     "{\"type\":\"tool_use\",\"id\":\"" + ids[c] + "\",\"name\":\"" + tools[c].name +
                         "\",\"input\":" + tools[c].input + "}",
                     "tool_use");
      }
      for (int c = 0; c < calls; ++c) {
        const std::string id = uuid(r);
        // The tool_use_id is what ties a result to its call, as results may follow two calls in a
        // row.
        out += "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"" + ids[c] +
               "\",\"type\":\"tool_result\",\"content\":";
        // The output is written here and again under toolUseResult, so a 5000-byte output adds
        // more than 10000 bytes to the file.
        append_json(out, tools[c].output);
        out += ",\"is_error\":";
        out += tools[c].is_error ? "true" : "false";
        out += "}]},\"toolUseResult\":{\"stdout\":";
        // The text goes to exactly one of stdout and stderr, depending on is_error. The other is
        // an empty JSON string, so both keys are present on each result line.
        append_json(out, tools[c].is_error ? std::string() : tools[c].output);
        out += ",\"stderr\":";
        append_json(out, tools[c].is_error ? tools[c].output : std::string());
        out += ",\"interrupted\":false,\"isImage\":false},";
        claude_envelope(s, out, id, parent);
        out += "}\n";
        parent = id;
        tick(s, 100, 20'000);
      }
    }
    if (r.chance(0.05)) {
      // An interrupted turn ends with this user line in place of an answer. The continue goes
      // through the loop's size check, so it may also be the last line of the file.
      claude_user(s, out, parent, "[Request interrupted by user]");
      continue;
    }
    // Reached only when the turn was not interrupted, so the real share is 0.95 times 0.03, about
    // 2.9 percent of turns.
    if (r.chance(0.03)) {
      // This literal is finished JSON and does not pass through append_json. The inner error
      // object is text within a string, hence the backslashes that must survive into the file.
      std::string b = "{\"type\":\"text\",\"text\":\"API Error: 529 {\\\"type\\\":\\\"error\\\",\\\"error\\\":"
                      "{\\\"type\\\":\\\"overloaded_error\\\",\\\"message\\\":\\\"Overloaded\\\"}}\"}";
      claude_block(s, out, parent, "msg_" + hex(r, 26), b, "stop_sequence");
      // claude_block ends its line with a closing brace and a new line. Inserting two characters
      // before the end puts the key inside the top-level object; any change to that ending must be
      // matched here.
      out.insert(out.size() - 2, ",\"isApiErrorMessage\":true");
      continue;
    }
    std::string b = "{\"type\":\"text\",\"text\":";
    append_json(b, prose(r, r.between(100, 2500)));
    b += "}";
    // The closing answer gets a message id of its own and the stop reason end_turn.
    claude_block(s, out, parent, "msg_" + hex(r, 26), b, "end_turn");
  }
}

void write_codex(SessionCtx& s, std::string& out) {
  Rng& r = s.rng;
  int64_t ordinal = 0;
  // Wraps a finished JSON payload into one log line. The ordinal starts at 0 and goes up by one
  // per line over the whole session. The clock ticks after writing, so stamps rise from line to
  // line even where the code below does not tick.
  auto line = [&](const char* type, const std::string& payload) {
    out += "{\"timestamp\":\"" + ts(s) + "\",\"ordinal\":" + std::to_string(ordinal++) + ",\"type\":\"" + type +
           "\",\"payload\":" + payload + "}\n";
    tick(s, 1, 800);
  };
  // No tick happens between this stamp and the one the line lambda adds, so the two agree.
  std::string meta = "{\"session_id\":\"" + s.session_id + "\",\"id\":\"" + s.session_id + "\",\"timestamp\":\"" +
                     ts(s) + "\",\"cwd\":";
  append_json(meta, s.cwd);
  meta += ",\"originator\":\"codex_cli_rs\",\"cli_version\":\"0.177.3\",\"source\":";
  // The type of `source` changes with the session kind: an object for a sub-agent thread, a plain
  // string otherwise. The parent thread id is a fresh random uuid, drawn only in the first case.
  meta += s.sidechain ? "{\"subagent\":{\"thread_spawn\":{\"parent_thread_id\":\"" + uuid(r) + "\",\"depth\":1}}}"
                      : "\"cli\"";
  meta += ",\"model_provider\":\"openai\",\"base_instructions\":{\"text\":";
  // `meta` is still a local string, so the cap counts only what is already in `out`.
  append_json(meta, prose(r, cap(s, out, r.between(2000, 8000))));
  meta += "},\"git\":{\"commit_hash\":\"" + hex(r, 40) + "\",\"branch\":\"main\"}}";
  line("session_meta", meta);
  {
    std::string dev = "{\"type\":\"message\",\"role\":\"developer\",\"content\":[{\"type\":\"input_text\",\"text\":";
    append_json(dev, "<permissions instructions>\n" + prose(r, cap(s, out, r.between(500, 2500))) + "\n</permissions instructions>");
    dev += "}]}";
    line("response_item", dev);
    // The environment text has the user role just like a typed prompt, but unlike the prompts in
    // the loop it is not paired with a user_message event.
    std::string env = "{\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":";
    append_json(env, "<environment_context>\n  <cwd>" + s.cwd +
                         "</cwd>\n  <shell>bash</shell>\n  <current_date>2026-12-21</current_date>\n</environment_context>");
    env += "}]}";
    line("response_item", env);
  }
  // Running sums over all turns of the session; they are not reset per turn.
  int64_t total_in = 0, total_out = 0;
  // At least one turn, however small the planned size.
  for (bool first = true; first || out.size() < s.target; first = false) {
    tick(s, 20'000, 600'000);
    // Links the lines of one turn: its start, its context, its usage records, and its abort or
    // completion.
    const std::string turn = uuid(r);
    line("event_msg", "{\"type\":\"task_started\",\"turn_id\":\"" + turn + "\",\"model_context_window\":258400}");
    std::string tc = "{\"turn_id\":\"" + turn + "\",\"cwd\":";
    append_json(tc, s.cwd);
    tc += ",\"approval_policy\":\"on-request\",\"sandbox_policy\":{\"type\":\"workspace-write\"},\"model\":\"gpt-5.5\","
          "\"effort\":\"medium\",\"summary\":\"auto\"}";
    line("turn_context", tc);
    // Kept in a variable because the same text is written twice, as a response item and as a
    // user_message event.
    const std::string prompt = prompt_text(r);
    std::string um = "{\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":";
    append_json(um, prompt);
    um += "}]}";
    line("response_item", um);
    std::string ev = "{\"type\":\"user_message\",\"message\":";
    append_json(ev, prompt);
    ev += ",\"images\":[],\"kind\":\"plain\"}";
    line("event_msg", ev);
    const int rounds = static_cast<int>(r.below(5));
    // There is no size check between rounds, so a turn past the target still finishes. The cap
    // then cuts successful command output to a request of 64 bytes instead.
    for (int k = 0; k < rounds; ++k) {
      if (r.chance(0.6)) {
        std::string rs = "{\"type\":\"reasoning\",\"summary\":[{\"type\":\"summary_text\",\"text\":";
        append_json(rs, prose(r, r.between(60, 500)));
        rs += "}],\"content\":null,\"encrypted_content\":\"gAAAAB" + hex(r, static_cast<int>(r.between(200, 2400))) +
              "\"}";
        line("response_item", rs);
      }
      // The same id is written in the call and in its output, which is how the two are matched.
      const std::string call = "call_" + hex(r, 24);
      const bool patch = r.chance(0.2);
      std::string output;
      // Drawn before the branch, so patches and commands share the same 8 percent failure rate.
      bool failed = r.chance(0.08);
      if (patch) {
        std::string fc = "{\"type\":\"custom_tool_call\",\"status\":\"completed\",\"call_id\":\"" + call +
                         "\",\"name\":\"apply_patch\",\"input\":";
        append_json(fc, "*** Begin Patch\n*** Update File: " + file_path(r) + "\n@@\n-" + code(r, 200) + "+" +
                            code(r, 300) + "*** End Patch\n");
        fc += "}";
        line("response_item", fc);
        output = failed ? "apply_patch verification failed: Failed to find expected lines in " + file_path(r)
                        : "Success. Updated the following files:\nM " + file_path(r) + "\n";
        std::string fo = "{\"type\":\"custom_tool_call_output\",\"call_id\":\"" + call + "\",\"output\":";
        append_json(fo, output);
        fo += "}";
        line("response_item", fo);
      } else {
        // The arguments are built as a JSON object of their own and then escaped again as a
        // string, so quotes in the command end up escaped twice. A reader has to parse this field
        // a second time.
        std::string args = "{\"cmd\":";
        append_json(args, command_line(r));
        args += ",\"workdir\":";
        append_json(args, s.cwd);
        args += ",\"yield_time_ms\":10000}";
        std::string fc = "{\"type\":\"function_call\",\"status\":\"completed\",\"name\":\"exec_command\",\"arguments\":";
        append_json(fc, args);
        fc += ",\"call_id\":\"" + call + "\"}";
        line("response_item", fc);
        const std::string body = failed ? error_output(r) : command_output(r, cap(s, out, output_size(r)));
        // The digits follow "0.0" without padding: 7 gives 0.07, 45 gives 0.045 and 123 gives
        // 0.0123. The exit code follows `failed`, in step with the kind of body chosen above.
        output = "Chunk ID: " + hex(r, 6) + "\nWall time: 0.0" + std::to_string(r.between(1, 999)) +
                 " seconds\nProcess exited with code " + (failed ? "1" : "0") + "\nOutput:\n" + body;
        std::string fo = "{\"type\":\"function_call_output\",\"call_id\":\"" + call + "\",\"output\":";
        append_json(fo, output);
        fo += "}";
        line("response_item", fo);
      }
      // Usage is drawn once per round, so a turn without rounds writes no token lines.
      const int64_t in = static_cast<int64_t>(r.between(2000, 60000)), o = static_cast<int64_t>(r.between(10, 2000));
      total_in += in;
      total_out += o;
      line("token_usage_record", "{\"session_id\":\"" + s.session_id + "\",\"turn_id\":\"" + turn +
                                     "\",\"response_id\":\"resp_" + hex(r, 32) + "\",\"model\":\"gpt-5.5\",\"usage\":"
                                     "{\"input_tokens\":" + std::to_string(in) + ",\"cached_input_tokens\":" +
                                     std::to_string(in / 2) + ",\"output_tokens\":" + std::to_string(o) + "}}");
      // Carries the session totals and this round's figures side by side. The cached total is half
      // of the sum, not the sum of the halves: inputs of 2001 and 2003 give 1000 and 1001 per
      // round, but a total of 2002.
      line("event_msg", "{\"type\":\"token_count\",\"info\":{\"total_token_usage\":{\"input_tokens\":" +
                            std::to_string(total_in) + ",\"cached_input_tokens\":" + std::to_string(total_in / 2) +
                            ",\"output_tokens\":" + std::to_string(total_out) + ",\"reasoning_output_tokens\":0,"
                            "\"total_tokens\":" + std::to_string(total_in + total_out) +
                            "},\"last_token_usage\":{\"input_tokens\":" + std::to_string(in) +
                            ",\"cached_input_tokens\":" + std::to_string(in / 2) + ",\"output_tokens\":" +
                            std::to_string(o) + ",\"reasoning_output_tokens\":0,\"total_tokens\":" +
                            std::to_string(in + o) + "},\"model_context_window\":258400},\"rate_limits\":null}");
    }
    if (r.chance(0.05)) {
      // An aborted turn has neither an answer nor a task_complete line; the next turn starts with
      // a new id.
      line("event_msg", "{\"type\":\"turn_aborted\",\"turn_id\":\"" + turn + "\",\"reason\":\"interrupted\"}");
      continue;
    }
    // Written twice like the prompt: as an assistant message and as an agent_message event with
    // the same text.
    const std::string answer = prose(r, r.between(80, 2000));
    std::string am = "{\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":";
    append_json(am, answer);
    am += "}],\"phase\":\"final_answer\"}";
    line("response_item", am);
    std::string ag = "{\"type\":\"agent_message\",\"message\":";
    append_json(ag, answer);
    ag += "}";
    line("event_msg", ag);
    line("event_msg", "{\"type\":\"task_complete\",\"turn_id\":\"" + turn + "\",\"last_agent_message\":null}");
  }
}

void write_cursor(SessionCtx& s, std::string& out) {
  Rng& r = s.rng;
  // At least one turn, however small the planned size.
  for (bool first = true; first || out.size() < s.target; first = false) {
    tick(s, 20'000, 600'000);
    out += "{\"role\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":";
    append_json(out, "<user_query>\n" + prompt_text(r) + "\n</user_query>");
    // User lines name their time `timestamp`, while assistant lines below use `createdAt`.
    out += "}]},\"timestamp\":\"" + ts(s) + "\"}\n";
    // At least one round, so each turn holds at least one tool call.
    const int rounds = static_cast<int>(r.between(1, 4));
    for (int k = 0; k < rounds; ++k) {
      tick(s, 500, 30'000);
      out += "{\"role\":\"assistant\",\"message\":{\"content\":[";
      if (r.chance(0.5)) {
        out += "{\"type\":\"text\",\"text\":";
        append_json(out, prose(r, r.between(40, 600)));
        // The trailing comma is valid because a tool_use block follows in each of the three
        // branches.
        out += "},";
      }
      const uint64_t kind = r.below(3);
      if (kind == 0) {
        out += "{\"type\":\"tool_use\",\"name\":\"run_terminal_cmd\",\"input\":{\"command\":";
        append_json(out, command_line(r));
        out += ",\"is_background\":false}}";
      } else if (kind == 1) {
        out += "{\"type\":\"tool_use\",\"name\":\"read_file\",\"input\":{\"target_file\":";
        append_json(out, file_path(r));
        out += "}}";
      } else {
        out += "{\"type\":\"tool_use\",\"name\":\"edit_file\",\"input\":{\"target_file\":";
        append_json(out, file_path(r));
        out += ",\"code_edit\":";
        // This format gets no tool result lines here, so the edit text takes the place of command
        // output as the part with widely varying size.
        append_json(out, code(r, cap(s, out, output_size(r))));
        out += "}}";
      }
      out += "]},\"createdAt\":\"" + ts(s) + "\"}\n";
    }
    tick(s, 500, 30'000);
    out += "{\"role\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":";
    append_json(out, prose(r, r.between(100, 3000)));
    out += "}]},\"createdAt\":\"" + ts(s) + "\"}\n";
    // The second chance is drawn only when the first misses: about 6 percent of turns end in an
    // error, 3.8 percent (0.94 times 0.04) in an interruption and the rest normally. An
    // interrupted turn has no turn_ended line.
    if (r.chance(0.06)) {
      out += "{\"type\":\"turn_ended\",\"status\":\"error\",\"error\":\"model overloaded\"}\n";
    } else if (r.chance(0.04)) {
      out += "{\"role\":\"user\",\"message\":{\"content\":\"[Request interrupted by user]\"}}\n";
    } else {
      out += "{\"type\":\"turn_ended\",\"status\":\"ok\"}\n";
    }
  }
}

void write_antigravity(SessionCtx& s, std::string& out) {
  Rng& r = s.rng;
  // Must stay a real array: pick takes its length from the type.
  static constexpr const char* kTools[] = {"view_file", "run_command", "grep_search", "replace_file_content",
                                           "list_dir"};
  // At least one turn, however small the planned size.
  for (bool first = true; first || out.size() < s.target; first = false) {
    tick(s, 20'000, 600'000);
    out += "{\"type\":\"USER_INPUT\",\"source\":\"USER\",\"content\":";
    append_json(out, prompt_text(r));
    out += ",\"created_at\":\"" + ts(s) + "\"}\n";
    const int rounds = static_cast<int>(r.between(1, 4));
    for (int k = 0; k < rounds; ++k) {
      tick(s, 500, 30'000);
      // The name is drawn apart from the arguments; a path and a command line are written
      // whichever tool is picked.
      const char* tool = r.pick(kTools);
      out += "{\"type\":\"PLANNER_RESPONSE\",\"source\":\"MODEL\",\"content\":";
      append_json(out, prose(r, r.between(60, 900)));
      out += ",\"tool_calls\":[{\"name\":\"";
      out += tool;
      out += "\",\"args\":{\"AbsolutePath\":";
      append_json(out, s.cwd + "/" + file_path(r));
      out += ",\"CommandLine\":";
      append_json(out, command_line(r));
      out += "}}],\"created_at\":\"" + ts(s) + "\",\"usage\":{\"input_tokens\":" +
             std::to_string(r.between(1000, 50000)) + ",\"output_tokens\":" + std::to_string(r.between(10, 2000)) +
             ",\"cache_read_input_tokens\":" + std::to_string(r.between(0, 30000)) + "}}\n";
      tick(s, 100, 10'000);
      const bool failed = r.chance(0.08);
      out += "{\"type\":\"SYSTEM_MESSAGE\",\"source\":\"SYSTEM\",\"content\":";
      // k restarts at 0 each turn, so task ids repeat within a session. Both outcomes begin with
      // "content="; a failure shows only in the text, as there is no error field.
      append_json(out, failed ? "content=Task id \"task-" + std::to_string(k) + "\" finished with result:\n" +
                                    error_output(r) + "\nCommand exited with code 1."
                              : "content=" + command_output(r, cap(s, out, output_size(r))));
      out += ",\"created_at\":\"" + ts(s) + "\"}\n";
    }
    tick(s, 500, 30'000);
    out += "{\"type\":\"PLANNER_RESPONSE\",\"source\":\"MODEL\",\"content\":";
    append_json(out, prose(r, r.between(100, 2500)));
    out += ",\"created_at\":\"" + ts(s) + "\",\"usage\":{\"input_tokens\":" + std::to_string(r.between(1000, 50000)) +
           ",\"output_tokens\":" + std::to_string(r.between(10, 2000)) + "}}\n";
    // The interruption comes after the complete answer here, not in place of it, and carries no
    // time.
    if (r.chance(0.04)) out += "{\"type\":\"USER_INPUT\",\"source\":\"USER\",\"content\":\"[Request interrupted by user]\"}\n";
  }
}

void write_grok(SessionCtx& s, std::string& out) {
  Rng& r = s.rng;
  // At least one turn, however small the planned size.
  for (bool first = true; first || out.size() < s.target; first = false) {
    tick(s, 20'000, 600'000);
    out += "{\"type\":\"user\",\"content\":";
    append_json(out, prompt_text(r));
    out += ",\"timestamp\":\"" + ts(s) + "\"}\n";
    const int rounds = static_cast<int>(r.between(0, 4));
    for (int k = 0; k < rounds; ++k) {
      tick(s, 500, 30'000);
      const std::string id = "call_" + hex(r, 16);
      out += "{\"type\":\"tool_call\",\"id\":\"" + id + "\",\"name\":\"run_terminal_command\",\"arguments\":";
      append_json(out, "{\"command\":\"" + command_line(r) + "\"}");
      out += ",\"timestamp\":\"" + ts(s) + "\"}\n";
      tick(s, 100, 10'000);
      out += "{\"type\":\"tool_result\",\"tool_call_id\":\"" + id + "\",\"content\":";
      // A failure is marked only by the leading "command failed" text; the line has no status
      // field.
      append_json(out, r.chance(0.08) ? "command failed\n" + error_output(r) : command_output(r, cap(s, out, output_size(r))));
      out += ",\"timestamp\":\"" + ts(s) + "\"}\n";
    }
    tick(s, 500, 30'000);
    // The assistant's content is an array of blocks, while user and tool_result lines hold a plain
    // string.
    out += "{\"type\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":";
    append_json(out, prose(r, r.between(100, 3000)));
    out += "}],\"timestamp\":\"" + ts(s) + "\",\"usage\":{\"prompt_tokens\":" + std::to_string(r.between(1000, 50000)) +
           ",\"completion_tokens\":" + std::to_string(r.between(10, 2000)) +
           ",\"cached_tokens\":" + std::to_string(r.between(0, 20000)) + "}}\n";
  }
}

void write_workbuddy(SessionCtx& s, std::string& out) {
  Rng& r = s.rng;
  // Opens the object and ends with a comma, so each line must continue with a key and close the
  // brace itself.
  const std::string head = "{\"sessionId\":\"" + s.session_id + "\",";
  // At least one turn, however small the planned size.
  for (bool first = true; first || out.size() < s.target; first = false) {
    tick(s, 20'000, 600'000);
    out += head + "\"type\":\"message\",\"role\":\"user\",\"cwd\":";
    append_json(out, s.cwd);
    out += ",\"timestamp\":\"" + ts(s) + "\",\"content\":[{\"type\":\"input_text\",\"text\":";
    append_json(out, prompt_text(r));
    out += "}]}\n";
    const int rounds = static_cast<int>(r.between(0, 4));
    for (int k = 0; k < rounds; ++k) {
      tick(s, 500, 30'000);
      const char* name = r.chance(0.5) ? "shell" : "read_file";
      out += head + "\"type\":\"function_call\",\"name\":\"" + name + "\",\"callId\":\"" + hex(r, 12) +
             "\",\"arguments\":";
      append_json(out, "{\"command\":\"" + command_line(r) + "\"}");
      out += ",\"timestamp\":\"" + ts(s) + "\"}\n";
      // One draw sets the status, the isError flag and the kind of text, so the three agree. No
      // tick separates call and result, which therefore share a timestamp.
      const bool failed = r.chance(0.08);
      out += head + "\"type\":\"function_call_result\",\"name\":\"" + name + "\",\"status\":\"" +
             (failed ? "failed" : "completed") + "\",\"output\":{\"isError\":" + (failed ? "true" : "false") +
             ",\"text\":";
      append_json(out, failed ? error_output(r) : command_output(r, cap(s, out, output_size(r))));
      out += "},\"timestamp\":\"" + ts(s) + "\"}\n";
    }
    tick(s, 500, 30'000);
    out += head + "\"type\":\"message\",\"role\":\"assistant\",\"timestamp\":\"" + ts(s) +
           "\",\"content\":[{\"type\":\"output_text\",\"text\":";
    append_json(out, prose(r, r.between(100, 3000)));
    out += "}]}\n";
  }
}

}  // namespace ingest_corpus
