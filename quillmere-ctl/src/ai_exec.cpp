// quillmere-ctl's side of the AI commands: `mine` and `discover-roles` need
// the provider layer's HTTP client, which this program keeps out of its
// start (it runs once per agent event), so it replaces itself with
// quillmere-ctl-ai from its own folder, with the same arguments and streams.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mine_cmds.hpp"

namespace quillmere_ctl {

namespace fs = std::filesystem;

CtlResult<std::string> run_ai_command(const Command&, const fs::path&, bool, Io&) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path program = (ec ? fs::path() : self.parent_path()) / "quillmere-ctl-ai";
  // The arguments as this process got them, NUL-terminated each.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  for (std::size_t start = 0; start < cmdline.size();) {
    const std::size_t end = cmdline.find('\0', start);
    args.push_back(cmdline.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (args.empty()) args.emplace_back();
  args.front() = program.string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return std::unexpected(CtlError::message(fmt::format("无法启动 {}：{}", program.string(), std::strerror(errno))));
}

}  // namespace quillmere_ctl
