// Tool-result pairing: final event ids, and the compact line that replaces
// the output of each successful tool result, naming the call it answers.
#include "parsers/pairing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core_ingest/triage.hpp"
#include "core_model/file_read.hpp"
#include "core_model/unicode.hpp"
#include "parsers/dom.hpp"

namespace core_ingest::parsers::pairing {
namespace unicode = core_model::unicode;
using core_model::types::EventKind;
using triage::truncate_chars;

namespace {

constexpr std::size_t kRawReadLimit = 65536;

bool is_good_result(const EventCore& e) { return e.kind == EventKind::tool_result && !e.is_error; }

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

using dom::element;
using dom::element_type;

// Member `key` of an object, the last one when the key repeats (a repeated
// key's later value wins, as in a map built from the line).
std::optional<element> member(const element& v, std::string_view key) {
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  std::optional<element> found;
  for (auto field : obj)
    if (field.key == key) found = field.value;
  return found;
}

std::optional<std::string_view> text_of(const std::optional<element>& v) {
  if (!v || v->type() != element_type::STRING) return std::nullopt;
  return std::string_view(v->get_string().value_unsafe());
}

bool text_is(const std::optional<element>& v, std::initializer_list<std::string_view> any) {
  const auto t = text_of(v);
  if (!t) return false;
  for (auto a : any)
    if (*t == a) return true;
  return false;
}

// Strict JSON reading of one text. simdjson is the fast path and accepts
// no text the general reader refuses; what it refuses but the general reader
// may accept (numbers beyond 64 bits, a leading byte order mark, nesting
// deeper than its default, anything after a NUL byte) is re-read from that reader's compact form, so
// the set of accepted texts and their values stay the general reader's.
class LineReader {
 public:
  // `padded`: at least SIMDJSON_PADDING readable bytes follow the text.
  std::optional<element> read(std::string_view text, bool padded = false) {
    element out;
    const auto err = parser_.parse(text.data(), text.size(), !padded).get(out);
    if (err == simdjson::SUCCESS) return out;
    if (!worth_a_second_reading(err, text)) return std::nullopt;
    nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    compact_ = v.dump();
    // Nesting can be up to half the text deep.
    const std::size_t depth = compact_.size() / 2 + 2;
    if (parser_.max_depth() < depth && parser_.allocate(compact_.size(), depth) != simdjson::SUCCESS)
      return std::nullopt;
    if (parser_.parse(compact_).get(out) != simdjson::SUCCESS) return std::nullopt;
    return out;
  }

 private:
  static bool worth_a_second_reading(simdjson::error_code err, std::string_view text) {
    switch (err) {
      case simdjson::NUMBER_ERROR:
      case simdjson::NUMBER_OUT_OF_RANGE:
      case simdjson::DEPTH_ERROR:
      case simdjson::MEMALLOC:
        return true;
      default:
        // The general reader also skips a byte order mark and stops at a NUL byte.
        return text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos;
    }
  }

