#include "deploy/hook_entries.hpp"

#include <span>
#include <utility>

#include <simdjson.h>

#include "core_model/file_read.hpp"
#include "core_model/json.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "deploy/files.hpp"

namespace quillmere_engine::deploy {

namespace {

// What the deploy file layer reads back: a rewrite past it would leave a
// file that preview, revert and the status could no longer read.
constexpr std::size_t SETTINGS_LIMIT = files::TEXT_LIMIT;

constexpr int RECALL_TIMEOUT_S = 5;
constexpr int LIVE_TIMEOUT_S = 3;

DeployError bad_request(std::string message) { return DeployError{400, std::move(message)}; }

bool is_blank(std::string_view text) { return core_model::unicode::trim(text).empty(); }

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The file's byte-order mark and line ends, which a rewrite keeps as the
// file had them.
struct Layout {
  bool bom = false;
  bool crlf = false;
};

// Takes the byte-order mark off `text` (the JSON readers refuse one) and
// notes it and whether the first line ends in CR LF.
Layout take_layout(std::string_view& text) {
  Layout layout;
  if (text.starts_with(UTF8_BOM)) {
    layout.bom = true;
    text.remove_prefix(UTF8_BOM.size());
  }
  const auto lf = text.find('\n');
  layout.crlf = lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r';
  return layout;
}

// Nesting allowed in a settings file, as the strict reader allows it.
constexpr int SETTINGS_DEPTH = core_model::json::kMaxDepth;

// A number the writer gives back exactly as the file wrote it ("1E5",
// "-0", "1.50", an integer too large for 64 bits): held as binary data of
// this subtype, its bytes the number's text. Integers the parser keeps
// exactly are held as integers.
constexpr std::uint8_t RAW_NUMBER = 0x51;

SettingsJson raw_number(std::string_view text) {
  return SettingsJson::binary(SettingsJson::binary_t::container_type(text.begin(), text.end()), RAW_NUMBER);
}

bool is_raw_number(const SettingsJson& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == RAW_NUMBER;
}

// `value` as a settings value; false for anything the strict reader must
// judge instead (a repeated key, nesting past its limit) and for a number
// whose text only that reader sees (a fraction or an exponent). `zero` is
// set at a 0, which may have been written "-0".
bool convert(simdjson::dom::element value, SettingsJson& out, int depth, bool& zero) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::OBJECT: {
      if (depth >= SETTINGS_DEPTH) return false;
      out = SettingsJson::object();
      auto& members = *out.get_ptr<SettingsJson::object_t*>();
      for (auto field : simdjson::dom::object(value)) {
        auto [at, fresh] = members.emplace(std::string(field.key), SettingsJson());
        if (!fresh || !convert(field.value, at->second, depth + 1, zero)) return false;
      }
      return true;
    }
    case element_type::ARRAY: {
      if (depth >= SETTINGS_DEPTH) return false;
      out = SettingsJson::array();
      auto& elements = *out.get_ptr<SettingsJson::array_t*>();
      for (auto element : simdjson::dom::array(value)) {
        elements.emplace_back();
        if (!convert(element, elements.back(), depth + 1, zero)) return false;
      }
      return true;
    }
    case element_type::STRING: out = std::string(std::string_view(value)); return true;
    case element_type::INT64: {
      // Non-negative integers are unsigned, as the strict reader makes them.
      const int64_t n = int64_t(value);
      if (n >= 0) out = static_cast<uint64_t>(n);
      else out = n;
      zero = zero || n == 0;
      return true;
    }
    case element_type::UINT64: out = uint64_t(value); return true;
    case element_type::DOUBLE: return false;
    case element_type::BOOL: out = bool(value); return true;
    case element_type::NULL_VALUE: out = nullptr; return true;
  }
  return false;
}

