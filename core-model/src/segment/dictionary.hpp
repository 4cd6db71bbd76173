// The segmenter's built-in data: a prefix trie of jieba's dictionary with
// precomputed log-frequency weights, and the HMM tables for unknown words.
//
// The blob assembled into the library's read-only data (tools/segdata_gen.py
// describes its layout) is read in place: every pointer below points into
// it, and its pages come in from the mapped binary as lookups touch them.
// The instance is immutable, so any number of threads may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace core_model::segment::detail {

// Score of anything the HMM tables leave out (finalseg's MIN_FLOAT).
inline constexpr double kMinFloat = -3.14e100;

// HMM states in the tables' order.
enum State : std::uint8_t { kB = 0, kM = 1, kE = 2, kS = 3 };

// The blob, from the generated segdata_blob.cpp.
std::span<const unsigned char> segdata();

class Dictionary {
 public:
  // Node of the trie: 0 is the root and also means "no such node" as a
  // result, since the root is never anyone's child.
  using Node = std::uint32_t;

  // Child of the root for `cp`, 0 when no dictionary entry starts with it.
  Node first(std::uint32_t cp) const { return cp < 0x10000 ? root_[cp] : 0; }

  // Child of `node` for `cp`, 0 when the prefix extended by `cp` is in no
  // entry. Siblings are sorted by code point.
  Node next(Node node, std::uint32_t cp) const {
    std::uint32_t lo = children_[node], hi = children_[node + 1];
    while (lo < hi) {
      std::uint32_t mid = lo + (hi - lo) / 2;
      if (label_[mid] < cp) lo = mid + 1; else hi = mid;
    }
    return lo < children_[node + 1] && label_[lo] == cp ? lo : 0;
  }

  // True when the node's prefix is a word with a frequency above 0.
  bool is_word(Node node) const { return weight_ix_[node] != 0; }

  // log(freq) - log(total) of a word node; for any other node, the weight of
  // an unknown single character, log(1) - log(total).
  double weight(Node node) const { return weights_[weight_ix_[node]]; }

  // HMM tables: start score of a state, transition score between two states,
  // and the four emission scores of a character of the HMM's range.
  double start(int s) const { return start_[s]; }
  double trans(int from, int to) const { return trans_[from * 4 + to]; }
  const double* emit(std::uint32_t cp) const {
    std::uint32_t i = cp - han_first_;
    return emit_ + 4 * static_cast<std::size_t>(i < han_count_ ? emit_ix_[i] : 0);
  }

  // The process-wide instance over the built-in blob.
  static const Dictionary& get();

  // Checks every index the lookups follow (child ranges, root entries,
  // weight and emission indices); aborts on a broken blob. Start-up checks
  // the header and section sizes only, so that no page is read before a
  // lookup needs it; the tests run this full pass over the built-in blob.
  void check_indices() const;

 private:
  Dictionary();

  std::size_t nodes_ = 0;
  std::size_t weight_count_ = 0;
  std::size_t emit_rows_ = 0;
  const double* weights_ = nullptr;
  const double* start_ = nullptr;
  const double* trans_ = nullptr;
  const double* emit_ = nullptr;
  const std::uint32_t* children_ = nullptr;
  const std::uint32_t* root_ = nullptr;
  const std::uint16_t* label_ = nullptr;
  const std::uint16_t* weight_ix_ = nullptr;
  const std::uint16_t* emit_ix_ = nullptr;
  std::uint32_t han_first_ = 0;
  std::uint32_t han_count_ = 0;
};

}  // namespace core_model::segment::detail
