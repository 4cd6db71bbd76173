/*
 * Gathers what the coding agents' local files say about their sessions into one ScanResult. A read
 * either refreshes the cursors of known transcripts or walks the root directories again, then adds
 * Claude Code status files, OpenCode sessions and Codex thread names. Cursors, watched directories
 * and caches stay in LiveSources between reads, so calls on one object must not overlap. A source
 * that cannot be read is listed as unavailable while the others go on. message_source answers from
 * the same state and so reflects the latest read.
 */
#include "core_ingest/live/scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "core_ingest/codex_home.hpp"
#include "core_ingest/live/opencode.hpp"
#include "core_ingest/parsers/mod.hpp"
#include "core_model/file_read.hpp"
#include "core_model/saturating.hpp"
#include "core_model/unicode.hpp"
#include "core_ingest/live/sources.hpp"
#include "live/files.hpp"

namespace core_ingest::live {

namespace fs = std::filesystem;
namespace unicode = core_model::unicode;
using core_model::sat_sub;

namespace {

// source_label indexes this array with the enumerator's value, so the order here must follow
// SourceKind.
constexpr std::array<std::string_view, 7> LABELS = {"claude-code", "codex",    "antigravity", "grok",
                                                    "cursor",      "opencode", "workbuddy"};

constexpr uint64_t THREAD_INDEX_TAIL_BYTES = 262144;
// The limit is inclusive: 14999 ms after a full scan the fast path may still run, at 15000 ms the
// directories are walked again.
constexpr int64_t FAST_PATH_MS = 14999;

// The agents whose transcripts carry readable conversation.
constexpr std::array<std::string_view, 6> MESSAGE_AGENTS = {"claude_code", "codex",  "antigravity",
                                                            "grok",        "cursor", "workbuddy"};

std::string label(SourceKind k) { return std::string(source_label(k)); }

int64_t mtime_ms(const FileStat& m) { return m.mtime_ns / 1000000; }

// The directory's modification time (links followed), −1 when unreadable.
int64_t dir_mtime(const fs::path& dir) {
  auto st = stat_path(dir, true);
  return st ? st->mtime_ns : -1;
}

// Compares whole path components, so /a/bc is not under /a/b as a plain string prefix would have
// it. A directory counts as under itself.
bool under(const fs::path& dir, const fs::path& root) {
  auto r = root.begin();
  auto d = dir.begin();
  for (; r != root.end(); ++r, ++d)
    if (d == dir.end() || *r != *d) return false;
  return true;
}

std::string lossy(const std::string& s) { return unicode::to_valid_utf8(s); }

}  // namespace

std::string_view source_label(SourceKind kind) { return LABELS[static_cast<std::size_t>(kind)]; }

// The number is the deepest level whose entries are looked at, with the root's direct entries at
// level 1. The flag lets the walk follow links, which is done for Codex alone.
std::vector<ScanRoot> scan_roots(const fs::path& home, const std::vector<fs::path>& codex_homes) {
  std::vector<ScanRoot> roots;
  for (const auto& h : codex_homes) roots.push_back({h / "sessions", SourceKind::codex, 6, true});
  roots.push_back({home / ".claude" / "projects", SourceKind::claude_code, 2, false});
  roots.push_back({home / ".workbuddy" / "projects", SourceKind::workbuddy, 2, false});
  roots.push_back({home / ".cursor" / "projects", SourceKind::cursor, 4, false});
  roots.push_back({home / ".gemini" / "antigravity" / "brain", SourceKind::antigravity, 1, false});
  roots.push_back({home / ".gemini" / "antigravity-cli" / "brain", SourceKind::antigravity, 1, false});
  roots.push_back({home / ".grok" / "sessions", SourceKind::grok, 2, false});
  return roots;
}

// ---- the scan -------------------------------------------------------------------

ScanResult LiveSources::read(const fs::path& home, int64_t now_ms) {
  ScanResult out;
  if (fast_path_ok(now_ms)) fast_path(now_ms, out);
  else full_scan(home, now_ms, out);

  // Both paths: Claude Code's status files, then OpenCode.
  if (!scan_claude_session_files(home, now_ms, out.observations, status_files_))
    out.unavailable.insert(label(SourceKind::claude_code));
  add_opencode(home, now_ms, out);

  // Thread names come last because they replace titles on observations that must already be in the
  // map; without a Codex session the index files are not opened.
  if (std::any_of(out.observations.begin(), out.observations.end(),
                  [](const auto& kv) { return kv.second.agent_id == "codex"; }))
    name_codex_threads(now_ms, out);
  return out;
}

// Lets the walk be skipped while nothing points to a new, removed or replaced transcript. A file
// added to or removed from a watched directory changes that directory's mtime, whereas a known
// file that merely grew still passes and is read by fast_path.
bool LiveSources::fast_path_ok(int64_t now_ms) const {
  if (sat_sub(now_ms, last_full_scan_ms_) > FAST_PATH_MS) return false;
  for (const auto& [dir, mtime] : watched_dirs_)
    if (dir_mtime(dir) != mtime) return false;
  for (const auto& [path, c] : cursors_) {
    const sources::FileCursor known{c.inode, c.device, c.last_size, c.last_mtime_ns, c.offset};
    if (!sources::cached_file_unchanged(path, known)) return false;
  }
  return true;
}

void LiveSources::fast_path(int64_t now_ms, ScanResult& out) {
  // No directory is walked here, so the failures found by the last full scan are repeated until
  // the next one checks again.
  out.unavailable = last_unavailable_;
  const int64_t cutoff = sat_sub(now_ms, LIVE_WINDOW_MS);
  for (auto& [path, c] : cursors_) {
    auto meta = stat_path(path, false);
    if (!meta || mtime_ms(*meta) < cutoff) continue;  // older files keep their cursor unread
    if (auto r = c.read_new_bytes(path, *meta); !r) {
      // The cursor stays in the map, so the next fast scan tries the file again from the same
      // offset.
      out.unavailable.insert(c.state.observation.agent_id);
      continue;
    }
    c.offer_observation(path, now_ms, out.observations);
  }
}

void LiveSources::full_scan(const fs::path& home, int64_t now_ms, ScanResult& out) {
  // The old cursors are set aside and take_candidate moves back those still valid. Whatever is
  // left in the local map at the end belongs to files that vanished, aged out or failed, and is
  // dropped with it.
  std::map<fs::path, FileCursor> old = std::move(cursors_);
  cursors_.clear();
  std::set<fs::path> watched;
  codex_homes_ = core_ingest::codex_home::codex_homes(home);
  for (const auto& root : scan_roots(home, codex_homes_)) {
    watched.insert(root.dir);
    walk_root(root, now_ms, old, watched, out);
  }
  watched_dirs_.clear();
  for (const auto& d : watched) watched_dirs_.emplace_back(d, dir_mtime(d));
  // Saved before read adds the status files and OpenCode, which are checked afresh on both paths;
  // their failures must not be carried over by fast_path.
  last_unavailable_ = out.unavailable;
  last_full_scan_ms_ = now_ms;
}

void LiveSources::walk_root(const ScanRoot& root, int64_t now_ms, std::map<fs::path, FileCursor>& old,
                            std::set<fs::path>& watched, ScanResult& out) {
  // (device, inode) of the folders on the current path: a link back up is a loop.
  std::vector<std::pair<uint64_t, uint64_t>> ancestors;
  bool reported = false;
  auto report = [&] {
    if (!reported) out.unavailable.insert(label(root.kind));
    reported = true;
  };

  // Depth-first in listing order, as a recursive walk visits.
  auto visit = [&](auto& self, const fs::path& dir, int depth) -> void {
    auto entries = list_directory(dir);
    if (!entries) {
      // A missing directory means there are no sessions of this kind, which is not a failure.
      if (entries.error() != std::errc::no_such_file_or_directory) report();
      return;
    }
    for (const auto& e : *entries) {
      bool is_dir = e.directory;
      bool is_file = e.regular;
      const fs::path path = dir / e.name;
      std::optional<FileStat> followed;
      if (root.follow_links && !is_dir && !is_file) {
        // A link: the walk reports what it points to.
        auto st = stat_path(path, true);
        if (!st) {
          if (st.error() != std::errc::no_such_file_or_directory) report();
          continue;
        }
        is_dir = st->directory;
        is_file = st->regular;
        followed = *st;
      }
      // The entry filter: a refused entry is neither visited nor descended.
      if (root.kind == SourceKind::cursor) {
        if (e.name == "subagents") continue;
        // Level 1 holds the project folders, and at level 2 nothing but agent-transcripts is let
        // through, so other project data is never walked.
        if (depth == 2 && e.name != "agent-transcripts") continue;
      } else if (root.kind == SourceKind::workbuddy) {
        if (depth == 1 && !is_dir) continue;
      }

      switch (root.kind) {
        case SourceKind::antigravity:
          if (is_dir) {
            const fs::path logs = path / ".system_generated" / "logs";
            std::error_code ec;
            fs::path t = logs / "transcript.jsonl";
            // The full transcript is the fallback when the usual one is absent. If neither exists,
            // take_candidate finds no file and returns without a complaint.
            if (!fs::is_regular_file(t, ec)) t = logs / "transcript_full.jsonl";
            take_candidate(root, t, lossy(e.name), now_ms, old, watched, out);
          }
          break;
        case SourceKind::grok:
          // The session folder at level 2 gives the id here, as the file name is the same for
          // every session.
          if (is_dir && depth == 2)
            take_candidate(root, path / "chat_history.jsonl", lossy(e.name), now_ms, old, watched, out);
          break;
        default:
          // For the remaining kinds the file's stem is the starting id; lines read later may
          // replace it with the id the agent wrote itself.
          if (is_file && path.extension() == ".jsonl")
            take_candidate(root, path, lossy(path.stem().string()), now_ms, old, watched, out);
          break;
      }

      // An entry at max_depth is looked at but not entered. With a limit of 2, root/a/b.jsonl is
      // taken and root/a/b/c.jsonl is not reached.
      if (is_dir && depth < root.max_depth) {
        // Only a followed link can lead back to a folder on the current path, so plain directories
        // skip the search.
        if (followed) {
          const std::pair<uint64_t, uint64_t> id{followed->device, followed->inode};
          if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
            report();  // a symbolic-link loop
            continue;
          }
        }
        std::optional<FileStat> st;
        if (root.follow_links) {
          if (auto s = stat_path(path, true)) st = *s;
        }
        // Pushed before the descent and popped after it, so the list holds the current path and
        // not every folder seen. Two links to one folder side by side are therefore both walked
        // and are not taken for a loop.
        if (st) ancestors.emplace_back(st->device, st->inode);
        self(self, path, depth + 1);
        if (st) ancestors.pop_back();
      }
    }
  };
  // The root goes in first, so that a link pointing back at it is recognised too.
  if (root.follow_links)
    if (auto st = stat_path(root.dir, true)) ancestors.emplace_back(st->device, st->inode);
  visit(visit, root.dir, 1);
}

