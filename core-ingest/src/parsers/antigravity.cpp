// Antigravity step transcripts and the workspace index of its databases.
#include "core_ingest/parsers/antigravity.hpp"
#include "parsers/antigravity_steps.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core_model/file_read.hpp"
#include "core_model/redact.hpp"
#include "core_model/signals.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/sqlite.hpp"
#include "parsers/usage.hpp"
#include "parsers/events.hpp"
#include "parsers/dom.hpp"

namespace core_ingest::parsers::antigravity {
namespace fs = std::filesystem;
namespace unicode = core_model::unicode;
namespace sql = core_store::db::sqlite;
using core_model::types::EventKind;
using dom::element;
using dom::element_type;

namespace {

constexpr std::string_view kAgent = "antigravity";
constexpr std::array<std::string_view, 2> kIndexDbs = {".gemini/antigravity/conversation_summaries.db",
                                                       ".gemini/antigravity-cli/conversation_summaries.db"};
constexpr std::array<std::string_view, 3> kPathArgs = {"Path", "TargetFile", "AbsolutePath"};

// ---- scratch copies ------------------------------------------------------------

// A private folder (0700) for copies of one database, removed on every path.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "qm-ag-copy-XXXXXX").native();
    if (ec) tmpl = "/tmp/qm-ag-copy-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies `from` into a new file `to` (0600, never an existing file or link).
bool copy_private(const fs::path& from, const fs::path& to) {
  auto src = core_model::file_read::open_regular_file(from);
  if (!src) return false;
  const int in = src->get();
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return false;
  bool ok = true;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  if (::close(out) != 0) ok = false;
  return ok;
}

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

void merge_database(const fs::path& db, AgWorkspaceIndex& index) {
  if (!is_regular(db)) return;
  ScratchDir scratch;
  if (!scratch.ok()) return;
  const fs::path copy = scratch.path() / "conversation_summaries.db";
  if (!copy_private(db, copy)) return;
  for (std::string_view suffix : {"-wal", "-shm"}) {
    const fs::path side = db.native() + std::string(suffix);
    if (is_regular(side)) (void)copy_private(side, copy.native() + std::string(suffix));
  }
  auto conn = sql::Connection::open(copy.native(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn) return;
  sqlite3_busy_timeout(conn->handle(), 1500);

  std::unordered_map<std::string, std::string> parents;
  if (auto st = conn->prepare("SELECT conversation_id, COALESCE(parent_id, '') FROM conversation_parents")) {
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) continue;
      std::string parent = trimmed(st->column_text(1));
      if (!parent.empty()) parents.insert_or_assign(std::string(st->column_text(0)), std::move(parent));
    }
  }

  auto st = conn->prepare(
      "SELECT conversation_id, COALESCE(workspace_uris, ''), COALESCE(parent_conversation_id, ''),\n"
      "       COALESCE(nesting_depth, 0), COALESCE(agent_name, '')\n"
      "FROM conversation_summaries");
  if (!st) return;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT ||
        st->column_type(2) != SQLITE_TEXT || st->column_type(3) != SQLITE_INTEGER ||
        st->column_type(4) != SQLITE_TEXT)
      continue;
    const std::string id(st->column_text(0));
    std::optional<std::string> folder = parse_workspace_uris_first_dir(st->column_text(1));
    std::optional<std::string> parent;
    if (std::string p = trimmed(st->column_text(2)); !p.empty()) {
      parent = "antigravity:" + p;
    } else if (auto it = parents.find(id); it != parents.end()) {
      parent = "antigravity:" + it->second;
    }
    const std::string agent_name(st->column_text(4));
    AgConvMeta& entry = index[id];
    if (!entry.workspace_dir && folder) entry.workspace_dir = std::move(folder);
    if (!entry.parent_session_id && parent) entry.parent_session_id = std::move(parent);
    if (entry.agent_name.empty() && !unicode::trim(agent_name).empty()) entry.agent_name = agent_name;
  }
}