// Builds a settings value from the reader's events, by the strict reader's
// rules (a repeated key or nesting past its limit fails), keeping the text
// of every number the value types would change.
class SettingsBuilder : public nlohmann::json_sax<SettingsJson> {
 public:
  SettingsJson root;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  // Only "-0" arrives as a signed zero: "0" is unsigned.
  bool number_integer(number_integer_t v) override { return v == 0 ? put(raw_number("-0")) : put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t, const string_t& text) override { return put(raw_number(text)); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(SettingsJson::object()); }
  bool key(string_t& k) override {
    if (open_.back()->contains(k)) return false;
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(SettingsJson::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::vector<SettingsJson*> open_;
  std::string key_;

  SettingsJson* place(SettingsJson v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    SettingsJson& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    return &(top[key_] = std::move(v));
  }
  bool put(SettingsJson v) {
    place(std::move(v));
    return true;
  }
  bool open(SettingsJson v) {
    if (open_.size() >= static_cast<std::size_t>(SETTINGS_DEPTH)) return false;
    open_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
};

// A large settings file takes most of a deploy's time in parsing, so the
// fast parser reads it first; whatever it does not take plainly (an error,
// a repeated key, deep nesting, a number with a fraction or an exponent, a
// huge integer, a zero where the text holds "-0") goes to the strict
// reading, whose verdict and message count.
std::expected<SettingsJson, DeployError> parse_settings(std::string_view text) {
  try {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(text);
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) == simdjson::SUCCESS) {
      SettingsJson doc;
      bool zero = false;
      if (convert(root, doc, 0, zero) && !(zero && text.find("-0") != std::string_view::npos)) return doc;
    }
  } catch (const std::exception&) {
    // The strict reading below gives the answer.
  }
  try {
    SettingsBuilder builder;
    if (SettingsJson::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.root);
  } catch (const std::exception&) {
    // The strict reader's message below.
  }
  auto doc = core_model::json::parse_strict(text);
  if (!doc) return std::unexpected(bad_request("现有 Claude settings.json 解析失败: " + doc.error().message));
  return std::unexpected(bad_request("现有 Claude settings.json 解析失败"));
}

// Strict parse, or an empty object for blank text; the root must be an object.
std::expected<SettingsJson, DeployError> parse_object_root(std::string_view text) {
  if (is_blank(text)) return SettingsJson::object();
  QM_ASSIGN_OR_RETURN(SettingsJson doc, parse_settings(text));
  if (!doc.is_object()) return std::unexpected(bad_request("settings.json 根节点不是 JSON 对象"));
  return doc;
}

std::string scalar_text(const SettingsJson& v) { return v.dump(-1, ' ', false, SettingsJson::error_handler_t::strict); }

DeployError too_large() { return bad_request(std::string(files::TOO_LARGE_TO_READ_BACK)); }

// The layout of dump(2) with `eol` for its line ends and each kept number's
// own text. Stops once `out` is past `limit`: indentation grows with depth,
// so a compact file can stand for a rewrite many times its size.
bool write_value(const SettingsJson& v, std::size_t indent, std::string_view eol, std::size_t limit,
                 std::string& out) {
  if (is_raw_number(v)) {
    const auto& bytes = v.get_binary();
    out.append(bytes.begin(), bytes.end());
    return out.size() <= limit;
  }
  if (!v.is_structured() || v.empty()) {
    out += scalar_text(v);
    return out.size() <= limit;
  }
  const bool object = v.is_object();
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ',';
    first = false;
    out += eol;
    if (out.size() + indent + 2 > limit) return false;
    out.append(indent + 2, ' ');
    if (object) out.append(scalar_text(SettingsJson(it.key()))).append(": ");
    if (!write_value(*it, indent + 2, eol, limit, out)) return false;
  }
  out += eol;
  if (out.size() + indent + 1 > limit) return false;
  out.append(indent, ' ');
  out += object ? '}' : ']';
  return true;
}

// Two-blank indentation, sorted members (the map keeps them so), raw
// non-ASCII, every number as the file wrote it, a final line end; the
// file's byte-order mark and CR LF line ends when it had them. A text
// past SETTINGS_LIMIT is refused rather than written.
std::expected<std::string, DeployError> write_settings(const SettingsJson& doc, Layout layout) {
  try {
    std::string out;
    if (layout.bom) out = UTF8_BOM;
    const std::string_view eol = layout.crlf ? "\r\n" : "\n";
    if (!write_value(doc, 0, eol, SETTINGS_LIMIT, out)) return std::unexpected(too_large());
    out += eol;
    if (out.size() > SETTINGS_LIMIT) return std::unexpected(too_large());
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(DeployError{500, std::string("序列化 settings.json 失败: ") + e.what()});
  }
}

