// Opening files another program owns: only regular files are read, and
// nothing ever waits for a writer.
#include "core_model/file_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
namespace fr = core_model::file_read;

struct Dir {
  fs::path path = fs::temp_directory_path() / ("qm-file-read-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(std::random_device{}()));
  Dir() { fs::create_directories(path); }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(ReadRegularFile, ReadsTheWholeFileUpToItsLimit) {
  Dir d;
  write(d.path / "a", "hello");
  write(d.path / "empty", "");
  EXPECT_EQ(fr::read_regular_file(d.path / "a", 5).value_or("?"), "hello");
  EXPECT_EQ(fr::read_regular_file(d.path / "empty", 0).value_or("?"), "");
  auto big = fr::read_regular_file(d.path / "a", 4);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), std::errc::file_too_large);
  auto missing = fr::read_regular_file(d.path / "none", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // A link to a regular file is followed.
  fs::create_symlink(d.path / "a", d.path / "link");
  EXPECT_EQ(fr::read_regular_file(d.path / "link", 64).value_or("?"), "hello");
}

// A FIFO without writer would block a plain open for ever; a folder, a
// socket or a device is refused the same way.
TEST(ReadRegularFile, RefusesEveryOtherKindWithoutBlocking) {
  Dir d;
  ASSERT_EQ(::mkfifo((d.path / "fifo").c_str(), 0600), 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (d.path / "sock").native();
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink(d.path / "fifo", d.path / "to-fifo");

  for (const char* name : {"fifo", "to-fifo", "/dev/null", "/dev/zero"}) {
    const fs::path p = name[0] == '/' ? fs::path(name) : d.path / name;
    auto r = fr::read_regular_file(p, 1 << 20);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error(), fr::not_regular_error()) << p;
    EXPECT_EQ(r.error().message(), "not a regular file");
    EXPECT_FALSE(fr::open_regular_file(p).has_value()) << p;
  }
  // A socket cannot be opened at all.
  EXPECT_FALSE(fr::open_regular_file(d.path / "sock").has_value());
  ::close(s);
  auto dir = fr::open_regular_file(d.path);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), std::errc::is_a_directory);
}

// The descriptor handed out blocks as usual and is closed exactly once.
TEST(OpenRegularFile, HandsOutABlockingDescriptor) {
  Dir d;
  write(d.path / "a", "xyz");
  auto fd = fr::open_regular_file(d.path / "a");
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  char buf[4] = {};
  EXPECT_EQ(::pread(fd->get(), buf, sizeof buf, 1), 2);
  fr::UniqueFd moved = std::move(*fd);
  EXPECT_FALSE(*fd);
  const int raw = moved.get();
  { fr::UniqueFd gone = std::move(moved); }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