// Reads one possible transcript and, if that works, stores its cursor and watches its folders.
// Files older than the live window are passed over before they are opened.
void LiveSources::take_candidate(const ScanRoot& root, const fs::path& path, std::string_view id, int64_t now_ms,
                                 std::map<fs::path, FileCursor>& old, std::set<fs::path>& watched, ScanResult& out) {
  auto meta = stat_path(path, false);
  if (!meta) {
    if (meta.error() != std::errc::no_such_file_or_directory) out.unavailable.insert(label(root.kind));
    return;
  }
  // A transcript that is itself a link is never read.
  if (!meta->regular || mtime_ms(*meta) < sat_sub(now_ms, LIVE_WINDOW_MS)) return;

  std::optional<FileCursor> cursor;
  if (auto it = old.find(path); it != old.end()) {
    FileCursor c = std::move(it->second);
    old.erase(it);
    // The same test as cached_file_unchanged: same file, and either longer or untouched. Otherwise
    // the kept offset and state describe other content, so a new cursor reads from the beginning.
    const bool same = c.inode == meta->inode && c.device == meta->device &&
                      (meta->size > c.last_size || (meta->size == c.last_size && meta->mtime_ns == c.last_mtime_ns));
    if (same) cursor = std::move(c);
  }
  if (!cursor) cursor = FileCursor::start(root.kind, id, root.dir, *meta);
  if (auto r = cursor->read_new_bytes(path, *meta); !r) {
    out.unavailable.insert(label(root.kind));
    return;  // the next full scan starts the file again
  }
  cursor->offer_observation(path, now_ms, out.observations);
  // Watches each folder between the transcript and the root: for root/a/b/x.jsonl that is b, then
  // a. A folder already in the set had its parents added at that time, so the climb can stop.
  // Folders without a live transcript are not watched; new files there wait for the next timed
  // full scan.
  for (fs::path d = path.parent_path(); under(d, root.dir) && d != root.dir; d = d.parent_path()) {
    if (!watched.insert(d).second) break;
  }
  cursors_.insert_or_assign(path, std::move(*cursor));
}

