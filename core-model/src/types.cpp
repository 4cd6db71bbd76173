/*
 * Turns the model's records and enumerations into text and JSON, reads session digests back from
 * JSON, and makes ids, timestamps and hashes. The name tables are shared by to_string, the parsers
 * and to_json, so an enumerator has the same spelling in all three. Reading stops at the first bad
 * value and passes its JsonError up through the nested readers. Ids start from one process-wide
 * generator guarded by a mutex, and new_id packs its millisecond and counter together with fresh
 * random bits. A new card draws on all of this: an id, a hash of its trimmed body and one clock
 * reading.
 */
#include "core_model/types.hpp"

#include <sys/random.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>

// The low-level SHA-256 calls are marked deprecated in OpenSSL 3 but stay
// supported; they skip the provider start-up (see sha256_hex).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "core_model/unicode.hpp"

namespace core_model::types {
namespace {

// ---- enumeration text forms ----------------------------------------------
// One table per enumeration, indexed by the value; parsing walks the same table.

constexpr std::array<std::string_view, 6> kEventKindNames{"user",        "assistant", "tool_call",
                                                          "tool_result", "error",     "system"};
constexpr std::array<std::string_view, 3> kTriageBucketNames{"noise", "candidate", "high_value"};
constexpr std::array<std::string_view, 4> kSessionOutcomeNames{"smooth", "recovered", "unresolved",
                                                               "unknown"};
constexpr std::array<std::string_view, 2> kCardOriginNames{"local", "community"};
constexpr std::array<std::string_view, 3> kCardVisibilityNames{"private", "redacted_ready",
                                                               "published"};
constexpr std::array<std::string_view, 4> kCardStatusNames{"candidate", "confirmed", "proven",
                                                           "archived"};
constexpr std::array<std::string_view, 4> kScoreSourceNames{"local_rule", "local_llm", "local_human",
                                                            "peer_verified"};

// The bounds check covers a value cast from an unlisted number: 7 against a table of four names
// gives an empty view instead of reading past the array. An enumerator added without a name here
// prints as empty text too.
template <class E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E v) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view{};
}

// Matches the exact bytes, so "Proven" or " proven" gives nullopt while "proven" gives the
// enumerator at that position. Inserting a name in the middle of a table shifts the meaning of the
// ones after it.
template <class E, std::size_t N>
std::optional<E> value_of(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == s) return static_cast<E>(i);
  return std::nullopt;
}

// ---- identifiers ---------------------------------------------------------------

void fill_random(unsigned char* out, std::size_t n) {
  // Counts the bytes already filled. getrandom may deliver fewer than asked for, so each pass
  // requests just the remainder.
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = getrandom(out + done, n - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    // A signal can interrupt the call before it delivers a byte; that is no lack of randomness, so
    // ask again.
    if (got < 0 && errno == EINTR) continue;
    // No kernel randomness (very old kernel, seccomp): fall back to the
    // library's device so an id is still produced.
    std::random_device rd;
    // Continues from done, which keeps the bytes the kernel already gave, and brings done to n so
    // that the outer loop ends too. Each call of the device supplies one byte.
    for (; done < n; ++done) out[done] = static_cast<unsigned char>(rd());
  }
}

uint64_t random_u64() {
  unsigned char b[8];
  fill_random(b, sizeof b);
  uint64_t v = 0;
  for (unsigned char x : b) v = (v << 8) | x;
  return v;
}

