// Session batch finalisation: goal, triage, error/fix pairs, event ids,
// compact tool-result lines, digest and rule scores.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core_ingest/parsers/mod.hpp"
#include "core_model/signals.hpp"
#include "core_model/unicode.hpp"

namespace core_ingest::parsers {
namespace uni = core_model::unicode;
using core_model::types::EventKind;
using core_model::types::TriageBucket;
using nlohmann::json;
using triage::truncate_chars;

namespace {

constexpr std::size_t kGoalLimit = 220;
constexpr std::size_t kRawReadLimit = 65536;

bool is_typed_user(const EventCore& e) {
  return e.kind == EventKind::user && !(e.user_origin && *e.user_origin == "injected");
}

bool is_good_result(const EventCore& e) { return e.kind == EventKind::tool_result && !e.is_error; }

std::string choose_goal(const std::string& hint, const std::vector<EventCore>& events) {
  std::string cleaned_hint = triage::clean_goal_text(hint, kGoalLimit);
  if (triage::is_substantive_goal(cleaned_hint)) return cleaned_hint;
  std::vector<std::string> cleaned;
  for (const auto& e : events) {
    if (!is_typed_user(e)) continue;
    cleaned.push_back(triage::clean_goal_text(e.short_summary, kGoalLimit));
    if (triage::is_substantive_goal(cleaned.back())) return cleaned.back();
  }
  for (auto& c : cleaned)
    if (!c.empty()) return c;
  return cleaned_hint;
}

std::vector<core_model::types::ErrorFixEntry> error_fix_pairs(const std::vector<EventCore>& events) {
  std::vector<core_model::types::ErrorFixEntry> out;
  for (std::size_t i = 0; i < events.size() && out.size() < 5; ++i) {
    const auto& e = events[i];
    if (!e.is_error || e.short_summary.empty()) continue;
    const EventCore* fix = nullptr;
    for (std::size_t j = i + 1; j < events.size() && j <= i + 8; ++j) {
      const auto& f = events[j];
      if (!f.is_error && (f.kind == EventKind::assistant || f.kind == EventKind::tool_result)) {
        fix = &f;
        break;
      }
    }
    out.push_back({truncate_chars(e.short_summary, 140),
                   fix ? truncate_chars(fix->short_summary, 140) : std::string(), e.seq});
  }
  return out;
}

// Ids of events read from files: "{session}@{offset}", with ".{k}" when one
// line gave several events.
void assign_event_ids(const std::string& session_id, std::vector<EventCore>& events) {
  std::unordered_map<uint64_t, std::size_t> count;
  for (auto& e : events) {
    e.session_id = session_id;
    if (!e.pointer.external_ref) ++count[e.pointer.byte_offset];
  }
  std::unordered_map<uint64_t, std::size_t> next;
  for (auto& e : events) {
    if (e.pointer.external_ref) continue;
    const uint64_t off = e.pointer.byte_offset;
    if (count[off] == 1) {
      e.event_id = fmt::format("{}@{}", session_id, off);
    } else {
      e.event_id = fmt::format("{}@{}.{}", session_id, off, next[off]++);
    }
  }
}

struct PairHash {
  std::size_t operator()(const std::pair<std::string, uint64_t>& k) const {
    return std::hash<std::string>()(k.first) ^ (std::hash<uint64_t>()(k.second) * 0x9e3779b97f4a7c15ULL);
  }
};

using LineCache = std::unordered_map<std::pair<std::string, uint64_t>, std::optional<json>, PairHash>;

// The JSON value stored at (path, offset), read at most once per batch.
const std::optional<json>& read_payload_json(LineCache& cache, const std::string& path,
                                             uint64_t offset, uint32_t length) {
  static const std::optional<json> kNothing;
  auto key = std::make_pair(path, offset);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  if (path.empty() || length == 0) return kNothing;
  std::optional<json> result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string buf(std::min<std::size_t>(length, kRawReadLimit), '\0');
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    ::close(fd);
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      // Damaged bytes were shown to the parser as U+FFFD; read them the same way.
      if (!uni::is_valid_utf8(buf)) buf = uni::to_valid_utf8(buf);
      json v = json::parse(buf, nullptr, false);
      if (!v.is_discarded()) result = std::move(v);
    }
  }
  return cache.emplace(std::move(key), std::move(result)).first->second;
}