// The database is queried again only when its path or stamps change; otherwise the cached sessions
// are offered again.
void LiveSources::add_opencode(const fs::path& home, int64_t now_ms, ScanResult& out) {
  const fs::path db = home / ".local" / "share" / "opencode" / "opencode.db";
  std::error_code ec;
  const bool exists = fs::exists(db, ec);
  if (ec) {
    out.unavailable.insert(label(SourceKind::opencode));
    return;
  }
  if (!exists) {
    opencode_.reset();
    // With the complaint forgotten, the same error is printed anew if the database comes back and
    // fails again.
    opencode_complaint_.clear();
    return;
  }
  auto stamp = [](const fs::path& p) -> std::optional<std::pair<uint64_t, int64_t>> {
    auto st = stat_path(p, true);
    if (!st) return std::nullopt;
    return std::pair{st->size, st->mtime_ns};
  };
  // In write-ahead mode SQLite can commit to the WAL file and leave the main file untouched, so
  // both are stamped. A missing WAL gives an empty stamp, which equals the empty stamp of the scan
  // before.
  fs::path wal = db;
  wal.replace_extension("db-wal");
  // Stamped before the query, so a write that lands during it differs from the stored stamp and
  // causes another query next time.
  const FileStamps stamps{stamp(db), stamp(wal)};
  const std::string db_text = db.string();
  if (!opencode_ || opencode_->stamps != stamps || opencode_->db_path != db_text) {
    // The cache goes before the query, so a failure leaves no old sessions behind for this scan or
    // for message_source.
    opencode_.reset();
    auto sessions = opencode_live_sessions(db_text, now_ms);
    if (!sessions) {
      out.unavailable.insert(label(SourceKind::opencode));
      // Once per cause, not once per scan.
      if (sessions.error().message() != opencode_complaint_) {
        opencode_complaint_ = sessions.error().message();
        std::fprintf(stderr, "OpenCode live state unavailable: %s\n", opencode_complaint_.c_str());
      }
      return;
    }
    opencode_complaint_.clear();
    opencode_ = OpenCodeCache{db_text, stamps, std::move(*sessions)};
  }
  // The window moves on while the cache stands still, so the age is tested at every scan and not
  // just when sessions are loaded.
  const int64_t cutoff = sat_sub(now_ms, LIVE_WINDOW_MS);
  for (const auto& [updated, obs] : opencode_->sessions)
    if (updated >= cutoff) merge_observation(now_ms, out.observations, obs);
}

