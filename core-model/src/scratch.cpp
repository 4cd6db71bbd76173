#include "core_model/scratch.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

bool named_as_scratch(const fs::path& first) { return prefix_of(first.string()).has_value(); }

std::optional<fs::path> key_path() {
  const auto home = core_model::home::home_folder();
  if (!home) return std::nullopt;
  return core_model::home::data_folder(*home) / KEY_FILE;
}

int hex_value(char c) {
  const auto at = kHex.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The key in `path`: only a regular file of this user that no one else can
// read or write, holding exactly the key's digits (a line end after them
// allowed), opened without following a link or waiting on a pipe.
std::optional<Key> read_key(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  char buf[2 * sizeof(Key) + 2];
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
    do got = ::read(fd, buf, sizeof buf);
    while (got < 0 && errno == EINTR);
  }
  ::close(fd);
  std::size_t n = got < 0 ? 0 : static_cast<std::size_t>(got);
  if (n == sizeof buf - 1 && buf[n - 1] == '\n') --n;
  if (n != 2 * sizeof(Key)) return std::nullopt;
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(buf[2 * i]), lo = hex_value(buf[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return key;
}

// Every missing folder of `dir`, each private to the user.
bool make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::path acc;
  for (const auto& part : dir) {
    acc /= part;
    if (fs::is_directory(acc, ec)) continue;
    if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (!fs::is_directory(acc, ec)) return false;
  }
  return true;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// The key, made when there is none. A new key is written whole to a file of
// its own and linked into place, so that a reader never sees part of one and
// of two programs making it at once the first wins and both use its key.
std::optional<Key> ensure_key() {
  const auto path = key_path();
  if (!path) return std::nullopt;
  if (auto key = read_key(*path)) return key;
  if (!make_private_dirs(path->parent_path())) return std::nullopt;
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
  std::string tmp = path->string() + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return std::nullopt;
  const bool written = write_all(fd, text) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (written && closed && ::link(tmp.c_str(), path->c_str()) != 0 && errno != EEXIST) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  ::unlink(tmp.c_str());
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
  if (name[tag_at - 1] != '-' || name[name.size() - kSuffix - 1] != '-') return std::nullopt;
  const std::string_view tag = name.substr(tag_at, TAG_DIGITS);
  for (char c : tag)
    if (hex_value(c) < 0) return std::nullopt;
  for (char c : name.substr(name.size() - kSuffix)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return std::nullopt;
  }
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
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return false;
  const fs::path base = trimmed(tmp);
  if (named_as_scratch(first_below(p, base))) return true;
  // The agents record the folder they run in resolved (a /tmp that is a link).
  const fs::path real = fs::canonical(base, ec);
  return !ec && real != base && named_as_scratch(first_below(p, real));
}

}  // namespace core_model::scratch