// UUID v7 with a 42-bit counter in rand_a (12 bits) and the top of rand_b
// (30 bits), the RFC 9562 "fixed-length dedicated counter" method. A new
// millisecond reseeds the counter with its top bit clear, so it has room to
// count; when it overflows, or the clock steps back, the timestamp is carried
// forward instead, keeping ids increasing for the life of the process.
class IdGenerator {
 public:
  // Returns the millisecond and counter for one id; as a pair they rise strictly from call to
  // call. With last_ms_ at 1000 and the counter at 5, a call at 1000 gives (1000, 6) and a later
  // one that reads 990 gives (1000, 7).
  std::pair<uint64_t, uint64_t> next() {
    const int64_t now = now_ms();
    // The clock was read before the lock, so a thread that waited here may hold an older time than
    // last_ms_. It then takes the counting branch, which keeps the order intact.
    std::lock_guard lock(mutex_);
    if (now > last_ms_) {
      last_ms_ = now;
      counter_ = random_u64() & kCounterSeedMask;
    } else if (++counter_ > kCounterMax) {
      // The timestamp may now run ahead of the clock. Calls go on counting under it until the
      // clock has passed it.
      ++last_ms_;
      counter_ = random_u64() & kCounterSeedMask;
    }
    return {static_cast<uint64_t>(last_ms_), counter_};
  }

 private:
  // new_id spreads the counter over exactly 42 bits, 12 and 30, so this limit and the shifts there
  // must change together.
  static constexpr uint64_t kCounterMax = (uint64_t{1} << 42) - 1;
  // A seed is at most 2^41 - 1, which leaves at least 2^41 increments before the limit is passed.
  static constexpr uint64_t kCounterSeedMask = (uint64_t{1} << 41) - 1;
  std::mutex mutex_;
  // Zero sends the first call into the new-millisecond branch, which seeds the counter, for a
  // clock set later than 1970.
  int64_t last_ms_ = 0;
  uint64_t counter_ = 0;
};

IdGenerator& id_generator() {
  // Built on first use, which C++ makes thread-safe. All callers must share this one object,
  // because ids are ordered only within one generator.
  static IdGenerator gen;
  return gen;
}

// Lower-case digits, used for both ids and digests; canonical_uuid rejects upper case, so the two
// have to agree.
constexpr char kHex[] = "0123456789abcdef";

std::string uuid_text(const std::array<unsigned char, 16>& b) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // The hyphens fall before bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18
    // and 23. With 32 digits that makes the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

// ---- JSON writing helpers ----------------------------------------------------

template <class T>
void put_optional(Json& obj, const char* key, const std::optional<T>& v) {
  // An unset value leaves the key out altogether; it is not written as null.
  if (v) obj[key] = *v;
}

template <class E, std::size_t N>
Json enum_json(const std::array<std::string_view, N>& names, E v) {
  return Json(std::string(name_of(names, v)));
}

}  // namespace

// ---- enumerations ----------------------------------------------------------------

std::string_view to_string(EventKind v) { return name_of(kEventKindNames, v); }
std::string_view to_string(TriageBucket v) { return name_of(kTriageBucketNames, v); }
std::string_view to_string(SessionOutcome v) { return name_of(kSessionOutcomeNames, v); }
std::string_view to_string(CardOrigin v) { return name_of(kCardOriginNames, v); }
std::string_view to_string(CardVisibility v) { return name_of(kCardVisibilityNames, v); }
std::string_view to_string(CardStatus v) { return name_of(kCardStatusNames, v); }
std::string_view to_string(ScoreSource v) { return name_of(kScoreSourceNames, v); }

std::optional<EventKind> event_kind_from(std::string_view s) { return value_of<EventKind>(kEventKindNames, s); }
std::optional<TriageBucket> triage_bucket_from(std::string_view s) {
  return value_of<TriageBucket>(kTriageBucketNames, s);
}
std::optional<SessionOutcome> session_outcome_from(std::string_view s) {
  return value_of<SessionOutcome>(kSessionOutcomeNames, s);
}
std::optional<CardOrigin> card_origin_from(std::string_view s) { return value_of<CardOrigin>(kCardOriginNames, s); }
std::optional<CardVisibility> card_visibility_from(std::string_view s) {
  return value_of<CardVisibility>(kCardVisibilityNames, s);
}
std::optional<CardStatus> card_status_from(std::string_view s) { return value_of<CardStatus>(kCardStatusNames, s); }
std::optional<ScoreSource> score_source_from(std::string_view s) {
  return value_of<ScoreSource>(kScoreSourceNames, s);
}