// Sets the titles of Codex sessions from the session_index.jsonl of each Codex home. The parsed
// names are kept until the set of index files or one of their mtimes changes.
void LiveSources::name_codex_threads(int64_t /*now_ms*/, ScanResult& out) {
  std::vector<std::pair<fs::path, int64_t>> stamps;
  std::vector<uint64_t> sizes;
  bool failed = false;
  for (const auto& h : codex_homes_) {
    const fs::path index = h / "session_index.jsonl";
    auto st = stat_path(index, false);
    if (!st) {
      // A home without an index is normal and is skipped; other errors make the whole lookup fail,
      // and the previous names are used.
      if (st.error() == std::errc::no_such_file_or_directory) continue;
      failed = true;
      break;
    }
    if (!st->regular) continue;
    stamps.emplace_back(index, st->mtime_ns);
    sizes.push_back(st->size);
  }
  const ThreadNames* use = nullptr;
  std::optional<ThreadNames> fresh;
  if (!failed) {
    // With no index left the old names are dropped too, and the titles taken from the transcripts
    // stand.
    if (stamps.empty()) {
      thread_names_.reset();
      return;
    }
    if (thread_names_ && thread_names_->stamps == stamps) {
      use = &*thread_names_;
    } else {
      ThreadNames built{stamps, {}};
      for (std::size_t i = 0; i < stamps.size() && !failed; ++i) {
        auto fd = core_model::file_read::open_regular_file_nofollow(stamps[i].first);
        if (!fd) {
          failed = true;
          break;
        }
        // Only the end of a large index is read: one of 300000 bytes starts at 37856. The first
        // piece is then usually a cut line, which does not parse and is passed over.
        const uint64_t start = sizes[i] > THREAD_INDEX_TAIL_BYTES ? sizes[i] - THREAD_INDEX_TAIL_BYTES : 0;
        auto bytes = pread_up_to(fd->get(), start, THREAD_INDEX_TAIL_BYTES);
        if (!bytes) {
          failed = true;
          break;
        }
        std::string_view rest(*bytes);
        while (!rest.empty()) {
          const auto nl = rest.find('\n');
          const std::string_view piece = rest.substr(0, nl);
          rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
          Json v = Json::parse(piece, nullptr, false);
          if (v.is_discarded() || !v.is_object()) continue;
          auto id = v.find("id");
          auto name = v.find("thread_name");
          if (id == v.end() || !id->is_string() || name == v.end() || !name->is_string()) continue;
          const auto& n = name->get_ref<const std::string&>();
          if (unicode::trim(n).empty()) continue;
          std::string key = "codex:";
          key += id->get_ref<const std::string&>();
          // The last entry wins, so a renamed thread gets its newest name, and a later home
          // overrides an earlier one. The key has the form used by the observations, which lets
          // the loop at the end look it up directly.
          built.names.insert_or_assign(std::move(key), n);
        }
      }
      if (!failed) {
        // Stored only after every index was read, so a failure halfway never replaces a complete
        // set of names.
        thread_names_ = std::move(built);
        use = &*thread_names_;
      }
    }
  }
  if (failed) out.unavailable.insert(std::string(CODEX_INDEX_LABEL));
  if (!use && thread_names_) use = &*thread_names_;
  if (!use) return;
  for (auto& [key, obs] : out.observations)
    if (auto it = use->names.find(key); it != use->names.end()) obs.title = clean_text(it->second);
}

