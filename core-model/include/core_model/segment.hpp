// Chinese word segmentation: a prefix dictionary with word frequencies, the
// best route through the sentence graph, an HMM for runs of characters the
// dictionary does not know, and search mode, which also yields the dictionary
// words inside long words. Its output equals jieba 0.42's for the same text,
// piece for piece.
//
// Text is UTF-8. Characters outside runs of CJK (U+4E00–U+9FD5), ASCII
// letters, digits and "+#&._%-" are pieces of their own (CR LF stays one
// piece). A byte that does not start a well-formed UTF-8 sequence counts as
// one such character, so any input is cut and nothing is lost.
//
// The dictionary is built into the library's read-only data and read in
// place (pages come in from the binary as they are touched); the segmenter is
// shared read-only, so any number of threads may cut at the same time.
#pragma once

#include <string_view>
#include <vector>

namespace core_model::segment {

// Accurate-mode cut, like jieba.cut(text, HMM=hmm); pieces are views into
// `text`, in text order, and together they are exactly `text`.
std::vector<std::string_view> cut(std::string_view text, bool hmm = true);

// Search-mode cut with the HMM on, like jieba.cut_for_search(text, HMM=True):
// each accurate-mode piece, preceded by the two- and then three-character
// dictionary words inside it when it is longer than two and three characters.
// Pieces are views into `text`.
std::vector<std::string_view> cut_for_search(std::string_view text);

// Loads the dictionary now (the engine warms it at start-up).
void warm();

}  // namespace core_model::segment
