// Output of quillmere-ctl: the error that ends a subcommand with its debug
// rendering, pretty JSON, and character-counted column padding.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core_ingest/error.hpp"
#include "core_store/db/store.hpp"

namespace quillmere_ctl {

// What ends a subcommand with exit status 1: the line after "Error: ".
struct CtlError {
  std::string debug;

  // A message text of the tool itself, rendered as a quoted string.
  static CtlError message(std::string_view text);
  CtlError(const core_store::StoreError& e);
  CtlError(const core_ingest::IngestError& e);
  explicit CtlError(std::string rendered) : debug(std::move(rendered)) {}
};

template <class T>
using CtlResult = std::expected<T, CtlError>;

// Two-space indented JSON, non-ASCII as is, non-finite floats as null.
std::string to_pretty_json(const nlohmann::ordered_json& value);

// `text` padded with spaces to `width` characters (scalar values), on the
// right (left-aligned) or on the left; a longer text is kept whole.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace quillmere_ctl