// ---- step transcripts ----------------------------------------------------------

struct AntigravityStepContext {
  bool own_analysis = false;
  uint64_t seq = 0;
  uint32_t turn = 0;
  std::vector<EventCore> events;
  std::string session_key;
  std::string source_path;
  std::string goal_hint;
  triage::ExtraSignals signals;
  const core_model::signals::AutoPromptRules* rules = nullptr;
};

// Lines split at "\n", a trailing "\r" dropped; no empty last line.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::string unescape_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

void step_line(AntigravityStepContext& c, simdjson::dom::parser& parser, uint64_t off, uint64_t len,
               std::string_view text) {
  if (c.own_analysis) return;
  element rec;
  if (parser.parse(text.data(), text.size()).get(rec) != simdjson::SUCCESS) return;
  const int64_t ts = dom::timestamp_ms(dom::get(rec, "created_at"));
  const std::string_view type = dom::str(rec, "type").value_or("");
  const std::string_view source = dom::str(rec, "source").value_or("");
  const std::string_view content = dom::str(rec, "content").value_or("");
  if (type == "USER_INPUT" && core_model::signals::is_mere_analysis(content)) {
    c.own_analysis = true;
    return;
  }
  auto& sig = c.signals;
  detail::add_record_usage(sig, rec);
  const detail::RawPlace at{c.source_path, off, len};
  auto push = [&](EventKind kind, std::string summary, uint32_t turn) -> EventCore& {
    ++c.seq;
    c.events.push_back(
        detail::make_event(kAgent, kind, static_cast<int64_t>(c.seq), turn, ts, std::move(summary), at));
    return c.events.back();
  };
  const uint32_t turn = std::max<uint32_t>(c.turn, 1);

  if (type == "USER_INPUT") {
    if (core_model::signals::is_user_interrupt_text(content)) {
      ++sig.interrupt_count;
      sig.last_turn_interrupted = true;
      push(EventKind::system, "[Request interrupted by user]", turn);
    } else if (c.rules->is_injected_user_text(content)) {
      const std::string norm = unicode::collapse_white_space(content, detail::kSummaryChars + 1);
      if (!norm.empty()) {
        push(EventKind::user, triage::truncate_chars(norm, detail::kSummaryChars), turn).user_origin = "injected";
      }
    } else if (auto clean = detail::typed_prompt(sig, content)) {
      ++c.turn;
      sig.last_turn_interrupted = false;
      if (c.goal_hint.empty()) c.goal_hint = *clean;
      push(EventKind::user, std::move(*clean), c.turn).user_origin = "typed";
    }
  } else if (type == "PLANNER_RESPONSE") {
    sig.output_text_bytes += static_cast<int64_t>(content.size());
    if (auto calls = dom::get(rec, "tool_calls"); dom::is_array(calls)) {
      for (element call : dom::arr(*calls)) {
        sig.last_turn_interrupted = false;
        const std::string name(dom::str(call, "name").value_or("tool"));
        push(EventKind::tool_call, tool_step_summary(name, call), turn).tool_name = name;
      }
    }
    const std::string norm = unicode::collapse_white_space(content, detail::kSummaryChars + 1);
    if (!norm.empty()) {
      sig.last_turn_interrupted = false;
      push(EventKind::assistant, triage::truncate_chars(norm, detail::kSummaryChars), turn);
    }
  } else if (type == "SYSTEM_MESSAGE" && source == "SYSTEM") {
    auto notice = parse_task_notification(content);
    if (!notice) return;
    sig.input_text_bytes += static_cast<int64_t>(content.size());
    if (unicode::collapse_white_space(content).empty()) return;
    EventCore& e = push(EventKind::tool_result,
                        notice->first + " exited with code " + std::to_string(notice->second), turn);
    e.tool_name = notice->first;
    e.is_error = notice->second != 0;
  } else if (type == "GENERIC" && source == "MODEL") {
    sig.input_text_bytes += static_cast<int64_t>(content.size());
    const std::string norm = unicode::collapse_white_space(content);
    if (norm.empty()) return;
    push(EventKind::tool_result, triage::truncate_chars(norm, detail::kSummaryChars), turn).is_error =
        triage::looks_like_error(norm);
  }
}

