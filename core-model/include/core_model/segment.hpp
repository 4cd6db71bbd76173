// Chinese word segmentation: a prefix dictionary with word frequencies, the
// best route through the sentence graph, an HMM for runs of characters the
// dictionary does not know, and search mode, which also yields the dictionary
// words inside long words. Its output equals jieba 0.42's for the same text.
//
// The dictionary is built into the library (zstd-compressed) and loaded once
// per process on first use; afterwards the segmenter is shared read-only, so
// any number of threads may cut at the same time.
#pragma once

#include <string_view>
#include <vector>

namespace core_model::segment {

// Accurate-mode cut; pieces are views into `text`, in text order.
std::vector<std::string_view> cut(std::string_view text, bool hmm = true);

// Search-mode cut with the HMM on: like jieba.cut_for_search(text, HMM=True).
std::vector<std::string_view> cut_for_search(std::string_view text);

// Loads the dictionary now (the engine warms it at start-up).
void warm();

}  // namespace core_model::segment
