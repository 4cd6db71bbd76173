#include "core_model/scratch.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core_model/home.hpp"

namespace core_model::scratch {

namespace fs = std::filesystem;

namespace {

using Key = std::array<unsigned char, 32>;

constexpr std::string_view kHex = "0123456789abcdef";
// Characters mkdtemp puts in its suffix.
constexpr std::size_t kSuffix = 6;

// Normal form without a trailing slash ("/tmp/" and "/tmp" alike).
fs::path trimmed(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The first component of `dir` below `base`; empty when it is not below.
fs::path first_below(const fs::path& dir, const fs::path& base) {
  if (base.empty()) return {};
  const fs::path rel = dir.lexically_relative(base);
  if (rel.empty() || rel == ".") return {};
  const fs::path first = *rel.begin();
  return first == ".." ? fs::path() : first;
}

std::optional<std::string_view> prefix_of(std::string_view name) {
  for (std::string_view prefix : PREFIXES)
    if (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '-') return prefix;
  return std::nullopt;
}

// The last `kSuffix` characters of `name` are a mkdtemp suffix after a dash.
bool ends_in_suffix(std::string_view name) {
  if (name.size() < kSuffix + 1 || name[name.size() - kSuffix - 1] != '-') return false;
  for (char c : name.substr(name.size() - kSuffix)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// "<prefix>-<id>-<suffix>", as a folder made without a key is named: the id
// in our identifiers' characters (lowercase hex digits and dashes), the
// suffix mkdtemp's.
bool untagged_shape(const fs::path& first) {
  const std::string name = first.string();
  const auto prefix = prefix_of(name);
  if (!prefix || name.size() < prefix->size() + 1 + 1 + 1 + kSuffix || !ends_in_suffix(name)) return false;
  const std::string_view id = std::string_view(name).substr(prefix->size() + 1, name.size() - prefix->size() - 2 - kSuffix);
  for (char c : id)
    if (c != '-' && kHex.find(c) == std::string_view::npos) return false;
  return true;
}

std::optional<fs::path> key_path() {
  const auto home = core_model::home::home_folder();
  if (!home) return std::nullopt;
  return core_model::home::data_folder(*home) / KEY_FILE;
}

int hex_value(char c) {
  const auto at = kHex.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// What keeps a key file from serving as it is.
enum class Fault {
  none,
  missing,
  open_to_others,  // ours, sound, but others may read or write it
  link,
  not_regular,
  foreign,  // another user's
  unreadable,
  empty,
  not_a_key,
  unknown,  // the file could not be looked at (the folder is not one, say)
};

// Why a fault is replaced, for the one line on standard error.
constexpr std::pair<Fault, std::string_view> kFaultTexts[] = {
    {Fault::open_to_others, "could be read or written by others"},
    {Fault::link, "a symbolic link"},
    {Fault::not_regular, "not a regular file"},
    {Fault::foreign, "owned by another user"},
    {Fault::unreadable, "unreadable"},
    {Fault::empty, "empty"},
    {Fault::not_a_key, "not a key (64 lowercase hex digits and a line end)"},
};

std::string_view fault_text(Fault fault) {
  for (const auto& [f, text] : kFaultTexts)
    if (f == fault) return text;
  return "unusable";
}

struct Looked {
  std::optional<Key> key;
  Fault fault = Fault::unknown;
  bool tightened = false;  // was open to others, made private now
};

// The key digits of `text` (a line end after them allowed).
std::optional<Key> parse_key(std::string_view text) {
  if (text.size() == 2 * sizeof(Key) + 1 && text.back() == '\n') text.remove_suffix(1);
  if (text.size() != 2 * sizeof(Key)) return std::nullopt;
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return key;
}

// The key file at `path` as it is: the key only when it is a regular file of
// this user that no one else can read or write, holding exactly the key's
// digits (a line end after them allowed); opened without following a link
// or waiting on a pipe. With `tighten`, a file that is ours and sound but
// open to others is made private and serves.
Looked look_at_key(const fs::path& path, bool tighten) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    switch (errno) {
      case ENOENT: return {std::nullopt, Fault::missing};
      case ELOOP: return {std::nullopt, Fault::link};
      case ENXIO: return {std::nullopt, Fault::not_regular};  // a socket
      case EACCES: {
        struct stat st {};
        const bool foreign = ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid();
        return {std::nullopt, foreign ? Fault::foreign : Fault::unreadable};
      }
      default: return {std::nullopt, Fault::unknown};
    }
  }
  Looked looked;
  struct stat st {};
  if (::fstat(fd, &st) != 0) looked.fault = Fault::unknown;
  else if (!S_ISREG(st.st_mode)) looked.fault = Fault::not_regular;
  else if (st.st_uid != ::geteuid()) looked.fault = Fault::foreign;
  else {
    char buf[2 * sizeof(Key) + 2];
    ssize_t got = -1;
    do got = ::read(fd, buf, sizeof buf);
    while (got < 0 && errno == EINTR);
    if (got < 0) looked.fault = Fault::unreadable;
    else if (got == 0) looked.fault = Fault::empty;
    else if (!(looked.key = parse_key(std::string_view(buf, static_cast<std::size_t>(got))))) looked.fault = Fault::not_a_key;
    else if ((st.st_mode & 077) == 0) looked.fault = Fault::none;
    else if (tighten && ::fchmod(fd, S_IRUSR | S_IWUSR) == 0) {
      looked.fault = Fault::none;
      looked.tightened = true;
    }
    else looked.fault = Fault::open_to_others;
    if (looked.fault != Fault::none) looked.key.reset();
  }
  ::close(fd);
  return looked;
}

std::optional<Key> read_key(const fs::path& path) { return look_at_key(path, false).key; }

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// The data folder, locked against the other programs mending the key there
// (closed, and so unlocked, on destruction). The wait is bounded: a holder
// only writes one small file.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    for (int i = 0; fd_ >= 0 && i < 500; ++i) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        locked_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      ::usleep(10'000);
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

// Says why the key file was mended or could not be: one line, once per
// process for a key that cannot be mended (every call would find it again).
void say(const fs::path& path, Fault fault, bool mended, const char* why_not = nullptr) {
  static std::atomic<bool> said_unmendable{false};
  if (!mended && said_unmendable.exchange(true)) return;
  if (mended && fault == Fault::open_to_others)
    std::fprintf(stderr, "scratch key %s %s; made it private to this user\n", path.c_str(),
                 std::string(fault_text(fault)).c_str());
  else if (mended)
    std::fprintf(stderr, "scratch key %s was %s; put a new key in its place\n", path.c_str(),
                 std::string(fault_text(fault)).c_str());
  else
    std::fprintf(stderr, "scratch key %s is %s and could not be replaced (%s); AI calls' folders go untagged\n",
                 path.c_str(), std::string(fault_text(fault)).c_str(), why_not ? why_not : "");
}

// A new key's file text.
std::optional<std::string> fresh_key_text() {
  Key fresh{};
  for (std::size_t done = 0; done < fresh.size();) {
    const ssize_t got = ::getrandom(fresh.data() + done, fresh.size() - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  std::string text;
  for (unsigned char b : fresh) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  text += '\n';
  return text;
}

// The key, made when there is none and mended when the file cannot serve:
// made private when it is ours and sound, else replaced by a new key. A new
// key is written whole to a file of its own, then linked into place (none
// there) or renamed over the bad file (which replaces a link or a FIFO
// itself, never what it leads to), so a reader never sees part of one. The
// mending happens under the data folder's lock and looks again first, so of
// programs mending at once the first puts the key in place and the others
// use it; a key made where none was is linked, so it never replaces another.
std::optional<Key> ensure_key() {
  const auto path = key_path();
  if (!path) return std::nullopt;
  if (auto key = read_key(*path)) return key;
  if (!core_model::home::create_private_dirs(path->parent_path())) return std::nullopt;
  const FolderLock lock(path->parent_path());
  if (!lock.locked()) return read_key(*path);
  const Looked looked = look_at_key(*path, true);
  if (looked.key) {
    if (looked.tightened) say(*path, Fault::open_to_others, true);
    return looked.key;
  }
  if (looked.fault == Fault::unknown) return std::nullopt;
  const auto text = fresh_key_text();
  if (!text) return std::nullopt;
  std::string tmp = path->string() + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return std::nullopt;
  const bool written = write_all(fd, *text) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  bool placed = false;
  int err = EIO;  // the new key's file could not be written
  if (written && closed) {
    placed = looked.fault == Fault::missing ? ::link(tmp.c_str(), path->c_str()) == 0 || errno == EEXIST
                                            : ::rename(tmp.c_str(), path->c_str()) == 0;
    if (!placed) err = errno;
  }
  ::unlink(tmp.c_str());
  if (looked.fault != Fault::missing) say(*path, looked.fault, placed, placed ? nullptr : std::strerror(err));
  return read_key(*path);
}

std::string tag_of(const Key& key, std::string_view stem) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(stem.data()),
            stem.size(), mac, &len) ||
      len * 2 < TAG_DIGITS)
    return {};
  std::string tag;
  for (std::size_t i = 0; i < TAG_DIGITS / 2; ++i) {
    tag += kHex[mac[i] >> 4];
    tag += kHex[mac[i] & 15];
  }
  return tag;
}

// "<prefix>-<id>-<tag>-<suffix>" split at its tag: the stem "<prefix>-<id>"
// and the tag; none when `name` has not that shape.
std::optional<std::pair<std::string_view, std::string_view>> split_tagged(std::string_view name) {
  const auto prefix = prefix_of(name);
  if (!prefix) return std::nullopt;
  const std::size_t tail = 1 + TAG_DIGITS + 1 + kSuffix;  // "-<tag>-<suffix>"
  if (name.size() < prefix->size() + 2 + tail) return std::nullopt;  // an id of one character at least
  const std::size_t tag_at = name.size() - kSuffix - 1 - TAG_DIGITS;
  if (name[tag_at - 1] != '-' || !ends_in_suffix(name)) return std::nullopt;
  const std::string_view tag = name.substr(tag_at, TAG_DIGITS);
  for (char c : tag)
    if (hex_value(c) < 0) return std::nullopt;
  return std::pair{name.substr(0, tag_at - 1), tag};
}

// One component of `p` is a tagged name that the key confirms. The key is
// read only for a name of that shape, so a user's folders cost no reading.
bool has_confirmed_component(const fs::path& p) {
  std::optional<Key> key;
  bool key_read = false;
  for (const auto& part : p) {
    const std::string name = part.string();
    const auto split = split_tagged(name);
    if (!split) continue;
    if (!key_read) {
      key_read = true;
      if (const auto path = key_path()) key = read_key(*path);
    }
    if (!key) return false;
    const std::string want = tag_of(*key, split->first);
    if (want.size() == TAG_DIGITS && CRYPTO_memcmp(want.data(), split->second.data(), TAG_DIGITS) == 0) return true;
  }
  return false;
}

}  // namespace

std::string folder_name(std::string_view prefix, std::string_view id) {
  std::string stem = std::string(prefix) + "-" + std::string(id);
  const auto key = ensure_key();
  if (!key) return stem;
  const std::string tag = tag_of(*key, stem);
  if (tag.empty()) return stem;
  return stem + "-" + tag;
}

bool is_engine_scratch(std::string_view dir) {
  if (dir.empty() || dir.front() != '/' || dir.find('\0') != std::string_view::npos) return false;
  const fs::path p = trimmed(fs::path(dir));
  if (has_confirmed_component(p)) return true;
  // The older rule, for a folder made when no key could be had: only a name
  // of that shape, and only while there is still no key (with one, every
  // folder made is tagged, and a user's folder named alike is the user's).
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return false;
  const fs::path base = trimmed(tmp);
  bool shaped = untagged_shape(first_below(p, base));
  if (!shaped) {
    // The agents record the folder they run in resolved (a /tmp that is a link).
    const fs::path real = fs::canonical(base, ec);
    shaped = !ec && real != base && untagged_shape(first_below(p, real));
  }
  if (!shaped) return false;
  const auto path = key_path();
  return !path || !read_key(*path);
}

}  // namespace core_model::scratch