  simdjson::dom::parser parser_;
  std::string compact_;
};

std::string trimmed_text_or_empty(const std::optional<element>& v) {
  const auto t = text_of(v);
  return t ? std::string(unicode::trim(*t)) : std::string();
}

std::string tool_name_of(const std::optional<element>& v) {
  if (const auto t = text_of(v)) return std::string(unicode::trim(*t));
  return "tool";
}

std::string object_target(const element& v) {
  static constexpr std::array<std::string_view, 7> kKeys = {"command", "cmd",   "file_path", "path",
                                                            "pattern", "query", "url"};
  for (auto k : kKeys) {
    if (const auto x = text_of(member(v, k))) {
      std::string n = unicode::collapse_white_space(*x);
      if (!n.empty()) return truncate_chars(n, 64);
    }
  }
  return {};
}

// `inner` reads the JSON held in a text input; the outer line stays readable
// because it lives in another parser.
std::string tool_input_target(LineReader& inner, const std::optional<element>& v) {
  if (!v) return {};
  if (const auto text = text_of(v)) {
    if (const auto parsed = inner.read(*text)) {
      std::string t;
      if (parsed->type() == element_type::OBJECT) {
        t = object_target(*parsed);
      } else if (const auto s = text_of(parsed)) {
        t = truncate_chars(unicode::collapse_white_space(*s, 65), 64);
      }
      if (!t.empty()) return t;
    }
    return truncate_chars(unicode::collapse_white_space(*text, 65), 64);
  }
  if (v->type() == element_type::OBJECT) return object_target(*v);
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

std::optional<element> first_present(const element& v, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (auto x = member(v, k)) return x;
  return std::nullopt;
}

bool is_array(const std::optional<element>& v) { return v && v->type() == element_type::ARRAY; }

std::vector<ToolCallRef> collect_tool_calls(LineReader& inner, const element& v) {
  std::vector<ToolCallRef> out;
  if (const auto msg = member(v, "message")) {
    const auto content = member(*msg, "content");
    if (is_array(content)) {
      for (element el : dom::arr(*content)) {
        if (!text_is(member(el, "type"), {"tool_use"})) continue;
        out.push_back(make_ref(trimmed_text_or_empty(member(el, "id")), tool_name_of(member(el, "name")),
                               tool_input_target(inner, member(el, "input"))));
      }
    }
  }
  if (const auto p = member(v, "payload"); p && p->type() == element_type::OBJECT) {
    if (text_is(member(*p, "type"), {"function_call", "custom_tool_call"})) {
      auto id = member(*p, "call_id");
      if (!id) id = member(*p, "id");
      auto args = member(*p, "arguments");
      if (!args) args = member(*p, "input");
      out.push_back(make_ref(trimmed_text_or_empty(id), tool_name_of(member(*p, "name")),
                             tool_input_target(inner, args)));
    }
  }
  if (const auto type = text_of(member(v, "type"));
      type && (*type == "tool_use" || *type == "tool_call" || *type == "function_call")) {
    const auto id = first_present(v, {"call_id", "callId", "id"});
    std::string target;
    if (*type != "function_call") {
      auto input = member(v, "input");
      if (!input) input = member(v, "arguments");
      target = tool_input_target(inner, input);
    }
    out.push_back(make_ref(trimmed_text_or_empty(id), tool_name_of(member(v, "name")), target));
  }
  return out;
}

std::vector<std::string> collect_result_ids(const element& v) {
  std::vector<std::string> ids;
  if (const auto msg = member(v, "message")) {
    const auto content = member(*msg, "content");
    if (is_array(content)) {
      for (element el : dom::arr(*content)) {
        if (!text_is(member(el, "type"), {"tool_result"})) continue;
        ids.push_back(trimmed_text_or_empty(first_present(el, {"tool_use_id", "call_id"})));
      }
    }
  }
  if (!ids.empty()) return ids;
  if (const auto p = member(v, "payload"); p && p->type() == element_type::OBJECT) {
    if (text_is(member(*p, "type"), {"function_call_output", "custom_tool_call_output"})) {
      if (const auto id = first_present(*p, {"call_id", "tool_use_id"})) ids.push_back(trimmed_text_or_empty(id));
      return ids;
    }
  }
  if (const auto id = text_of(first_present(v, {"tool_use_id", "call_id", "tool_call_id", "callId"})))
    ids.push_back(std::string(unicode::trim(*id)));
  return ids;
}

// The raw lines one batch points at. Each source file is read once, as the
// span from the first to the last byte any wanted line needs; a span beyond
// kSpanLimit is read line by line through one open descriptor instead.
class SourceLines {
 public:
  // Notes that the line at (path, offset, length) will be read.
  void want(const std::string& path, uint64_t offset, uint32_t length) {
    if (path.empty() || length == 0) return;
    File& f = files_[path];
    const uint64_t end = offset + std::min<uint64_t>(length, kRawReadLimit);
    if (!f.wanted) {
      f.lo = offset;
      f.hi = end;
      f.wanted = true;
    } else {
      f.lo = std::min(f.lo, offset);
      f.hi = std::max(f.hi, end);
    }
  }

  // The line's text as valid UTF-8, or nothing when it cannot be read. The
  // view stays valid until this object goes away.
  std::optional<std::string_view> bytes(const std::string& path, uint64_t offset, uint32_t length,
                                        std::string& fixed, bool& padded) {
    padded = false;
    if (path.empty() || length == 0) return std::nullopt;
    File& f = files_[path];
    load(path, f);
    const std::size_t want = std::min<std::size_t>(length, kRawReadLimit);
    std::string_view raw;
    if (f.spanned) {
      if (offset < f.lo || offset >= f.lo + f.span_size) return std::nullopt;
      raw = std::string_view(f.span.data(), f.span_size).substr(static_cast<std::size_t>(offset - f.lo), want);
      padded = true;
    } else {
      if (f.fd < 0) return std::nullopt;
      fixed.resize(want);
      const ssize_t n = ::pread(f.fd, fixed.data(), want, static_cast<off_t>(offset));
      if (n <= 0) return std::nullopt;
      fixed.resize(static_cast<std::size_t>(n));
      raw = fixed;
      padded = false;
    }
    // Damaged bytes were shown to the parser as U+FFFD; read them the same way.
    if (!unicode::is_valid_utf8(raw)) {
      fixed = unicode::to_valid_utf8(raw);
      padded = false;
      return std::string_view(fixed);
    }
    return raw;
  }

  ~SourceLines() {
    for (auto& [path, f] : files_)
      if (f.fd >= 0) ::close(f.fd);
  }

 private:
  static constexpr uint64_t kSpanLimit = 64ULL << 20;

  struct File {
    bool wanted = false, loaded = false, spanned = false;
    uint64_t lo = 0, hi = 0;
    int fd = -1;
    std::string span;  // the bytes from `lo`, then SIMDJSON_PADDING zero bytes
    std::size_t span_size = 0;
  };

  static void load(const std::string& path, File& f) {
    if (f.loaded) return;
    f.loaded = true;
    // The file may have been swapped for a FIFO or device since it was parsed.
    if (auto fd = core_model::file_read::open_regular_file(path)) f.fd = fd->release();
    if (f.fd < 0 || !f.wanted || f.hi - f.lo > kSpanLimit) return;
    f.span.resize(static_cast<std::size_t>(f.hi - f.lo) + simdjson::SIMDJSON_PADDING);
    std::size_t got = 0;
    const std::size_t total = static_cast<std::size_t>(f.hi - f.lo);
    while (got < total) {
      const ssize_t n = ::pread(f.fd, f.span.data() + got, total - got, static_cast<off_t>(f.lo + got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Zero padding after the span lets simdjson read lines in place.
    f.span.resize(got + simdjson::SIMDJSON_PADDING, '\0');
    f.span_size = got;
    f.spanned = true;
    ::close(f.fd);
    f.fd = -1;
  }

  std::unordered_map<std::string, File> files_;
};

// What the batch learned from one raw line, read and parsed at most once per
// use: the cache key is (path, offset); the first read's length decides the
// bytes, and a line that cannot be read or parsed counts as nothing.
struct LineFacts {
  bool read = false;
  std::optional<std::string_view> text;
  std::string fixed;
  bool padded = false;
  std::optional<std::vector<ToolCallRef>> calls;  // empty optional: not yet parsed for calls
  std::optional<std::vector<std::string>> ids;
  bool unparsable = false;
};

class LineCache {
 public:
  explicit LineCache(SourceLines& lines) : lines_(lines) {}

  // Tool calls of the line, or nothing when there is no JSON value there.
  const std::vector<ToolCallRef>* calls(const std::string& path, uint64_t offset, uint32_t length) {
    LineFacts* f = facts(path, offset, length);
    if (f == nullptr) return nullptr;
    if (!f->calls) {
      const auto v = outer_.read(*f->text, f->padded);
      if (!v) return mark_unparsable(*f);
      f->calls = collect_tool_calls(inner_, *v);
    }
    return &*f->calls;
  }

  // Result ids of the line, or nothing when there is no JSON value there.
  const std::vector<std::string>* ids(const std::string& path, uint64_t offset, uint32_t length) {
    LineFacts* f = facts(path, offset, length);
    if (f == nullptr) return nullptr;
    if (!f->ids) {
      const auto v = outer_.read(*f->text, f->padded);
      if (!v) return mark_unparsable(*f);
      f->ids = collect_result_ids(*v);
    }
    return &*f->ids;
  }

 private:
  std::nullptr_t mark_unparsable(LineFacts& f) {
    f.unparsable = true;
    return nullptr;
  }

  LineFacts* facts(const std::string& path, uint64_t offset, uint32_t length) {
    auto key = std::make_pair(path, offset);
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      // An empty path or length is not cached: a later read with a length may still succeed.
      if (path.empty() || length == 0) return nullptr;
      it = cache_.emplace(std::move(key), LineFacts{}).first;
    }
    LineFacts& f = it->second;
    if (!f.read) {
      f.read = true;
      f.text = lines_.bytes(path, offset, length, f.fixed, f.padded);
    }
    if (!f.text || f.unparsable) return nullptr;
    return &f;
  }

  SourceLines& lines_;
  LineReader outer_, inner_;
  std::unordered_map<std::pair<std::string, uint64_t>, LineFacts, PairHash> cache_;
};

std::string file_name_of(const std::string& path) {
  const std::filesystem::path p(path);
  std::string name = p.filename().native();
  if (name.empty() || !unicode::is_valid_utf8(name)) return "log";
  return name;
}

std::vector<EventCore> rewrite_tool_results(const std::string& session_id,
                                            const std::string& session_path,
                                            std::vector<EventCore> events) {
  auto path_of = [&](const EventCore& e) -> const std::string& {
    return e.pointer.source_path.empty() ? session_path : e.pointer.source_path;
  };

  SourceLines lines;
  for (const auto& e : events) {
    if (e.pointer.external_ref) continue;
    if (e.kind == EventKind::tool_call || is_good_result(e))
      lines.want(path_of(e), e.pointer.byte_offset, e.pointer.byte_len);
  }
  LineCache cache(lines);
  std::unordered_map<std::string, ToolCallRef> calls;
  std::unordered_map<std::pair<std::string, uint64_t>, std::size_t, PairHash> next_ordinal;
  std::unordered_map<int64_t, std::size_t> ordinal_by_seq;

  for (const auto& e : events) {
    if (e.kind == EventKind::tool_call && !e.pointer.external_ref) {
      if (const auto* refs = cache.calls(path_of(e), e.pointer.byte_offset, e.pointer.byte_len)) {
        for (const auto& ref : *refs)
          if (!ref.call_id.empty()) calls.insert_or_assign(ref.call_id, ref);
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
      if (const auto* found = cache.ids(path_of(e), e.pointer.byte_offset, e.pointer.byte_len)) {
        const auto& ids = *found;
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

    const std::string hash = core_model::types::sha256_hex(unicode::trim(e.short_summary)).substr(0, 16);
    const std::string loc = e.pointer.external_ref
                                ? *e.pointer.external_ref
                                : fmt::format("{}@{}+{}", file_name_of(path_of(e)),
                                              e.pointer.byte_offset, e.pointer.byte_len);
    e.short_summary = truncate_chars(
        fmt::format("ok | call={} | target={} | hash={} | loc={}", truncate_chars(call_id, 32),
                    truncate_chars(unicode::collapse_white_space(label, 65), 64), hash,
                    truncate_chars(loc, 48)),
        200);
    others.push_back(std::move(e));
  }
  std::stable_sort(others.begin(), others.end(),
                   [](const EventCore& a, const EventCore& b) { return a.seq < b.seq; });
  return others;
}

}  // namespace

std::vector<EventCore> pair_tool_results(const std::string& session_id, const std::string& session_path,
                                         std::vector<EventCore> events) {
  if (std::any_of(events.begin(), events.end(), is_good_result)) {
    return rewrite_tool_results(session_id, session_path, std::move(events));
  }
  assign_event_ids(session_id, events);
  return events;
}

}  // namespace core_ingest::parsers::pairing