// ---- JSON forms --------------------------------------------------------------------

Json json_number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// event_seq appears only when it is set, while the other two keys are written even if their text
// is empty.
Json to_json(const ErrorFixEntry& v) {
  Json o = Json::object();
  o["error_signal"] = v.error_signal;
  o["fix_action"] = v.fix_action;
  put_optional(o, "event_seq", v.event_seq);
  return o;
}

// session_digest_from_value reads these same keys back, so a key renamed here must be renamed
// there as well.
Json to_json(const SessionDigest& v) {
  Json o = Json::object();
  o["goal"] = v.goal;
  o["summary"] = v.summary;
  o["key_turning_point"] = v.key_turning_point;
  // Built even for a digest with no fixes, so the key then holds an empty array and is not
  // missing.
  Json fixes = Json::array();
  for (const auto& e : v.errors_and_fixes) fixes.push_back(to_json(e));
  o["errors_and_fixes"] = std::move(fixes);
  o["workstream_label"] = v.workstream_label;
  o["user_corrections"] = v.user_corrections;
  o["tool_errors"] = v.tool_errors;
  return o;
}

Json to_json(const SessionRecord& v) {
  Json o = Json::object();
  o["session_id"] = v.session_id;
  o["agent_id"] = v.agent_id;
  o["source_path"] = v.source_path;
  put_optional(o, "directory", v.directory);
  o["started_at_ms"] = v.started_at_ms;
  o["ended_at_ms"] = v.ended_at_ms;
  o["event_count"] = v.event_count;
  o["turn_count"] = v.turn_count;
  o["error_count"] = v.error_count;
  o["user_correction_count"] = v.user_correction_count;
  o["is_subagent"] = v.is_subagent;
  // json_number turns NaN and infinity into null, because JSON has no numerals for them. A
  // consumer must therefore expect null as well as a number here and in verdict_confidence.
  o["triage_score"] = json_number(v.triage_score);
  o["triage_bucket"] = enum_json(kTriageBucketNames, v.triage_bucket);
  o["triage_reasons"] = v.triage_reasons;
  put_optional(o, "cluster_id", v.cluster_id);
  o["clean_goal"] = v.clean_goal;
  o["outcome"] = enum_json(kSessionOutcomeNames, v.outcome);
  // The nested object is written only for a session that has a digest; without one the key is
  // absent.
  if (v.digest) o["digest"] = to_json(*v.digest);
  o["updated_at_ms"] = v.updated_at_ms;
  o["session_kind"] = v.session_kind;
  o["real_input_tokens"] = v.real_input_tokens;
  o["real_output_tokens"] = v.real_output_tokens;
  o["real_cache_tokens"] = v.real_cache_tokens;
  o["token_source"] = v.token_source;
  o["active_duration_secs"] = v.active_duration_secs;
  o["user_interrupt_count"] = v.user_interrupt_count;
  o["agent_error_count"] = v.agent_error_count;
  o["tool_error_count"] = v.tool_error_count;
  o["verdict_label"] = v.verdict_label;
  o["verdict_source"] = v.verdict_source;
  o["verdict_confidence"] = json_number(v.verdict_confidence);
  o["derive_version"] = v.derive_version;
  o["queued_count"] = v.queued_count;
  o["auto_kind"] = v.auto_kind;
  put_optional(o, "parent_session_id", v.parent_session_id);
  return o;
}

Json to_json(const PayloadPointer& v) {
  Json o = Json::object();
  o["source_path"] = v.source_path;
  o["byte_offset"] = v.byte_offset;
  o["byte_len"] = v.byte_len;
  put_optional(o, "external_ref", v.external_ref);
  return o;
}