// Tells where the messages of a session can be read. Transcripts are searched first, then the
// cached OpenCode sessions; a key found in neither yields status_only.
MessageSource LiveSources::message_source(const std::string& key) const {
  MessageSource src;
  src.session_key = key;
  const std::pair<const fs::path, FileCursor>* found = nullptr;
  int count = 0;
  for (const auto& entry : cursors_) {
    if (entry.second.state.skip || entry.second.state.observation.key != key) continue;
    ++count;
    found = &entry;
  }
  // Two transcripts claiming one key leave no way to tell which holds the conversation, so neither
  // is chosen.
  if (count >= 2) {
    src.kind = NoSource{"ambiguous"};
    return src;
  }
  if (count == 1) {
    const FileCursor& c = found->second;
    const Observation& o = c.state.observation;
    if (o.automated ||
        std::find(MESSAGE_AGENTS.begin(), MESSAGE_AGENTS.end(), o.agent_id) == MESSAGE_AGENTS.end()) {
      src.kind = NoSource{"status_only"};
      return src;
    }
    // Identity, size and mtime are those of the cursor's last successful read, not the file's
    // present ones.
    src.kind = TranscriptSource{c.stream_id, found->first, c.root, c.device, c.inode, c.last_size, c.last_mtime_ns};
    return src;
  }
  if (key.size() > 8 && key.starts_with("opencode:") && opencode_ &&
      std::any_of(opencode_->sessions.begin(), opencode_->sessions.end(),
                  [&](const auto& s) { return s.second.key == key; })) {
    src.kind = OpenCodeSource{opencode_->db_path};
    return src;
  }
  src.kind = NoSource{"status_only"};
  return src;
}

}  // namespace core_ingest::live