// The root's "hooks" object, inserted when missing.
std::expected<SettingsJson*, DeployError> hooks_object(SettingsJson& root) {
  auto it = root.find("hooks");
  if (it == root.end()) it = root.emplace("hooks", SettingsJson::object()).first;
  if (!it->is_object()) return std::unexpected(bad_request("settings.json 的 hooks 字段不是对象"));
  return &*it;
}

// The engine's group: one entry, no matcher.
SettingsJson engine_group(std::string_view command, int timeout) {
  SettingsJson entry = {{"command", std::string(command)}, {"timeout", timeout}, {"type", "command"}};
  return SettingsJson{{"hooks", SettingsJson::array({std::move(entry)})}};
}

// Keeps the elements of `array` that keep_foreign_hook_entry keeps, in order.
bool retain_foreign(SettingsJson& array, HookEntryTest test) {
  bool removed = false;
  SettingsJson kept = SettingsJson::array();
  for (auto& element : array)
    if (keep_foreign_hook_entry(element, test, removed)) kept.push_back(std::move(element));
  array = std::move(kept);
  return removed;
}

const std::string* command_of(const SettingsJson& entry) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find("command");
  if (it == entry.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool has_type_command(const SettingsJson& entry) {
  auto it = entry.find("type");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == "command";
}

// A group's "hooks" array, or null for a flat entry.
SettingsJson* group_hooks(SettingsJson& element) {
  if (!element.is_object()) return nullptr;
  auto it = element.find("hooks");
  return it != element.end() && it->is_array() ? &*it : nullptr;
}
const SettingsJson* group_hooks(const SettingsJson& element) {
  return group_hooks(const_cast<SettingsJson&>(element));
}

// A string as a JSON literal, escaped the way write_settings escapes it.
std::optional<std::string> string_literal(const std::string& s) {
  try {
    return SettingsJson(s).dump(-1, ' ', false, SettingsJson::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The only live entry inside the groups of `array`, when the in-place update
// applies to it: no flat engine entry, exactly one recognised entry, and that
// one of type "command".
SettingsJson* sole_grouped_live_entry(SettingsJson& array) {
  if (array.empty()) return nullptr;
  SettingsJson* found = nullptr;
  for (auto& element : array) {
    if (is_live_hook_entry(element)) return nullptr;
    SettingsJson* hooks = group_hooks(element);
    if (!hooks) continue;
    for (auto& entry : *hooks) {
      if (!is_live_hook_entry(entry)) continue;
      if (found) return nullptr;
      found = &entry;
    }
  }
  return found && has_type_command(*found) ? found : nullptr;
}

std::string form_a_command(std::string_view ctl, std::string_view event, std::string_view db) {
  std::string out = shell_quote(ctl);
  out += " live-hook --event ";
  out += event;
  out += " --db ";
  out += shell_quote(db);
  out += LIVE_HOOK_MARKER;
  return out;
}

// The wrapper's text around the tool's arguments (see hook_command).
constexpr std::string_view WRAPPER_HEAD = "cli=";
constexpr std::string_view WRAPPER_EXEC =
    "; if [ -f \"$cli\" ] && [ -x \"$cli\" ] && [ ! -L \"$cli\" ]; then exec \"$cli\" ";
constexpr std::string_view WRAPPER_TAIL = "; fi";
constexpr std::string_view RECALL_MODES[] = {"on", "shadow"};

// Reads a command text from the front: its fixed pieces, the quoted paths
// in between and the one word that varies.
class CommandReader {
 public:
  explicit CommandReader(std::string_view text) : rest_(text) {}

  bool literal(std::string_view piece) {
    if (!rest_.starts_with(piece)) return false;
    rest_.remove_prefix(piece.size());
    return true;
  }
  // A text as shell_quote writes it: '...' with each quote as '\''.
  std::optional<std::string> quoted() {
    if (!literal("'")) return std::nullopt;
    std::string out;
    for (;;) {
      const auto close = rest_.find('\'');
      if (close == std::string_view::npos) return std::nullopt;
      out.append(rest_.substr(0, close));
      rest_.remove_prefix(close + 1);
      if (!literal("\\''")) return out;
      out.push_back('\'');
    }
  }
  // One of `words`, followed by a blank or the end.
  template <std::size_t N>
  std::optional<std::string> word(const std::string_view (&words)[N]) {
    return word(std::span<const std::string_view>(words));
  }
  std::optional<std::string> word(std::span<const std::string_view> words) {
    const std::string_view w = rest_.substr(0, rest_.find(' '));
    for (std::string_view candidate : words)
      if (w == candidate) {
        rest_.remove_prefix(w.size());
        return std::string(w);
      }
    return std::nullopt;
  }
  // Everything up to the first `stop`, which is consumed too.
  std::optional<std::string> until(std::string_view stop) {
    const auto at = rest_.find(stop);
    if (at == std::string_view::npos) return std::nullopt;
    std::string out(rest_.substr(0, at));
    rest_.remove_prefix(at + stop.size());
    return out;
  }
  std::string_view rest() const { return rest_; }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

bool names_the_tool(std::string_view ctl) {
  return ctl == "quillmere-ctl" || ctl.ends_with("/quillmere-ctl");
}

// The two wrapped forms: cli={q_ctl}...exec "$cli" {verb} {word} --db {q_db}; fi{suffix}.
std::optional<EngineCommand> parse_wrapped(std::string_view command) {
  CommandReader r(command);
  if (!r.literal(WRAPPER_HEAD)) return std::nullopt;
  auto ctl = r.quoted();
  if (!ctl || !r.literal(WRAPPER_EXEC)) return std::nullopt;
  EngineCommand out{EngineCommand::Form::recall, std::move(*ctl), {}, {}};
  std::optional<std::string> arg;
  if (r.literal("hook --mode ")) {
    arg = r.word(RECALL_MODES);
  } else if (r.literal("live-hook --event ")) {
    out.form = EngineCommand::Form::live;
    arg = r.word(LIVE_HOOK_EVENTS);
  }
  if (!arg || !r.literal(" --db ")) return std::nullopt;
  auto db = r.quoted();
  if (!db || !r.literal(WRAPPER_TAIL)) return std::nullopt;
  if (out.form == EngineCommand::Form::live && !r.literal(LIVE_HOOK_MARKER)) return std::nullopt;
  if (!r.done()) return std::nullopt;
  out.arg = std::move(*arg);
  out.db = std::move(*db);
  return out;
}

// {q_ctl} live-hook --event {event} --db {q_db} # quillmere:live
std::optional<EngineCommand> parse_form_a(std::string_view command) {
  CommandReader r(command);
  auto ctl = r.quoted();
  if (!ctl || !r.literal(" live-hook --event ")) return std::nullopt;
  auto event = r.word(LIVE_HOOK_EVENTS);
  if (!event || !r.literal(" --db ")) return std::nullopt;
  auto db = r.quoted();
  if (!db || !r.literal(LIVE_HOOK_MARKER) || !r.done()) return std::nullopt;
  return EngineCommand{EngineCommand::Form::live_form_a, std::move(*ctl), std::move(*event), std::move(*db)};
}

// "{ctl}" live-hook --event {event} --db "{db}", the paths raw.
std::optional<EngineCommand> parse_form_b(std::string_view command) {
  CommandReader r(command);
  if (!r.literal("\"")) return std::nullopt;
  auto ctl = r.until("\" live-hook --event ");
  if (!ctl) return std::nullopt;
  auto event = r.word(LIVE_HOOK_EVENTS);
  if (!event || !r.literal(" --db \"")) return std::nullopt;
  const std::string_view db = r.rest();
  if (!db.ends_with('"')) return std::nullopt;
  return EngineCommand{EngineCommand::Form::live_form_b, std::move(*ctl), std::move(*event),
                       std::string(db.substr(0, db.size() - 1))};
}

bool is_live_form(EngineCommand::Form form) { return form != EngineCommand::Form::recall; }

// Removal shared by both removers: retain the named event arrays, dropping
// the arrays this emptied and then "hooks" when nothing is left in it.
template <std::size_t N>
std::expected<SettingsEdit, DeployError> remove_entries(std::string_view text,
                                                        const std::array<std::string_view, N>& events,
                                                        HookEntryTest test) {
  const std::string_view whole = text;
  const Layout layout = take_layout(text);
  if (is_blank(text)) return SettingsEdit{"", false};
  QM_ASSIGN_OR_RETURN(SettingsJson doc, parse_settings(text));
  bool removed = false;
  if (doc.is_object()) {
    auto hooks = doc.find("hooks");
    if (hooks != doc.end() && hooks->is_object()) {
      bool emptied = false;
      for (std::string_view event : events) {
        auto arr = hooks->find(std::string(event));
        if (arr == hooks->end() || !arr->is_array() || arr->empty()) continue;
        if (!retain_foreign(*arr, test)) continue;
        removed = true;
        if (arr->empty()) {
          hooks->erase(arr);
          emptied = true;
        }
      }
      if (emptied && hooks->empty()) doc.erase(hooks);
    }
  }
  auto out = write_settings(doc, layout);
  // With nothing removed the file stays as it is, so a rewrite too large
  // to write is no reason to fail.
  if (!out && !removed && out.error().status == 400) return SettingsEdit{std::string(whole), false};
  if (!out) return std::unexpected(std::move(out.error()));
  return SettingsEdit{std::move(*out), removed};
}

}  // namespace

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string hook_command(std::string_view ctl, std::string_view args, std::string_view db) {
  std::string out = "cli=";
  out += shell_quote(ctl);
  out += "; if [ -f \"$cli\" ] && [ -x \"$cli\" ] && [ ! -L \"$cli\" ]; then exec \"$cli\" ";
  out += args;
  out += " --db ";
  out += shell_quote(db);
  out += "; fi";
  return out;
}

std::string recall_hook_command(std::string_view ctl, std::string_view mode, std::string_view db) {
  std::string args = "hook --mode ";
  args += mode;
  return hook_command(ctl, args, db);
}

std::string live_hook_command(std::string_view ctl, std::string_view event, std::string_view db) {
  std::string args = "live-hook --event ";
  args += event;
  std::string out = hook_command(ctl, args, db);
  out += LIVE_HOOK_MARKER;
  return out;
}

std::optional<EngineCommand> parse_engine_command(std::string_view command) {
  std::optional<EngineCommand> out;
  if (command.starts_with(WRAPPER_HEAD)) out = parse_wrapped(command);
  else if (command.starts_with('\'')) out = parse_form_a(command);
  else if (command.starts_with('"')) out = parse_form_b(command);
  if (out && !names_the_tool(out->ctl)) return std::nullopt;
  return out;
}

bool is_live_hook_entry(const SettingsJson& entry) {
  const std::string* cmd = command_of(entry);
  if (!cmd) return false;
  auto parsed = parse_engine_command(*cmd);
  return parsed && is_live_form(parsed->form);
}

bool is_recall_hook_entry(const SettingsJson& entry) {
  const std::string* cmd = command_of(entry);
  if (!cmd) return false;
  auto parsed = parse_engine_command(*cmd);
  return parsed && parsed->form == EngineCommand::Form::recall;
}

bool keep_foreign_hook_entry(SettingsJson& element, HookEntryTest test, bool& removed) {
  if (SettingsJson* hooks = group_hooks(element)) {
    if (hooks->empty()) return true;
    removed = retain_foreign(*hooks, test) || removed;
    return !hooks->empty();
  }
  if (test(element)) {
    removed = true;
    return false;
  }
  return true;
}

std::expected<SettingsEdit, DeployError> set_recall_hook(std::string_view text, std::string_view command) {
  const Layout layout = take_layout(text);
  QM_ASSIGN_OR_RETURN(SettingsJson doc, parse_object_root(text));
  QM_ASSIGN_OR_RETURN(SettingsJson * hooks, hooks_object(doc));
  auto arr = hooks->find("UserPromptSubmit");
  if (arr == hooks->end()) arr = hooks->emplace("UserPromptSubmit", SettingsJson::array()).first;
  if (!arr->is_array()) return std::unexpected(bad_request("UserPromptSubmit 字段不是数组"));
  const bool replaced = retain_foreign(*arr, &is_recall_hook_entry);
  arr->push_back(engine_group(command, RECALL_TIMEOUT_S));
  QM_ASSIGN_OR_RETURN(std::string out, write_settings(doc, layout));
  return SettingsEdit{std::move(out), replaced};
}

std::expected<SettingsEdit, DeployError> remove_recall_hook(std::string_view text) {
  static constexpr std::array<std::string_view, 1> EVENTS = {"UserPromptSubmit"};
  return remove_entries(text, EVENTS, &is_recall_hook_entry);
}

std::expected<SettingsEdit, DeployError> install_live_hooks(std::string_view text, std::string_view ctl,
                                                            std::string_view db) {
  const Layout layout = take_layout(text);
  QM_ASSIGN_OR_RETURN(SettingsJson doc, parse_object_root(text));
  std::string working(text);
  bool changed = false;
  QM_ASSIGN_OR_RETURN(SettingsJson * hooks, hooks_object(doc));
  for (std::string_view event : LIVE_HOOK_EVENTS) {
    const std::string name(event);
    auto arr = hooks->find(name);
    if (arr == hooks->end()) arr = hooks->emplace(name, SettingsJson::array()).first;
    if (!arr->is_array()) return std::unexpected(bad_request(name + " 字段不是数组"));
    const std::string cmd = live_hook_command(ctl, event, db);

    if (SettingsJson* entry = sole_grouped_live_entry(*arr)) {
      SettingsJson& command = (*entry)["command"];
      const auto old_literal = string_literal(command.get_ref<const std::string&>());
      const auto new_literal = string_literal(cmd);
      if (old_literal && new_literal) {
        if (auto at = working.find(*old_literal); at != std::string::npos)
          working.replace(at, old_literal->size(), *new_literal);
      }
      command = cmd;
      changed = true;
      continue;
    }
    if (retain_foreign(*arr, &is_live_hook_entry)) changed = true;
    arr->push_back(engine_group(cmd, LIVE_TIMEOUT_S));
  }

  if (changed) {
    // The user's own layout survives when the swapped strings give exactly
    // the updated document; an earlier copy of an old string would not.
    auto reparsed = parse_settings(working);
    if (reparsed && *reparsed == doc) {
      if (layout.bom) working.insert(0, UTF8_BOM);
      if (working.size() > SETTINGS_LIMIT) return std::unexpected(too_large());
      return SettingsEdit{std::move(working), true};
    }
  }
  QM_ASSIGN_OR_RETURN(std::string out, write_settings(doc, layout));
  return SettingsEdit{std::move(out), changed};
}

std::expected<SettingsEdit, DeployError> remove_live_hooks(std::string_view text) {
  return remove_entries(text, LIVE_HOOK_EVENTS, &is_live_hook_entry);
}

LiveHookStatus live_hook_status(const std::filesystem::path& path, const std::optional<std::string>& ctl,
                                std::string_view db) {
  auto text = core_model::file_read::read_regular_file(path, SETTINGS_LIMIT);
  if (!text || !core_model::unicode::is_valid_utf8(*text)) return LiveHookStatus::NotInstalled;
  std::string_view body = *text;
  take_layout(body);
  auto parsed = parse_settings(body);
  if (!parsed) return LiveHookStatus::NotInstalled;
  const SettingsJson& doc = *parsed;

  const SettingsJson* hooks = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("hooks");
    if (it != doc.end() && it->is_object()) hooks = &*it;
  }
  int count = 0;
  for (std::string_view event : LIVE_HOOK_EVENTS) {
    if (!hooks) break;
    auto arr = hooks->find(std::string(event));
    if (arr == hooks->end() || !arr->is_array()) continue;
    std::vector<const SettingsJson*> candidates;
    for (const auto& element : *arr) {
      if (const SettingsJson* inner = group_hooks(element))
        for (const auto& entry : *inner) candidates.push_back(&entry);
      else
        candidates.push_back(&element);
    }
    const SettingsJson* first = nullptr;
    bool second = false;
    for (const SettingsJson* c : candidates) {
      if (!is_live_hook_entry(*c)) continue;
      if (first) {
        second = true;
        break;
      }
      first = c;
    }
    if (!first) continue;
    if (!ctl || second || !has_type_command(*first)) return LiveHookStatus::NeedsRepair;
    // Form B counts as needing repair: install rewrites it shell-quoted.
    const std::string& cmd = *command_of(*first);
    if (cmd != live_hook_command(*ctl, event, db) && cmd != form_a_command(*ctl, event, db))
      return LiveHookStatus::NeedsRepair;
    ++count;
  }
  if (count == 0) return LiveHookStatus::NotInstalled;
  return count == static_cast<int>(LIVE_HOOK_EVENTS.size()) ? LiveHookStatus::Installed
                                                            : LiveHookStatus::NeedsRepair;
}

}  // namespace quillmere_engine::deploy