Json to_json(const EventCore& v) {
  Json o = Json::object();
  o["event_id"] = v.event_id;
  o["session_id"] = v.session_id;
  o["agent_id"] = v.agent_id;
  o["dotted_order"] = v.dotted_order;
  o["seq"] = v.seq;
  o["ts_ms"] = v.ts_ms;
  o["kind"] = enum_json(kEventKindNames, v.kind);
  put_optional(o, "tool_name", v.tool_name);
  o["is_error"] = v.is_error;
  o["short_summary"] = v.short_summary;
  // The pointer is always written as a nested object; within it only external_ref can be missing.
  o["pointer"] = to_json(v.pointer);
  put_optional(o, "user_origin", v.user_origin);
  return o;
}

Json to_json(const PlaybookBody& v) {
  Json o = Json::object();
  o["title"] = v.title;
  o["when_to_use"] = v.when_to_use;
  o["do_this"] = v.do_this;
  o["avoid"] = v.avoid;
  o["dont_use_when"] = v.dont_use_when;
  return o;
}

Json to_json(const PlaybookCard& v) {
  Json o = Json::object();
  o["card_id"] = v.card_id;
  o["version"] = v.version;
  // Copied from the card, not computed from the body, so code that edits a body has to refresh the
  // stored hash itself before writing.
  o["content_hash"] = v.content_hash;
  put_optional(o, "supersedes_id", v.supersedes_id);
  o["origin"] = enum_json(kCardOriginNames, v.origin);
  o["collection_id"] = v.collection_id;
  o["visibility"] = enum_json(kCardVisibilityNames, v.visibility);
  put_optional(o, "author_ref", v.author_ref);
  o["status"] = enum_json(kCardStatusNames, v.status);
  o["body"] = to_json(v.body);
  put_optional(o, "workstream", v.workstream);
  // scope_key is a plain string, so empty stands for unset here and the key is left out, as
  // put_optional does for optional fields.
  if (!v.scope_key.empty()) o["scope_key"] = v.scope_key;
  o["evidence_count"] = v.evidence_count;
  o["reuse_count"] = v.reuse_count;
  o["no_rework_count"] = v.no_rework_count;
  o["peer_reuse_count"] = v.peer_reuse_count;
  o["peer_no_rework_count"] = v.peer_no_rework_count;
  o["created_at_ms"] = v.created_at_ms;
  o["updated_at_ms"] = v.updated_at_ms;
  return o;
}

Json to_json(const PlaybookEvidence& v) {
  Json o = Json::object();
  o["card_id"] = v.card_id;
  o["session_id"] = v.session_id;
  // The id and the sequence number are independent: either, both or neither may be written.
  put_optional(o, "event_id", v.event_id);
  put_optional(o, "event_seq", v.event_seq);
  o["quote_excerpt"] = v.quote_excerpt;
  return o;
}

// Only status is written unconditionally; a consumer has to read it first and treat the other keys
// as possibly absent.
Json to_json(const AiText& v) {
  Json o = Json::object();
  o["status"] = v.status;
  put_optional(o, "text", v.text);
  put_optional(o, "generated_at_ms", v.generated_at_ms);
  put_optional(o, "provider", v.provider);
  put_optional(o, "error", v.error);
  return o;
}

// ---- strict readers --------------------------------------------------------------------

namespace {

using core_model::json::JsonError;

// A key that may be missing (giving `fallback`) but, when present, must
// have the right type; null is not accepted in place of a value.
template <class T>
std::expected<T, JsonError> defaulted(const Json& obj, std::string_view key, T fallback) {
  if (!obj.contains(key)) return fallback;
  // The key exists at this point, so an error from here concerns its value and not its absence.
  return core_model::json::required<T>(obj, key);
}

}  // namespace

// Each read is checked before its value is moved out, because dereferencing a failed std::expected
// is undefined. The first failure is returned, in the order error_signal, fix_action, event_seq.
std::expected<ErrorFixEntry, JsonError> error_fix_entry_from_value(const Json& value) {
  using core_model::json::optional;
  using core_model::json::required;
  ErrorFixEntry e;
  auto signal = required<std::string>(value, "error_signal");
  if (!signal) return std::unexpected(signal.error());
  e.error_signal = std::move(*signal);
  auto fix = required<std::string>(value, "fix_action");
  if (!fix) return std::unexpected(fix.error());
  e.fix_action = std::move(*fix);
  // Two layers: a failed read ends the function, while a successful one holds an optional that
  // goes into the field as it is, set or unset.
  auto seq = optional<int64_t>(value, "event_seq");
  if (!seq) return std::unexpected(seq.error());
  e.event_seq = *seq;
  return e;
}

