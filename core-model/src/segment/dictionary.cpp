/*
 * Maps the built-in segmentation blob onto typed arrays without copying it. The constructor checks
 * the header and then takes the sections one after another in their stored order, which leaves the
 * pointers and counts that the inline lookups work on. A failed check ends the process through
 * broken(). The index tables are not read at construction; check_indices() walks them separately,
 * and get() builds the one shared instance on first use.
 */
#include "segment/dictionary.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace core_model::segment::detail {
namespace {

// The blob is part of the build; a blob that does not read back is a broken
// build, not a runtime condition anyone could handle.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "segmenter: built-in dictionary is unusable: %s\n", what);
  std::abort();
}

// Hands out consecutive sections of the decompressed blob, each starting on
// an 8-byte boundary, and checks that they stay inside it.
class Sections {
 public:
  Sections(const unsigned char* base, std::size_t size) : base_(base), size_(size) {}

  template <class T>
  const T* take(std::size_t count) {
    // The division detects a product that wrapped around. The subtraction cannot underflow,
    // because pos_ is never above size_.
    std::size_t bytes = count * sizeof(T);
    if (bytes / sizeof(T) != count || bytes > size_ - pos_) broken("section out of range");
    const T* p = reinterpret_cast<const T*>(base_ + pos_);
    // Rounds the advance up to a multiple of 8, so 10 bytes move pos_ by 16. The clamp below keeps
    // pos_ within size_, which the next call's range check relies on.
    pos_ += (bytes + 7) & ~std::size_t{7};
    if (pos_ > size_) pos_ = size_;
    return p;
  }

  bool at_end() const { return pos_ == size_; }

 private:
  const unsigned char* base_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

Dictionary::Dictionary() {
  std::span<const unsigned char> blob = segdata();
  // 64 bytes are the eight header words, and the alignment is what allows double and 64-bit
  // pointers straight into the blob.
  if (blob.size() < 64 || blob.size() % 8 != 0 || reinterpret_cast<std::uintptr_t>(blob.data()) % 8 != 0)
    broken("bad blob size or alignment");

  Sections s(blob.data(), blob.size());
  const std::uint64_t* h = s.take<std::uint64_t>(8);
  if (std::memcmp(h, "QMSEG001", 8) != 0) broken("bad magic");
  std::size_t nodes = h[1], weights = h[2], emit_rows = h[3];
  han_first_ = static_cast<std::uint32_t>(h[4]);
  han_count_ = static_cast<std::uint32_t>(h[5]);
  // The 0x10000 limits match the 16-bit weight and emission indices. Neither table may be empty,
  // since lookups fall back to index 0 in both.
  if (nodes == 0 || nodes > UINT32_MAX || weights == 0 || weights > 0x10000 || emit_rows == 0 ||
      emit_rows > 0x10000)
    broken("bad header");
  nodes_ = nodes;
  weight_count_ = weights;
  emit_rows_ = emit_rows;

  weights_ = s.take<double>(weights);
  start_ = s.take<double>(4);
  trans_ = s.take<double>(16);
  emit_ = s.take<double>(4 * emit_rows);
  // One entry more than there are nodes, so that next() can read children_[node + 1] for the last
  // node too.
  children_ = s.take<std::uint32_t>(nodes + 1);
  root_ = s.take<std::uint32_t>(0x10000);
  label_ = s.take<std::uint16_t>(nodes);
  weight_ix_ = s.take<std::uint16_t>(nodes);
  emit_ix_ = s.take<std::uint16_t>(han_count_);
  if (!s.at_end()) broken("trailing bytes");
}

void Dictionary::check_indices() const {
  const std::size_t nodes = nodes_;
  // Starting at 1 keeps the root out of every child range. With the ascending test in the loop,
  // the ranges also stay inside the node arrays.
  if (children_[0] != 1 || children_[nodes] != nodes) broken("bad child ranges");
  for (std::size_t i = 0; i < nodes; ++i) {
    if (children_[i] > children_[i + 1]) broken("bad child ranges");
    if (weight_ix_[i] >= weight_count_) broken("bad weight index");
  }
  for (std::size_t cp = 0; cp < 0x10000; ++cp)
    if (root_[cp] >= nodes) broken("bad root entry");
  for (std::size_t i = 0; i < han_count_; ++i)
    if (emit_ix_[i] >= emit_rows_) broken("bad emission index");
}

const Dictionary& Dictionary::get() {
  // The language runs this initialisation once, even when several threads make the first call
  // together.
  static const Dictionary instance;
  return instance;
}

}  // namespace core_model::segment::detail
