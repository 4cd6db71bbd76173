// One running app per data folder. The first start holds an exclusive lock
// on a file of the data folder for the life of its process and listens on a
// FIFO beside it; a later start finds the lock held and writes one byte into
// that FIFO instead of running a second engine on the same database. The
// lock goes with the process, however it ends. (No signal: WebKit's
// JavaScript engine keeps SIGUSR1 for itself.) A holder stops reading the
// FIFO first thing when it quits, and a later start counts as woken only
// once its byte was read and the FIFO stayed open a moment after: one made
// while the holder quits waits for the lock instead of waking an app that
// is going away.
//
// It fails closed: a lock file that is a link, a folder or anything but a
// regular file of this user is not taken, and a wake that cannot be
// delivered is not taken for a free folder. Either way the caller must not
// start an engine. Main thread, at start-up.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace quillmere_desktop::platform {

struct InstanceClaim {
  enum class Kind {
    first,     // the lock is ours until the process ends; `wake_fd` is readable on each later start
    woken,     // another process holds it and was told
    refused,   // the lock could not be taken safely (`why` says why); start nothing
    unwoken,   // another process holds it but could not be told (`why` says why); start nothing
  } kind = Kind::refused;
  // The reason, "<path>: <text>" in Chinese where we name it. With `first`
  // it says why no wake FIFO listens (the lock is still ours).
  std::string why;
  int wake_fd = -1;  // the FIFO's read end, non-blocking (first only)
  int lock_fd = -1;  // the locked file, open for the life of the process (first only)
};

// Told between the tries of a claim that waits, with the time waited so far.
using InstanceWaiting = std::function<void(std::chrono::milliseconds waited)>;

// Takes the lock file `lock_path` (its folder is made private when missing)
// and makes the FIFO `wake_path`, or wakes the process that holds the lock.
// While the lock is held and its FIFO is there but unread (nobody reads it,
// or the wake written into it is not taken: a holder that quits or has yet
// to read), it tries the lock and the wake again for up to `patience`
// before it reports `unwoken`, calling `waiting` between tries; a FIFO that
// is missing gets a moment only (a holder between its lock and its FIFO). A
// free lock whose FIFO still has a reader (an app whose lock file was
// removed) wakes that reader.
InstanceClaim claim_instance(const std::filesystem::path& lock_path, const std::filesystem::path& wake_path,
                             std::chrono::milliseconds patience, const InstanceWaiting& waiting = {});

}  // namespace quillmere_desktop::platform
