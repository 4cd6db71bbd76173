#include "core_miner/provider/runs.hpp"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace core_miner::provider {
namespace {

namespace fs = std::filesystem;

// How long the end waits for the running children to be stopped and reaped:
// well past their grace, for a slow machine.
constexpr std::chrono::seconds kEndWait{10};

struct Registry {
  std::mutex m;
  std::condition_variable cv;
  bool ending = false;
  int children = 0;
  std::set<std::string> folders;
};

// Never destroyed: the signal thread may still use it while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::atomic<bool> g_ending{false};

}  // namespace

bool runs_ending() { return g_ending.load(std::memory_order_acquire); }

void end_all_runs() {
  Registry& r = registry();
  std::unique_lock lock(r.m);
  r.ending = true;
  g_ending.store(true, std::memory_order_release);
  // Each run sees the end as its stop request and stops its child itself.
  r.cv.wait_for(lock, kEndWait, [&] { return r.children == 0; });
  for (const auto& path : r.folders) {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  r.folders.clear();
}

void end_runs_on_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      end_all_runs();
      // Ended by the signal itself, as the shell that sent it expects.
      std::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
      ::_exit(128 + sig);
    }).detach();
  });
}

void await_end_if_ending() {
  if (!runs_ending()) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

namespace runs {

bool child_starting() {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  if (r.ending) return false;
  ++r.children;
  return true;
}

void child_done() {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  --r.children;
  r.cv.notify_all();
}

int make_folder(std::string& path_template) {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  if (r.ending) return ECANCELED;
  if (::mkdtemp(path_template.data()) == nullptr) return errno;
  r.folders.insert(path_template);
  return 0;
}

void remove_folder(const std::string& path) {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  std::error_code ec;
  fs::remove_all(path, ec);
  r.folders.erase(path);
}

}  // namespace runs

}  // namespace core_miner::provider
