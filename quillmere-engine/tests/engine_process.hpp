// A real quillmere-engine process for end-to-end tests: started with a
// temporary HOME and database folder, its standard streams on pipes, and a
// tiny blocking HTTP client that sends raw bytes and reads to end of stream.
//
// The engine's standard error is read all along on a thread of its own (so
// the engine never blocks on a full pipe); when the running test failed
// while the engine lived, the helper prints how the engine ended and the
// tail of what it wrote there.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_model/testing/temp_dir.hpp"

namespace engine_test {

using TempDir = core_model::testing::TempPath;

struct HttpReply {
  bool any = false;  // false when the server closed without answering
  int status = 0;
  std::string head;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class EngineProcess {
 public:
  // Starts the engine with `args` (after the program name) and `env` added to
  // a clean environment holding HOME=`home`, leading a process group of its
  // own; `binary` is the build's engine unless a test runs a copy from
  // elsewhere.
  EngineProcess(const std::filesystem::path& home, std::vector<std::string> args,
                std::map<std::string, std::string> env = {}, const std::filesystem::path& binary = QM_ENGINE_BIN);
  ~EngineProcess();

  // The first line of standard output (without its line feed); none when the
  // process closed standard output first or `timeout` passed.
  std::optional<std::string> first_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to exit; its exit status, or none on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Standard error read so far (its last STDERR_KEPT bytes), waiting until
  // it contains `needle` or the time-out passes.
  std::string stderr_until(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How the engine ended (or that it still ran) and the last
  // `bytes` of its standard error: what a failed test shows.
  std::string end_report(std::size_t bytes = STDERR_SHOWN) const;
  // Writes to the engine's standard input.
  void write_stdin(const std::string& bytes);
  void close_stdin();
  // Sets the running engine's limit of open descriptors (soft and hard), as
  // `ulimit -n` would have; false when the system refuses.
  bool limit_open_files(unsigned long limit);
  // Sends `sig` to the running engine; false when it is gone.
  bool send_signal(int sig);
  // Sends `sig` to the engine's process group (the engine leads one of its
  // own, as a shell's job would); false when it is gone.
  bool send_signal_to_group(int sig);

  uint16_t port = 0;
  pid_t pid() const { return pid_; }

  // Standard error kept for `stderr_until`, and shown after a failure.
  static constexpr std::size_t STDERR_KEPT = 1 << 20;
  static constexpr std::size_t STDERR_SHOWN = 64 << 10;

 private:
  void drain(int fd, std::string& into, std::chrono::milliseconds wait);
  void read_stderr();
  void reaped(int status);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_;
  bool exited_ = false;
  std::optional<int> wait_status_;  // as waitpid gave it
  // Failures of the running test when the engine started.
  int failures_at_start_ = 0;

  mutable std::mutex err_mu_;
  std::condition_variable err_cv_;
  std::string err_buf_;        // guarded by err_mu_, its last STDERR_KEPT bytes
  std::size_t err_total_ = 0;  // guarded by err_mu_: bytes read in all
  bool err_ended_ = false;     // guarded by err_mu_: the pipe reached its end
  std::atomic<bool> err_stop_{false};
  std::thread err_reader_;
};

// A socket connected to 127.0.0.1:`port` (its receive buffer at `rcvbuf`
// bytes when given), or -1.
int connect_to(uint16_t port, int rcvbuf = 0);

// Lets this test process hold `n` descriptors besides its usual ones.
void allow_open_files(rlim_t n);

// Sends `raw` to 127.0.0.1:`port` and reads until the server closes.
// With `close_write`, the sending side is shut down after the bytes.
HttpReply send_raw(uint16_t port, const std::string& raw, bool close_write = false);

// GET/POST helpers with the right Host header and optional extra headers.
HttpReply request(uint16_t port, const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers = {}, const std::string& body = "");

std::string read_file(const std::filesystem::path& p);

}  // namespace engine_test