const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string trimmed_text_or_empty(const json* v) {
  if (v == nullptr || !v->is_string()) return {};
  return std::string(uni::trim(v->get_ref<const std::string&>()));
}

std::string tool_name_of(const json* v) {
  if (v != nullptr && v->is_string()) return std::string(uni::trim(v->get_ref<const std::string&>()));
  return "tool";
}

std::string object_target(const json& v) {
  static constexpr std::array<const char*, 7> kKeys = {"command", "cmd",   "file_path", "path",
                                                       "pattern", "query", "url"};
  for (const char* k : kKeys) {
    const json* x = member(v, k);
    if (x != nullptr && x->is_string()) {
      std::string n = uni::collapse_white_space(x->get_ref<const std::string&>());
      if (!n.empty()) return truncate_chars(n, 64);
    }
  }
  return {};
}

std::string tool_input_target(const json* v) {
  if (v == nullptr) return {};
  if (v->is_string()) {
    const auto& text = v->get_ref<const std::string&>();
    json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
      std::string t;
      if (parsed.is_object()) {
        t = object_target(parsed);
      } else if (parsed.is_string()) {
        t = truncate_chars(uni::collapse_white_space(parsed.get_ref<const std::string&>()), 64);
      }
      if (!t.empty()) return t;
    }
    return truncate_chars(uni::collapse_white_space(text), 64);
  }
  if (v->is_object()) return object_target(*v);
  return {};
}

struct ToolCallRef {
  std::string call_id;
  std::string tool_name;
  std::string label;
};

ToolCallRef make_ref(std::string id, std::string name, const std::string& target) {
  std::string label = target.empty() ? name : name + " " + target;
  return {std::move(id), std::move(name), std::move(label)};
}

const json* first_present(const json& v, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (const json* x = member(v, k)) return x;
  return nullptr;
}

std::vector<ToolCallRef> collect_tool_calls(const json& v) {
  std::vector<ToolCallRef> out;
  if (const json* msg = member(v, "message")) {
    const json* content = member(*msg, "content");
    if (content != nullptr && content->is_array()) {
      for (const auto& el : *content) {
        const json* type = member(el, "type");
        if (type == nullptr || !type->is_string() || *type != "tool_use") continue;
        out.push_back(make_ref(trimmed_text_or_empty(member(el, "id")), tool_name_of(member(el, "name")),
                               tool_input_target(member(el, "input"))));
      }
    }
  }
  if (const json* p = member(v, "payload"); p != nullptr && p->is_object()) {
    const json* type = member(*p, "type");
    if (type != nullptr && type->is_string() && (*type == "function_call" || *type == "custom_tool_call")) {
      const json* id = member(*p, "call_id");
      if (id == nullptr) id = member(*p, "id");
      const json* args = member(*p, "arguments");
      if (args == nullptr) args = member(*p, "input");
      out.push_back(make_ref(trimmed_text_or_empty(id), tool_name_of(member(*p, "name")),
                             tool_input_target(args)));
    }
  }
  if (const json* type = member(v, "type"); type != nullptr && type->is_string() &&
                                              (*type == "tool_use" || *type == "tool_call" ||
                                               *type == "function_call")) {
    const json* id = first_present(v, {"call_id", "callId", "id"});
    std::string target;
    if (*type != "function_call") {
      const json* input = member(v, "input");
      if (input == nullptr) input = member(v, "arguments");
      target = tool_input_target(input);
    }
    out.push_back(make_ref(trimmed_text_or_empty(id), tool_name_of(member(v, "name")), target));
  }
  return out;
}