// goal and summary must be present; the other keys may be missing and then give empty text, an
// empty list or zero. Fields are read in a fixed order and the first error wins, so a bad goal
// hides a bad tool_errors. Keys not named here are ignored.
std::expected<SessionDigest, JsonError> session_digest_from_value(const Json& value) {
  using core_model::json::required;
  SessionDigest d;
  auto goal = required<std::string>(value, "goal");
  if (!goal) return std::unexpected(goal.error());
  d.goal = std::move(*goal);
  auto summary = required<std::string>(value, "summary");
  if (!summary) return std::unexpected(summary.error());
  d.summary = std::move(*summary);
  auto turning = defaulted<std::string>(value, "key_turning_point", {});
  if (!turning) return std::unexpected(turning.error());
  d.key_turning_point = std::move(*turning);
  // A missing key leaves the list empty, but a present null is not an array and is refused below.
  if (value.contains("errors_and_fixes")) {
    const Json& fixes = value["errors_and_fixes"];
    if (!fixes.is_array())
      return std::unexpected(JsonError{"invalid type for `errors_and_fixes`: expected an array"});
    for (const auto& item : fixes) {
      // One bad entry rejects the whole digest; a partly filled list never reaches the caller.
      auto entry = error_fix_entry_from_value(item);
      if (!entry) return std::unexpected(entry.error());
      d.errors_and_fixes.push_back(std::move(*entry));
    }
  }
  auto label = defaulted<std::string>(value, "workstream_label", {});
  if (!label) return std::unexpected(label.error());
  d.workstream_label = std::move(*label);
  auto corrections = defaulted<uint32_t>(value, "user_corrections", 0);
  if (!corrections) return std::unexpected(corrections.error());
  d.user_corrections = *corrections;
  auto tool_errors = defaulted<uint32_t>(value, "tool_errors", 0);
  if (!tool_errors) return std::unexpected(tool_errors.error());
  d.tool_errors = *tool_errors;
  return d;
}

// Syntax errors and wrong shapes come back as the same JsonError type, so a caller handles both in
// one place.
std::expected<SessionDigest, JsonError> session_digest_from_json(std::string_view text) {
  auto doc = core_model::json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  return session_digest_from_value(*doc);
}

// ---- identity and time ----------------------------------------------------------------

std::string new_id() {
  // Under the generator's lock this pair is unique in the process; the rest of the function merely
  // packs it.
  const auto [ms, counter] = id_generator().next();
  // Only the low 32 bits are used. They come after the counter in the id, so they cannot disturb
  // its order, and they help keep ids from separate processes apart.
  const uint64_t tail = random_u64();
  std::array<unsigned char, 16> b{};
  // Highest byte first: i = 0 takes bits 40 to 47 and i = 5 bits 0 to 7. With the counter
  // following in the same order, comparing two ids as text compares time first, then counter.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  // rand_a: the counter's top 12 bits.
  const uint64_t rand_a = (counter >> 30) & 0x0FFF;
  // The high four bits are the version, 7, and the low four the top of rand_a. For rand_a 0xABC
  // the two bytes are 0x7A and 0xBC.
  b[6] = static_cast<unsigned char>(0x70 | (rand_a >> 8));
  b[7] = static_cast<unsigned char>(rand_a & 0xFF);
  // rand_b (62 bits): the counter's low 30 bits, then 32 random bits.
  const uint64_t rand_b = ((counter & 0x3FFFFFFF) << 32) | (tail & 0xFFFFFFFF);
  // The top two bits are the fixed variant 10, leaving six for rand_b, so the byte lies between
  // 0x80 and 0xBF.
  b[8] = static_cast<unsigned char>(0x80 | ((rand_b >> 56) & 0x3F));
  // The remaining 56 bits go into bytes 9 to 15, with shifts from 48 down to 0.
  for (int i = 9; i < 16; ++i) b[i] = static_cast<unsigned char>(rand_b >> (8 * (15 - i)));
  return uuid_text(b);
}

