// One running app per data folder. The first start holds an exclusive lock
// on a file of the data folder for the life of its process and writes its
// process id into it; a later start finds the lock held and signals that
// process instead of running a second engine on the same database. The
// lock goes with the process, however it ends. Main thread, at start-up.
#pragma once

#include <filesystem>
#include <string>

namespace quillmere_desktop::platform {

struct InstanceClaim {
  enum class Kind {
    first,     // the lock is ours until the process ends
    signalled, // another process holds it and got `signal`
    failed,    // no lock could be taken or asked (the text says why)
  } kind;
  std::string why;
};

// Takes the lock file `lock_path` (its folder is made private when missing),
// or sends `signal` to the process that holds it.
InstanceClaim claim_instance(const std::filesystem::path& lock_path, int signal);

}  // namespace quillmere_desktop::platform
