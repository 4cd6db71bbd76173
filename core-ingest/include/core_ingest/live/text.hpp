// Small text rules shared by the live monitor and the parsers: file names of
// an apply-patch text and the texts of one kind of content part. Pure; any
// thread.
#pragma once

#include <string_view>
#include <vector>

#include "core_model/types.hpp"

namespace core_ingest::live {

// File names after "*** Update File: ", "*** Add File: " or "*** Delete File: "
// at the start of a line, trimmed, empty names dropped; in text order.
std::vector<std::string_view> apply_patch_file_names(std::string_view patch);

// The "text" strings of the parts whose "type" is `wanted`, in order; parts of
// other shapes are passed over.
std::vector<std::string_view> content_texts_of_type(const std::vector<core_model::types::Json>& parts,
                                                    std::string_view wanted);

}  // namespace core_ingest::live