std::expected<uint64_t, IngestError> read_antigravity_steps(const fs::path& path, uint64_t start_offset,
                                                            AntigravityStepContext& c, uint64_t end_offset) {
  simdjson::dom::parser parser;
  return read_jsonl_from(
      path, start_offset, [&](uint64_t off, uint64_t len, std::string_view text) { step_line(c, parser, off, len, text); },
      end_offset);
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

// ---- public --------------------------------------------------------------------

AgWorkspaceIndex load_antigravity_workspace_index(const fs::path& home) {
  AgWorkspaceIndex index;
  for (auto rel : kIndexDbs) merge_database(home / rel, index);
  return index;
}

AgIndexStamp antigravity_index_stamp(const fs::path& home) {
  AgIndexStamp stamp;
  for (auto rel : kIndexDbs) {
    const fs::path db = home / rel;
    for (const fs::path& p : {db, fs::path(db.native() + "-wal")}) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) {
        stamp.emplace_back(std::nullopt);
      } else {
        stamp.emplace_back(std::pair<uint64_t, int64_t>(
            static_cast<uint64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec));
      }
    }
  }
  return stamp;
}

std::optional<std::string> parse_workspace_uris_first_dir(std::string_view raw) {
  raw = unicode::trim(raw);
  if (raw.empty() || raw == "[]") return std::nullopt;
  simdjson::dom::parser parser;
  element doc;
  if (parser.parse(raw.data(), raw.size()).get(doc) != simdjson::SUCCESS || doc.type() != element_type::ARRAY)
    return std::nullopt;
  std::vector<std::string_view> items;
  for (element el : dom::arr(doc)) {
    if (el.type() != element_type::STRING) return std::nullopt;
    items.push_back(el.get_string().value_unsafe());
  }
  for (std::string_view item : items) {
    item = unicode::trim(item);
    if (item.size() <= 6) {
      if (item.empty() || item.front() != '/') continue;
    } else if (item.starts_with("file://")) {
      item.remove_prefix(7);
    } else if (item.empty() || item.front() != '/') {
      continue;
    }
    std::string bytes;
    for (std::size_t i = 0; i < item.size(); ++i) {
      if (item[i] == '%' && i + 2 < item.size() && hex_value(item[i + 1]) >= 0 && hex_value(item[i + 2]) >= 0) {
        bytes += static_cast<char>(hex_value(item[i + 1]) * 16 + hex_value(item[i + 2]));
        i += 2;
      } else {
        bytes += item[i];
      }
    }
    std::string text(unicode::trim(unicode::to_valid_utf8(bytes)));
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, int32_t>> parse_task_notification(std::string_view text) {
  constexpr std::string_view kHead = "content=Task id \"";
  constexpr std::string_view kTail = "\" finished with result:";
  constexpr std::string_view kExit = "Command exited with code ";
  const std::size_t head = text.find(kHead);
  if (head == std::string_view::npos) return std::nullopt;
  const std::size_t id_start = head + kHead.size();
  const std::size_t tail = text.find(kTail, id_start);
  if (tail == std::string_view::npos) return std::nullopt;
  const std::string_view task_id = text.substr(id_start, tail - id_start);
  const std::size_t slash = task_id.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? task_id : task_id.substr(slash + 1);
  if (!name.starts_with("task-")) return std::nullopt;
  std::string_view num = name.substr(5);
  if (num.starts_with('+')) num.remove_prefix(1);
  uint64_t n = 0;
  if (num.empty() || std::from_chars(num.data(), num.data() + num.size(), n).ptr != num.data() + num.size() ||
      num.front() == '-')
    return std::nullopt;

  const auto lines = split_lines(text.substr(tail + kTail.size()));
  for (std::size_t i = 0; i < std::min<std::size_t>(lines.size(), 4); ++i) {
    const std::string_view line = unicode::trim(lines[i]);
    if (line.size() < 25 || !line.starts_with(kExit)) continue;
    std::string_view rest = line.substr(kExit.size());
    while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    int32_t code = 0;
    if (rest.empty() || rest.front() == '+' ||
        std::from_chars(rest.data(), rest.data() + rest.size(), code).ptr != rest.data() + rest.size())
      return std::nullopt;
    return std::pair<std::string, int32_t>(std::string(name), code);
  }
  return std::nullopt;
}

std::string tool_step_summary(std::string_view tool_name, const element& call) {
  std::string out(tool_name);
  auto args = dom::get(call, "args");
  for (auto key : kPathArgs) {
    auto v = dom::as_str(dom::get(args, key));
    if (!v) continue;
    const std::string_view p = strip_quotes(*v);
    const std::size_t slash = p.rfind('/');
    out += ' ';
    out += slash == std::string_view::npos ? p : p.substr(slash + 1);
    break;
  }
  if (tool_name == "edit_file") {
    auto target = dom::as_str(dom::get(args, "Target"));
    auto replacement = dom::as_str(dom::get(args, "Replacement"));
    if (target && replacement) {
      const std::string old_text = unescape_newlines(strip_quotes(*target));
      const std::string new_text = unescape_newlines(strip_quotes(*replacement));
      const auto a = split_lines(old_text);
      const auto b = split_lines(new_text);
      for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a[i] == b[i]) continue;
        out += " " + triage::truncate_chars(a[i], 75) + " → " + triage::truncate_chars(b[i], 75);
        break;
      }
    }
  }
  return triage::truncate_chars(core_model::redact::redact_text(out).redacted, 200);
}

