// `hook` and `search`: the command-line faces of the store's recall.
#include <fmt/format.h>

#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/store.hpp"
#include "hooks.hpp"

namespace quillmere_ctl {

namespace fs = std::filesystem;

CtlResult<std::string> run_hook(const cmd::Hook&, const fs::path& db_path, Io& io) {
  const Io::Input raw = io.read_stdin(4u << 20);
  const std::string text = core_model::unicode::is_valid_utf8(raw.text) ? raw.text : std::string();
  const HookInput in = parse_hook_input(text);
  if (core_model::unicode::trim(in.prompt).empty()) return std::string("{}\n");
  auto store = core_store::Store::open(db_path);
  if (!store) return std::unexpected(CtlError(store.error()));
  return std::unexpected(CtlError::message("`hook` 在此版本中尚不可用 (not available in this build)"));
}

CtlResult<std::string> run_search(const cmd::Search&, const fs::path& db_path, bool) {
  auto store = core_store::Store::open(db_path);
  if (!store) return std::unexpected(CtlError(store.error()));
  return std::unexpected(CtlError::message("`search` 在此版本中尚不可用 (not available in this build)"));
}

}  // namespace quillmere_ctl
