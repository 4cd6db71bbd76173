/*
 * Shows, schedules, runs and exports the consolidated memory. The schedule is one JSON value in
 * the store's meta data under kAutomaticKey, and the text "null" stands for switched off. schedule
 * writes that value; run_automatic reads it, calls consolidate once its time has come, and writes
 * back the next time. overview loads the workspace afresh on each call, and export_to writes an
 * already loaded overview into a new folder.
 */
#include "core_miner/memories/schedule.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "core_miner/memories/consolidate.hpp"
#include "core_miner/memories/prompts.hpp"
#include "core_miner/miner/steps.hpp"

namespace core_miner::memories {

namespace ct = core_model::types;
using core_store::Store;
using core_store::StoreError;
using core_store::StoreResult;

namespace {

// A descriptor closed on every path.
class Fd {
 public:
  // Takes ownership of the descriptor. The -1 of a failed open may be held too: the destructor
  // then closes nothing, so callers can test get() after construction.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Takes the error number as an argument, so errno is read at the point of failure, before
// formatting or the closing of a descriptor can change it.
StoreError io_error(std::string_view what, int err) {
  return StoreError::io(fmt::format("{}: {}", what, std::strerror(err)));
}

// Writes `text` whole into the new file `name` of the folder `dir`; never
// follows a link at the name.
StoreResult<void> write_new_file(int dir, const std::string& name, std::string_view text) {
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(io_error(name, errno));
  std::size_t done = 0;
  // write may take fewer bytes than it was given, so the loop goes on from `done`. With 10 bytes
  // of text and a first write of 6, the second starts at offset 6 and asks for 4. An interrupted
  // call is repeated with `done` unchanged, and empty text leaves an empty file.
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(name, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A session token ("t" and 20 lower-case hex digits): the only text a file
// name of the export is made of.
bool is_token(std::string_view s) {
  // The length is tested first, so s[0] is never read from an empty string.
  if (s.size() != 21 || s[0] != 't') return false;
  return s.substr(1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

MineResult<Overview> overview(Store& store, std::string_view task_id) {
  auto ws = Workspace::load(store, task_id);
  if (!ws) return std::unexpected(std::move(ws.error()));
  return std::move(*ws).view(task_id);
}

// Switching on first loads the workspace, so an unknown task is refused before anything is saved.
// Switching off skips those checks and stores "null" before the overview is loaded.
MineResult<Overview> schedule(Store& store, std::string_view task_id, provider::ProviderKind provider, bool enabled) {
  std::string value = "null";
  if (enabled) {
    if (provider == provider::ProviderKind::OfflineHeuristic) return std::unexpected(invalid(kScheduleOfflineRefused));
    auto checked = Workspace::load(store, task_id);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // A next time of 0 is already past, so the next call of run_automatic finds the schedule due.
    value = automatic_text(Automatic{std::string(task_id), provider, 0, false});
  }
  auto saved = store.set_meta(kAutomaticKey, value);
  if (!saved) return std::unexpected(MineError(std::move(saved.error())));
  return overview(store, task_id);
}

MineResult<AutomaticOutcome> run_automatic(const miner::MineContext& ctx) {
  auto store = miner::open_store(ctx);
  if (!store) return std::unexpected(std::move(store.error()));
  auto sched = automatic(*store);
  if (!sched) return std::unexpected(std::move(sched.error()));
  // The outer value is the result and the inner one the optional schedule. No schedule, or one not
  // yet due, gives the default outcome and no error.
  if (!*sched || ct::now_ms() < (*sched)->next_ms) return AutomaticOutcome{};
  auto confirmed = store->get_meta(kConfirmedProviderKey);
  if (!confirmed) return std::unexpected(MineError(std::move(confirmed.error())));
  // A run needs the confirmed provider to be the one in the schedule. A missing or unreadable
  // confirmation counts as a mismatch; the schedule is left untouched, so it stays due and is
  // tested again on the next call.
  const auto kind = *confirmed ? provider::parse_provider_kind(**confirmed) : std::nullopt;
  if (!kind || *kind != (*sched)->provider) return AutomaticOutcome{};

  Automatic next = **sched;
  // Taken before `next` is altered, as the text to compare with the stored one after the run.
  const std::string before = automatic_text(next);
  auto result = consolidate(ctx, next.task_id, next.provider);
  AutomaticOutcome outcome{true, std::nullopt};
  // A failed consolidation is reported inside the outcome. The error return of this method is kept
  // for the store, so the next time below is still saved after a failed run.
  if (!result) outcome.error = result.error().message();
  next.failed = !result.has_value();
  // The clock is read again after consolidate, so the wait counts from the end of the run, not
  // from its start.
  next.next_ms = ct::now_ms() + (result ? kAutomaticAfterSuccessMs : kAutomaticAfterFailureMs);
  // A schedule the user changed or switched off during the run stays as it is.
  auto now_stored = store->get_meta(kAutomaticKey);
  if (!now_stored) return std::unexpected(MineError(std::move(now_stored.error())));
  if (*now_stored && **now_stored == before) {
    auto saved = store->set_meta(kAutomaticKey, automatic_text(next));
    if (!saved) return std::unexpected(MineError(std::move(saved.error())));
  }
  return outcome;
}

// All checks on the content come before the first folder is made, so refused content leaves
// nothing on disk. A later failure returns at once and leaves what was written until then.
StoreResult<std::filesystem::path> Overview::export_to(const std::filesystem::path& base) const {
  if (memory_summary.empty()) return std::unexpected(StoreError::invalid(std::string(kNothingToExport)));
  std::set<std::string> valid;
  for (const auto& p : sources) valid.insert(p.thread_id);
  bool names_ok = true;
  // The thread ids become file names below, so each must have the token shape, which has no room
  // for a slash or a dot.
  for (const auto& p : sources) names_ok = names_ok && is_token(p.thread_id);
  if (!names_ok || !check_memory_summary(memory_summary, valid))
    return std::unexpected(StoreError::invalid(std::string(kExportSourcesChanged)));

  // Every entry is made relative to a descriptor of the folder above it, so
  // nothing is written outside the new folder whatever the names hold.
  Fd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base_fd.get() < 0) return std::unexpected(io_error(base.string(), errno));
  const std::string folder = "memories-" + ct::new_id();
  // mkdirat fails when the name exists, so the export never writes into a folder that was there
  // before.
  if (::mkdirat(base_fd.get(), folder.c_str(), 0777) != 0) return std::unexpected(io_error(folder, errno));
  // O_NOFOLLOW makes this fail if the name has become a link since mkdirat.
  Fd folder_fd(::openat(base_fd.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder_fd.get() < 0) return std::unexpected(io_error(folder, errno));
  if (::mkdirat(folder_fd.get(), "rollout_summaries", 0777) != 0)
    return std::unexpected(io_error("rollout_summaries", errno));
  Fd rollouts_fd(::openat(folder_fd.get(), "rollout_summaries", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (rollouts_fd.get() < 0) return std::unexpected(io_error("rollout_summaries", errno));
  for (const auto& p : sources) {
    const std::string text = fmt::format("thread_id: {}\ndate: {}\n\n{}", p.thread_id, p.date, p.summary);
    auto written = write_new_file(rollouts_fd.get(), p.thread_id + ".md", text);
    if (!written) return std::unexpected(std::move(written.error()));
  }
  // Written last, so the summary is not begun until the file of each source is complete.
  auto written = write_new_file(folder_fd.get(), "memory_summary.md", memory_summary);
  if (!written) return std::unexpected(std::move(written.error()));
  return base / folder;
}

}  // namespace core_miner::memories