std::vector<std::string> collect_result_ids(const json& v) {
  std::vector<std::string> ids;
  if (const json* msg = member(v, "message")) {
    const json* content = member(*msg, "content");
    if (content != nullptr && content->is_array()) {
      for (const auto& el : *content) {
        const json* type = member(el, "type");
        if (type == nullptr || !type->is_string() || *type != "tool_result") continue;
        ids.push_back(trimmed_text_or_empty(first_present(el, {"tool_use_id", "call_id"})));
      }
    }
  }
  if (!ids.empty()) return ids;
  if (const json* p = member(v, "payload"); p != nullptr && p->is_object()) {
    const json* type = member(*p, "type");
    if (type != nullptr && type->is_string() &&
        (*type == "function_call_output" || *type == "custom_tool_call_output")) {
      if (const json* id = first_present(*p, {"call_id", "tool_use_id"}))
        ids.push_back(trimmed_text_or_empty(id));
      return ids;
    }
  }
  const json* id = first_present(v, {"tool_use_id", "call_id", "tool_call_id", "callId"});
  if (id != nullptr && id->is_string()) ids.push_back(std::string(uni::trim(id->get_ref<const std::string&>())));
  return ids;
}

std::string file_name_of(const std::string& path) {
  const std::filesystem::path p(path);
  std::string name = p.filename().native();
  if (name.empty() || !uni::is_valid_utf8(name)) return "log";
  return name;
}

std::vector<EventCore> rewrite_tool_results(const std::string& session_id,
                                            const std::string& session_path,
                                            std::vector<EventCore> events) {
  LineCache cache;
  std::unordered_map<std::string, ToolCallRef> calls;
  std::unordered_map<std::pair<std::string, uint64_t>, std::size_t, PairHash> next_ordinal;
  std::unordered_map<int64_t, std::size_t> ordinal_by_seq;

  auto path_of = [&](const EventCore& e) -> const std::string& {
    return e.pointer.source_path.empty() ? session_path : e.pointer.source_path;
  };

  for (const auto& e : events) {
    if (e.kind == EventKind::tool_call && !e.pointer.external_ref) {
      const auto& raw = read_payload_json(cache, path_of(e), e.pointer.byte_offset, e.pointer.byte_len);
      if (raw) {
        for (auto& ref : collect_tool_calls(*raw)) {
          if (!ref.call_id.empty()) {
            std::string key = ref.call_id;
            calls.insert_or_assign(std::move(key), std::move(ref));
          }
        }
      }
    } else if (e.kind == EventKind::tool_result) {
      ordinal_by_seq[e.seq] = next_ordinal[{path_of(e), e.pointer.byte_offset}]++;
    }
  }

  std::vector<EventCore> others;
  std::vector<EventCore> good;
  others.reserve(events.size());
  for (auto& e : events) (is_good_result(e) ? good : others).push_back(std::move(e));
  assign_event_ids(session_id, others);

  std::unordered_map<uint64_t, std::size_t> ok_next;
  for (auto& e : good) {
    e.session_id = session_id;
    if (!e.pointer.external_ref) {
      const uint64_t off = e.pointer.byte_offset;
      e.event_id = fmt::format("{}@{}#ok.{}", session_id, off, ok_next[off]++);
    }

    std::string call_id = "unknown";
    if (e.pointer.external_ref) {
      call_id = *e.pointer.external_ref;
    } else {
      const auto& raw = read_payload_json(cache, path_of(e), e.pointer.byte_offset, e.pointer.byte_len);
      if (raw) {
        const auto ids = collect_result_ids(*raw);
        if (!ids.empty()) {
          auto it = ordinal_by_seq.find(e.seq);
          const std::size_t ord = it == ordinal_by_seq.end() ? 0 : it->second;
          const std::string& pick = ord < ids.size() ? ids[ord] : ids.front();
          if (!pick.empty()) call_id = pick;
        }
      }
    }

    std::optional<std::string> name;
    std::string label;
    const bool own_name = e.tool_name && !e.tool_name->empty();
    if (call_id == "unknown") {
      if (own_name) {
        name = *e.tool_name;
        label = *e.tool_name;
      } else {
        label = "unknown";
      }
    } else if (auto it = calls.find(call_id); it != calls.end()) {
      name = it->second.tool_name;
      label = it->second.label;
    } else {
      name = e.tool_name;
      label = "unknown";
    }
    if (!e.tool_name) e.tool_name = name;

    const std::string hash = core_model::types::sha256_hex(uni::trim(e.short_summary)).substr(0, 16);
    const std::string loc = e.pointer.external_ref
                                ? *e.pointer.external_ref
                                : fmt::format("{}@{}+{}", file_name_of(path_of(e)),
                                              e.pointer.byte_offset, e.pointer.byte_len);
    e.short_summary = truncate_chars(
        fmt::format("ok | call={} | target={} | hash={} | loc={}", truncate_chars(call_id, 32),
                    truncate_chars(uni::collapse_white_space(label), 64), hash,
                    truncate_chars(loc, 48)),
        200);
    others.push_back(std::move(e));
  }
  std::stable_sort(others.begin(), others.end(),
                   [](const EventCore& a, const EventCore& b) { return a.seq < b.seq; });
  return others;
}