std::optional<std::string> conversation_id_of(const fs::path& transcript) {
  fs::path p = transcript;
  for (int i = 0; i < 3; ++i) {
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    p = p.parent_path();
  }
  const std::string name = p.filename().native();
  if (name.empty() || !unicode::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::expected<std::optional<ParsedSessionBatch>, IngestError> parse_antigravity_file_with_rules(
    const fs::path& path, uint64_t start_offset, const AgConvMeta* meta,
    const core_model::signals::AutoPromptRules& rules, uint64_t end_offset) {
  using Out = std::optional<ParsedSessionBatch>;
  AntigravityStepContext c;
  c.rules = &rules;
  c.source_path = path_text(path);
  c.session_key = "antigravity:" + conversation_id_of(path).value_or("unknown");
  std::optional<std::string> directory = meta ? meta->workspace_dir : std::nullopt;
  std::optional<std::string> parent = meta ? meta->parent_session_id : std::nullopt;
  if (directory && core_model::signals::is_tmp_workspace_dir(*directory)) {
    c.signals.automated_source = true;
    c.signals.auto_kind_hint = "cross_review";
  }
  auto end = read_antigravity_steps(path, start_offset, c, end_offset);
  if (!end) return std::unexpected(end.error());
  if (c.own_analysis) return Out();
  if (start_offset == 0 && c.events.empty()) return Out();
  auto cursor = ingest_cursor_for_file(path, kAgent, *end);
  if (!cursor) return std::unexpected(cursor.error());
  const int64_t fallback = detail::mtime_floor_ms(cursor->mtime_ns);
  return Out(finalize_session_batch({.session_id = std::move(c.session_key),
                                     .agent_id = std::string(kAgent),
                                     .source_path = std::move(c.source_path),
                                     .directory = std::move(directory),
                                     .parent_session_id = std::move(parent),
                                     .events = std::move(c.events),
                                     .goal_hint = std::move(c.goal_hint),
                                     .fallback_time_ms = fallback,
                                     .cursor = std::move(*cursor),
                                     .extra = std::move(c.signals)},
                                    rules));
}

}  // namespace core_ingest::parsers::antigravity