int64_t now_ms() {
  using namespace std::chrono;
  // floor rounds towards the earlier millisecond even before 1970, where a plain cast would round
  // towards zero. The system clock can be set back, so two readings may decrease.
  return floor<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string sha256_hex(std::string_view text) {
  // libcrypto's own SHA-256 routines: the EVP interface would load and
  // initialise the provider tables on a process's first digest, about a
  // millisecond each time a hook starts.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Stays 0 unless all three calls succeed, so a failure yields an empty string and never digits
  // from an unfilled buffer. Success yields 64 digits.
  unsigned int len = 0;
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) == 1 && SHA256_Update(&ctx, text.data(), text.size()) == 1 && SHA256_Final(digest, &ctx) == 1)
    len = SHA256_DIGEST_LENGTH;
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

// Checks the shape alone: length, hyphen positions and lower-case hex digits. The version and
// variant digits are not examined, and upper-case text is refused.
bool canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// ---- cards ----------------------------------------------------------------------------

std::size_t PlaybookBody::char_count() const {
  namespace unicode = core_model::unicode;
  // Counts characters, not bytes, so two Chinese characters add 2 and not 6. Fields are counted
  // untrimmed, unlike in content_hash.
  return unicode::char_count(title) + unicode::char_count(when_to_use) + unicode::char_count(do_this) + unicode::char_count(avoid) +
         unicode::char_count(dont_use_when);
}

// White space around a field does not affect the result, because each field is trimmed first. The
// field order and the separator are part of the hashed text, so changing either changes the hash
// of existing bodies.
std::string PlaybookBody::content_hash() const {
  std::string joined;
  const std::string_view fields[] = {title, when_to_use, do_this, avoid, dont_use_when};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    // Without a separator "ab" followed by "c" would hash like "a" followed by "bc". An empty
    // field still gets its newline, so later fields keep their place.
    if (i > 0) joined.push_back('\n');
    joined.append(core_model::unicode::trim(fields[i]));
  }
  // Keeps 24 hex digits, or 96 bits. An empty string from a failed digest stays empty, since
  // substr from position 0 is valid there.
  return sha256_hex(joined).substr(0, 24);
}

// Writes a fixed five-line frame around the trimmed fields. An empty field keeps its label, and
// line breaks inside a field are passed on, which makes the text longer than five lines.
std::string PlaybookBody::to_prompt_snippet() const {
  std::string out;
  out.append("【").append(core_model::unicode::trim(title)).append("】");
  out.append("\n- 适用：").append(core_model::unicode::trim(when_to_use));
  out.append("\n- 做法：").append(core_model::unicode::trim(do_this));
  out.append("\n- 避坑：").append(core_model::unicode::trim(avoid));
  out.append("\n- 别乱用：").append(core_model::unicode::trim(dont_use_when));
  return out;
}

PlaybookCard PlaybookCard::new_local_candidate(PlaybookBody body, std::optional<std::string> workstream) {
  PlaybookCard card;
  card.card_id = new_id();
  card.version = 1;
  // Must come before the body is moved into the card below; afterwards the parameter no longer
  // holds its text.
  card.content_hash = body.content_hash();
  card.origin = CardOrigin::local;
  card.collection_id = "local";
  card.visibility = CardVisibility::private_;
  card.status = CardStatus::candidate;
  card.body = std::move(body);
  card.workstream = std::move(workstream);
  card.evidence_count = 1;
  // One clock reading for both fields, so a new card has equal times; two readings could differ by
  // a millisecond.
  card.created_at_ms = card.updated_at_ms = now_ms();
  return card;
}

AiText AiText::not_generated() {
  AiText t;
  t.status = "not_generated";
  return t;
}

}  // namespace core_model::types
