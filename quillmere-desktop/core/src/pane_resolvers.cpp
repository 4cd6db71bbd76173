/*
 * Works out which terminal pane, worktree or app link belongs to a live session, using the
 * session's own fields and the text that outside tools print. The herdr, Orca and tmux resolvers
 * each take a tool's list as text and return a target or nullopt; they run no command themselves.
 * The herdr and Orca ones look for the session id first and fall back to the working directory,
 * while tmux has just the directory and the command name to go by. A directory match has to be
 * unique, because a guess could bring the wrong pane forward. No state is shared, so the calls can
 * come in any order.
 */
#include "quillmere_desktop/core/pane_resolvers.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core_model/unicode.hpp"

namespace quillmere_desktop::core {

namespace {

namespace u = core_model::unicode;

// The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
// char can take in UTF-8 text.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string trimmed(std::string_view s) { return std::string(u::trim(s)); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The canonical lower-case form of a UUID text in 8-4-4-4-12 form (either case).
std::optional<std::string> parse_uuid(std::string_view s) {
  // 32 hex digits and 4 dashes make 36 characters.
  if (s.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The dashes follow groups of 8, 4, 4 and 4 digits, so with each dash counted they sit at 8,
    // 13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return std::nullopt;
  }
  return lower(s);
}

// Percent-encoding outside the characters a URL path keeps as they are.
std::string percent_encode_path(std::string_view s) {
  // '%' is not in the list, so text that is already encoded gets encoded again: "%20" becomes
  // "%2520". '?' and '#' are left out too, since they would start a query or a fragment.
  static constexpr std::string_view kKept = "!$&'()*+,-./:;=@_~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The word an outside program's agent entry carries for the session's agent.
std::optional<std::string> agent_hint(const std::optional<std::string>& agent_id) {
  // Without an id there is no hint, and the callers then skip the agent comparison.
  if (!agent_id) return std::nullopt;
  if (*agent_id == "claude_code") return std::string("claude");
  return *agent_id;
}

// The pointer refers into obj, so it must not outlive the parsed document. A member of another
// type counts as missing.
const std::string* text_at(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The first of `keys` whose text is not empty once trimmed, trimmed.
std::optional<std::string> first_text(const Json& obj, std::initializer_list<std::string_view> keys) {
  // The order of the keys is their priority. A key with blank text or a wrong type is passed over,
  // unlike in optional_text, where a wrong type is an error.
  for (auto k : keys)
    if (const std::string* t = text_at(obj, k)) {
      std::string v = trimmed(*t);
      if (!v.empty()) return v;
    }
  return std::nullopt;
}

// One herdr agent entry, decoded strictly: wrong types fail the whole list.
struct HerdrAgent {
  std::optional<std::string> agent;
  std::string pane_id;
  std::optional<std::string> cwd;
  std::optional<std::string> session_value;
};

// An optional text member: absent or null is none, another type fails.
bool optional_text(const Json& obj, std::string_view key, std::optional<std::string>& out) {
  // For an absent or null member, out keeps the value it had.
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<std::vector<HerdrAgent>> decode_herdr(std::string_view text) {
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
  const Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto result = doc.find("result");
  if (result == doc.end() || !result->is_object()) return std::nullopt;
  const auto agents = result->find("agents");
  if (agents == result->end() || !agents->is_array()) return std::nullopt;
  std::vector<HerdrAgent> out;
  for (const auto& a : *agents) {
    if (!a.is_object()) return std::nullopt;
    HerdrAgent h;
    // The pane id is the one member an entry must have, since it is what the resolver returns.
    const std::string* pane = text_at(a, "pane_id");
    if (!pane) return std::nullopt;
    h.pane_id = *pane;
    if (!optional_text(a, "agent", h.agent) || !optional_text(a, "cwd", h.cwd)) return std::nullopt;
    if (const auto s = a.find("agent_session"); s != a.end() && !s->is_null()) {
      if (!s->is_object() || !optional_text(*s, "value", h.session_value)) return std::nullopt;
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Splits at every line-break character (LF, VT, FF, CR, NEL, LS, PS),
// dropping empty lines.
std::vector<std::string_view> break_lines(std::string_view s) {
  // The pieces are views into s, so the caller's text has to stay alive while they are used.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // CR LF is cut as two breaks; the empty line between them has end equal to start and is dropped
  // here.
  auto cut = [&](std::size_t end, std::size_t next) {
    if (end > start) out.push_back(s.substr(start, end - start));
    start = next;
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c == '\n' || c == 0x0B || c == 0x0C || c == '\r') n = 1;
    else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) n = 2;
    else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
      n = 3;
    // Only a complete sequence is a break. A 0xC2 or 0xE2 that begins some other character is
    // stepped over as an ordinary byte.
    if (n == 0) {
      ++i;
      continue;
    }
    cut(i, i + n);
    i += n;
  }
  // Takes the last line when the text does not end in a break.
  cut(s.size(), s.size());
  return out;
}

// Empty fields are kept so that the positions hold: "a\t\tb" gives "a", "" and "b". Empty input
// gives one empty field.
std::vector<std::string_view> split_keep_empty(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

CodexJumpStrategy codex_jump_strategy(const LiveSessionDTO& s) {
  // The surface is read for codex alone; other agents, an absent surface and unknown words all
  // give automatic.
  if (s.agent_id != "codex" || !s.surface) return CodexJumpStrategy::automatic;
  const std::string v = lower(*s.surface);
  if (v == "desktop" || v == "app") return CodexJumpStrategy::desktop_app;
  if (v == "cli" || v == "tui") return CodexJumpStrategy::terminal_preferred;
  return CodexJumpStrategy::automatic;
}

std::optional<std::string> thread_url(const LiveSessionDTO& s) {
  if (s.agent_id == "codex" && s.session_id.starts_with("codex:")) {
    // 6 is the length of "codex:".
    const std::string_view rest = std::string_view(s.session_id).substr(6);
    if (auto id = parse_uuid(rest)) return "codex://threads/" + *id;
    // An id may carry more text before the UUID, so the last 36 characters are tried as well. The
    // size test keeps the subtraction from wrapping below zero.
    if (rest.size() > 35)
      if (auto id = parse_uuid(rest.substr(rest.size() - 36))) return "codex://threads/" + *id;
    return std::nullopt;
  }
  if (s.agent_id == "opencode" && s.session_id.starts_with("opencode:")) {
    // 9 is the length of "opencode:". What follows has no fixed form, so it is percent-encoded
    // instead of parsed.
    const std::string rest = trimmed(std::string_view(s.session_id).substr(9));
    if (rest.empty()) return std::nullopt;
    return "opencode://session/" + percent_encode_path(rest);
  }
  return std::nullopt;
}

// Cuts at the first colon after any leading ones: "codex:abc" gives "abc" and "a:b:c" gives "b:c".
// With nothing after the colon the part before it is used, so "codex:" gives "codex"; an id of
// colons alone gives an empty text.
std::string session_id_tail(std::string_view id) {
  while (id.starts_with(':')) id.remove_prefix(1);
  const std::size_t at = id.find(':');
  if (at == std::string_view::npos) return std::string(id);
  const std::string_view rest = id.substr(at + 1);
  return std::string(rest.empty() ? id.substr(0, at) : rest);
}

std::string standardized_path(std::string_view path) {
  if (path.empty()) return {};
  // Purely textual, with no look at the disk, so symbolic links are not resolved: "/a/./b/../c/"
  // becomes "/a/c/" and then "/a/c". The loop below strips trailing slashes because
  // lexically_normal keeps one, but leaves "/" itself.
  std::string s = std::filesystem::path(std::string(path)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> herdr_pane_id(std::string_view session_id, const std::optional<std::string>& agent_id,
                                         const std::optional<std::string>& directory, std::string_view agent_list) {
  const auto agents = decode_herdr(agent_list);
  if (!agents) return std::nullopt;
  const std::string tail = session_id_tail(session_id);
  // An empty tail would equal an empty session value, so it may not take part in the id match.
  if (!tail.empty())
    for (const auto& a : *agents)
      if (a.session_value && *a.session_value == tail) return a.pane_id;
  if (!directory) return std::nullopt;
  const std::string dir = trimmed(*directory);
  if (dir.empty()) return std::nullopt;
  const std::string wanted = standardized_path(dir);
  const auto hint = agent_hint(agent_id);
  // Points into agents, which lives until the function returns.
  const HerdrAgent* found = nullptr;
  int count = 0;
  for (const auto& a : *agents) {
    if (!a.cwd || standardized_path(*a.cwd) != wanted) continue;
    // An entry that names no agent still counts; only a different name rules it out.
    if (hint && a.agent && !equals_ignoring_case(*a.agent, *hint)) continue;
    found = &a;
    ++count;
  }
  // Two agents in the same directory give a count of 2 and therefore no pane.
  if (count == 1) return found->pane_id;
  return std::nullopt;
}

namespace {

// The result may hold a terminal, a worktree or both, but never neither.
std::optional<OrcaJumpTarget> extract_target(const Json& agent) {
  OrcaJumpTarget t;
  t.terminal_handle = first_text(agent, {"terminal", "terminalId", "terminal_id", "terminalHandle", "terminal_handle"});
  t.worktree_selector = first_text(agent, {"worktreeSelector", "worktree_selector", "worktreeId", "worktree_id", "worktree"});
  // An explicit selector wins over a path. A path is marked as such: "/home/me/repo" becomes
  // "path:/home/me/repo".
  if (!t.worktree_selector)
    if (auto p = first_text(agent, {"worktreePath", "worktree_path", "cwd", "path"})) t.worktree_selector = "path:" + *p;
  if (!t.terminal_handle && !t.worktree_selector) return std::nullopt;
  return t;
}

// Looks for the list in a fixed order: "agents", "items", "result.agents", "data.agents". The
// pointer refers into doc, which must outlive it.
const Json* orca_agents(const Json& doc) {
  auto array_of_objects = [](const Json* j) {
    if (!j || !j->is_array()) return false;
    // True for an empty array too, so an empty "agents" ends the search even if "items" has
    // entries.
    return std::all_of(j->begin(), j->end(), [](const Json& e) { return e.is_object(); });
  };
  auto member = [](const Json& obj, const char* key) -> const Json* {
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  };
  for (const char* key : {"agents", "items"})
    if (const Json* j = member(doc, key); array_of_objects(j)) return j;
  for (const char* outer : {"result", "data"})
    if (const Json* o = member(doc, outer); o && o->is_object())
      if (const Json* j = member(*o, "agents"); array_of_objects(j)) return j;
  return nullptr;
}

}  // namespace

std::optional<OrcaJumpTarget> orca_jump_target(std::string_view session_id, const std::optional<std::string>& agent_id,
                                               const std::optional<std::string>& directory,
                                               std::string_view agent_list) {
  const Json doc = Json::parse(agent_list.begin(), agent_list.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const Json* agents = orca_agents(doc);
  if (!agents) return std::nullopt;
  const std::string tail = session_id_tail(session_id);
  if (!tail.empty()) {
    for (const auto& a : *agents) {
      // Either the whole session id or its tail may match, under any of the key names.
      bool matches = false;
      for (auto k : {"providerSessionId", "provider_session_id", "sessionId", "session_id", "externalSessionId",
                     "agentSessionId", "id"})
        if (const std::string* v = text_at(a, k); v && (*v == tail || *v == session_id)) matches = true;
      if (!matches) continue;
      // A matching entry that yields no target does not end the search; later entries still get
      // their turn.
      if (auto t = extract_target(a)) return t;
    }
  }
  if (!directory) return std::nullopt;
  const std::string wanted = standardized_path(*directory);
  if (wanted.empty()) return std::nullopt;
  const auto hint = agent_hint(agent_id);
  std::optional<OrcaJumpTarget> candidate;
  for (const auto& a : *agents) {
    // Here cwd comes first, while extract_target prefers the worktree path when it builds a
    // selector.
    const auto path = first_text(a, {"cwd", "worktreePath", "worktree_path", "path"});
    if (!path || standardized_path(*path) != wanted) continue;
    if (hint) {
      const auto kind = first_text(a, {"agent", "provider", "kind"});
      // A substring is enough, so a kind of "Claude Code" fits the hint "claude".
      if (kind && lower(*kind).find(lower(*hint)) == std::string::npos) continue;
    }
    auto t = extract_target(a);
    // An entry without a target is not counted as a rival; a second usable one makes the directory
    // ambiguous and ends the search.
    if (!t) continue;
    if (candidate) return std::nullopt;
    candidate = std::move(t);
  }
  return candidate;
}

std::optional<TmuxPaneTarget> tmux_pane_target(const std::optional<std::string>& directory, std::string_view agent_id,
                                               std::string_view pane_list) {
  if (!directory) return std::nullopt;
  const std::string dir = trimmed(*directory);
  if (dir.empty()) return std::nullopt;
  const std::string wanted = standardized_path(dir);
  // The command may be the agent's own name or, for two of the agents, "node". An unknown agent
  // has no hints, which leaves by_command empty and lets the directory decide alone.
  std::vector<std::string_view> hints;
  if (agent_id == "claude_code") hints = {"claude", "node"};
  else if (agent_id == "codex") hints = {"codex", "node"};
  else if (agent_id == "opencode") hints = {"opencode"};
  std::vector<TmuxPaneTarget> by_dir, by_command;
  for (const auto line : break_lines(pane_list)) {
    const auto fields = split_keep_empty(line, '\t');
    // The fields are used as pane address, directory and command; further ones are ignored.
    if (fields.size() < 3) continue;
    if (standardized_path(fields[1]) != wanted) continue;
    std::string session;
    // The session name is the first non-empty piece of the address: "work:1.0" gives "work".
    for (const auto piece : split_keep_empty(fields[0], ':'))
      if (!piece.empty()) {
        session = std::string(piece);
        break;
      }
    if (session.empty()) continue;
    TmuxPaneTarget t{session, std::string(fields[0])};
    const std::string command = lower(fields[2]);
    // This has to be a copy, because t may be moved into by_command next.
    by_dir.push_back(t);
    if (std::any_of(hints.begin(), hints.end(), [&](std::string_view h) { return command.find(h) != std::string::npos; }))
      by_command.push_back(std::move(t));
  }
  // For claude_code, a zsh pane and a node pane in one directory resolve to the node pane. Two
  // node panes resolve to nothing, as by_dir then holds at least two as well.
  if (by_command.size() == 1) return by_command.front();
  if (by_dir.size() == 1) return by_dir.front();
  return std::nullopt;
}

}  // namespace quillmere_desktop::core