std::string_view workstream_label(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLabels = {{
      {"ui-design", "界面原型与前端交互"},
      {"debug-ops", "工具排错与本地环境"},
      {"agent-workflow", "AI 工作流与自动化"},
      {"data-backend", "数据管线与后端开发"},
      {"research-writing", "调研分析与内容写作"},
  }};
  for (const auto& [k, label] : kLabels)
    if (k == key) return label;
  return "综合探索与日常任务";
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

ParsedSessionBatch finalize_session_batch(std::string session_id, const std::string& agent_id,
                                          std::string source_path,
                                          std::optional<std::string> directory,
                                          std::optional<std::string> parent_session_id,
                                          bool is_subagent, std::vector<EventCore> events,
                                          std::string goal_hint, int64_t fallback_time_ms,
                                          IngestCursor cursor, const triage::ExtraSignals& extra,
                                          const core_model::signals::AutoPromptRules& rules) {
  // Times.
  int64_t started = 0, ended = 0;
  bool any_time = false;
  for (const auto& e : events) {
    if (e.ts_ms <= 0) continue;
    started = any_time ? std::min(started, e.ts_ms) : e.ts_ms;
    ended = any_time ? std::max(ended, e.ts_ms) : e.ts_ms;
    any_time = true;
  }
  if (!any_time) started = ended = fallback_time_ms;

  const std::string goal = choose_goal(goal_hint, events);
  std::optional<std::string_view> dir_view;
  if (directory) dir_view = *directory;
  triage::SessionTriage t =
      triage::evaluate_session_triage(agent_id, events, goal, dir_view, is_subagent, extra, rules);
  const int64_t now = core_model::types::now_ms();

  auto fixes = error_fix_pairs(events);
  const int64_t event_count = static_cast<int64_t>(events.size());

  // Key turning point reads the typed user events before any rewriting.
  std::string turning;
  {
    bool first = true;
    for (const auto& e : events) {
      if (!is_typed_user(e)) continue;
      if (first) {
        first = false;
        continue;
      }
      if (core_model::signals::is_correction_text(e.short_summary)) {
        turning = "中途纠偏：" + truncate_chars(e.short_summary, 110);
        break;
      }
    }
    if (turning.empty() && !fixes.empty()) turning = "报错定位：" + truncate_chars(fixes.front().error_signal, 110);
  }

  const bool rewrite = std::any_of(events.begin(), events.end(), is_good_result);
  if (rewrite) {
    events = rewrite_tool_results(session_id, source_path, std::move(events));
  } else {
    assign_event_ids(session_id, events);
  }

  for (auto& e : events) {
    if (e.pointer.source_path == source_path) e.pointer.source_path.clear();
    if (e.kind == EventKind::tool_call && !(e.tool_name && *e.tool_name == "edit_file"))
      e.short_summary = truncate_chars(e.short_summary, 80);
  }

  ParsedSessionBatch b;
  SessionRecord& s = b.session;
  if (!fixes.empty() || !goal.empty()) {
    core_model::types::SessionDigest d;
    d.goal = goal;
    d.summary = join(t.triage_reasons, " · ");
    d.key_turning_point = turning;
    d.errors_and_fixes = fixes;
    d.workstream_label = std::string(workstream_label(t.cluster_id));
    d.user_corrections = static_cast<uint32_t>(t.user_correction_count);
    d.tool_errors = static_cast<uint32_t>(t.tool_error_count);
    s.digest = std::move(d);
  }

  const std::string bucket(core_model::types::to_string(t.triage_bucket));
  if (t.triage_score > 0.0) {
    ScoreRecord r;
    r.id = fmt::format("rule:{}:triage", session_id);
    r.target_type = "session";
    r.target_id = session_id;
    r.source = core_model::types::ScoreSource::local_rule;
    r.name = "triage_value";
    r.value = t.triage_score;
    r.label = bucket;
    r.note = join(t.triage_reasons, "；");
    r.created_at_ms = now;
    b.scores.push_back(std::move(r));
  }
  if (t.session_kind == "interactive") {
    ScoreRecord r;
    r.id = fmt::format("rule:{}:verdict", session_id);
    r.target_type = "session";
    r.target_id = session_id;
    r.source = core_model::types::ScoreSource::local_rule;
    r.name = "verdict";
    r.value = t.verdict_confidence;
    r.label = t.verdict_label;
    if (!t.triage_reasons.empty()) r.note = join(t.triage_reasons, "；");
    r.created_at_ms = now;
    b.scores.push_back(std::move(r));
  }

  s.session_id = std::move(session_id);
  s.agent_id = agent_id;
  s.source_path = std::move(source_path);
  s.directory = std::move(directory);
  s.parent_session_id = std::move(parent_session_id);
  s.is_subagent = is_subagent;
  s.started_at_ms = started;
  s.ended_at_ms = ended;
  s.event_count = event_count;
  s.clean_goal = goal;
  s.updated_at_ms = now;
  s.derive_version = kDeriveVersion;
  s.turn_count = t.turn_count;
  s.error_count = t.error_count;
  s.user_correction_count = t.user_correction_count;
  s.triage_score = t.triage_score;
  s.triage_bucket = t.triage_bucket;
  s.triage_reasons = std::move(t.triage_reasons);
  s.cluster_id = std::move(t.cluster_id);
  s.outcome = t.outcome;
  s.session_kind = std::move(t.session_kind);
  s.real_input_tokens = t.real_input_tokens;
  s.real_output_tokens = t.real_output_tokens;
  s.real_cache_tokens = t.real_cache_tokens;
  s.token_source = std::move(t.token_source);
  s.active_duration_secs = t.active_duration_secs;
  s.user_interrupt_count = t.user_interrupt_count;
  s.agent_error_count = t.agent_error_count;
  s.tool_error_count = t.tool_error_count;
  s.verdict_label = std::move(t.verdict_label);
  s.verdict_source = std::move(t.verdict_source);
  s.verdict_confidence = t.verdict_confidence;
  s.queued_count = t.queued_count;
  s.auto_kind = std::move(t.auto_kind);

  b.cursor = std::move(cursor);
  b.events = std::move(events);
  return b;
}

std::vector<IngestCursor> keep_newest_batch_per_session(std::vector<ParsedSessionBatch>& batches) {
  std::unordered_map<std::string, std::size_t> winner;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    auto [it, fresh] = winner.try_emplace(batches[i].session.session_id, i);
    if (!fresh && batches[i].cursor.mtime_ns >= batches[it->second].cursor.mtime_ns) it->second = i;
  }
  std::vector<IngestCursor> dropped;
  std::vector<ParsedSessionBatch> kept;
  kept.reserve(winner.size());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (winner[batches[i].session.session_id] == i) {
      kept.push_back(std::move(batches[i]));
    } else {
      dropped.push_back(std::move(batches[i].cursor));
    }
  }
  batches = std::move(kept);
  return dropped;
}

}  // namespace core_ingest::parsers
