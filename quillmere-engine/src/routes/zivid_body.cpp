/*
 * Turns a session trace into compact JSON text appended to the caller's string. write_zivid_json
 * puts one Writer over that string and passes it down through the write overloads, from the trace
 * to its turns, their items and the messages inside. The Writer holds the shared state, whether a
 * comma is due, so calls must follow the shape of the document. Nothing sorts the keys: the order
 * of the calls is the order of the output.
 */
#include "routes/zivid_body.hpp"

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmere_engine::routes::sessions {

namespace zv = core_store::zivid;

namespace {

// Appends JSON text; members are written in the order the caller names them,
// which is the ascending key order of the generic document.
class Writer {
 public:
  // The string serializer and the plain appends write to the same string, so pieces land in call
  // order; that string must outlive the Writer.
  explicit Writer(std::string& out)
      : out_(out), strings_(nlohmann::detail::output_adapter<char, std::string>(out), ' ') {}

  void raw(std::string_view s) { out_.append(s); }

  void key(std::string_view k) {
    comma();
    out_ += '"';
    out_.append(k);  // keys are plain ASCII names
    out_ += "\":";
    fresh_ = true;
  }

  void open(char c) {
    comma();
    out_ += c;
    fresh_ = true;
  }
  // Clears the flag that open set and an empty list leaves true; otherwise the member after []
  // would lack its comma.
  void close(char c) {
    out_ += c;
    fresh_ = false;
  }

  // The longest int64_t takes 20 characters with its sign, so the 24-byte buffer cannot overflow
  // and the error code needs no check.
  void number(int64_t v) {
    comma();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }

  void boolean(bool v) {
    comma();
    out_.append(v ? "true" : "false");
  }

  void null() {
    comma();
    out_.append("null");
  }

  void text(const std::string& s) {
    comma();
    // The library's own escaping and UTF-8 check; the held value only lends
    // its buffer.
    text_.get_ref<std::string&>().assign(s);
    // Not pretty-printed, and non-ASCII text stays UTF-8. A throw here leaves what was already
    // written in the caller's string.
    strings_.dump(text_, false, false, 0);
  }

 private:
  // Between values of an array, and before a key that is not the first.
  void comma() {
    if (!fresh_) out_ += ',';
    fresh_ = false;
  }

  std::string& out_;
  nlohmann::detail::serializer<nlohmann::json> strings_;
  nlohmann::json text_ = std::string();
  // True where no comma is due: at the start, after an opening bracket and after a key's colon.
  bool fresh_ = true;
};

template <class T>
void write_list(Writer& w, const std::vector<T>& list);

void write(Writer& w, const zv::ZividMessage& m) {
  w.open('{');
  w.key("event_id"), w.text(m.event_id);
  w.key("kind"), w.text(m.kind);
  w.key("row"), w.number(m.row);
  w.key("text"), w.text(m.text);
  w.key("ts_ms"), w.number(m.ts_ms);
  w.close('}');
}

void write(Writer& w, const std::optional<zv::ZividMessage>& m) {
  if (m) write(w, *m);
  else w.null();
}

void write(Writer& w, const zv::KindCount& k) {
  w.open('{');
  w.key("kind"), w.text(k.kind);
  w.key("n"), w.number(k.n);
  w.close('}');
}

void write(Writer& w, const std::string& s) { w.text(s); }

// Keys are put in byte order by hand: first_row precedes from because i sorts before r. A new
// member must be slotted in the same way.
void write(Writer& w, const zv::ZividItem& i) {
  w.open('{');
  w.key("errors"), w.number(i.errors);
  w.key("event_id"), w.text(i.event_id);
  w.key("first_row"), w.number(i.first_row);
  w.key("from"), w.number(i.from);
  w.key("kind"), w.text(i.kind);
  w.key("n"), w.number(i.n);
  w.key("rows"), w.number(i.rows);
  w.key("text"), w.text(i.text);
  w.key("to"), w.number(i.to);
  w.key("tools");
  write_list(w, i.tools);
  w.close('}');
}

// The write for an element is looked up at instantiation through Writer's namespace, so ZividTurn
// and ZividBucket work although their overloads come later.
template <class T>
void write_list(Writer& w, const std::vector<T>& list) {
  w.open('[');
  for (const auto& v : list) write(w, v);
  w.close(']');
}

void write(Writer& w, const zv::ZividTurn& t) {
  w.open('{');
  w.key("active_secs"), w.number(t.active_secs);
  w.key("ask"), write(w, t.ask);
  w.key("calls"), w.number(t.calls);
  w.key("end_ms"), w.number(t.end_ms);
  w.key("errors"), w.number(t.errors);
  w.key("first_row"), w.number(t.first_row);
  w.key("from"), w.number(t.from);
  w.key("interrupted"), w.boolean(t.interrupted);
  w.key("items"), write_list(w, t.items);
  w.key("kinds"), write_list(w, t.kinds);
  w.key("more"), w.number(t.more);
  w.key("reply"), write(w, t.reply);
  w.key("rows"), w.number(t.rows);
  w.key("start_ms"), w.number(t.start_ms);
  w.key("to"), w.number(t.to);
  w.close('}');
}

void write(Writer& w, const zv::ZividBucket& b) {
  w.open('{');
  w.key("corrections"), w.number(b.corrections);
  w.key("errors"), w.number(b.errors);
  w.key("kind"), w.text(b.kind);
  w.key("n"), w.number(b.n);
  w.key("said"), w.number(b.said);
  w.close('}');
}

}  // namespace

void write_zivid_json(std::string& out, const zv::SessionZivid& z) {
  Writer w(out);
  w.open('{');
  w.key("active_ms"), w.number(z.active_ms);
  w.key("dir"), w.text(z.dir);
  w.key("ending"), write(w, z.ending);
  w.key("focus_row");
  if (z.focus_row) w.number(*z.focus_row);
  else w.null();
  w.key("idle_cap_min"), w.number(z.idle_cap_min);
  w.key("kinds"), write_list(w, z.kinds);
  w.key("overview"), write_list(w, z.overview);
  w.key("rows"), w.number(z.rows);
  w.key("turns"), write_list(w, z.turns);
  w.close('}');
}

}  // namespace quillmere_engine::routes::sessions
