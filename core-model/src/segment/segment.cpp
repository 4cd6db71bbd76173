// Cutting follows jieba 0.42.1 step by step, so that the pieces are the same
// as jieba's for the same text:
//   1. The text splits into blocks of "word" characters (CJK U+4E00–U+9FD5,
//      ASCII letters and digits, + # & . _ % -) and everything else. Outside
//      the blocks every character is a piece of its own, except that CR LF
//      stays one piece.
//   2. In a block, the best route through the dictionary's word graph is the
//      one with the highest sum of log frequencies (ties: the longer word).
//   3. Runs of single characters on that route that are not one dictionary
//      word go to the HMM (with HMM on): CJK runs through Viterbi over B/M/E/S,
//      the rest split into ASCII words with an optional ".digits" and "%".
//   4. Search mode adds, before each word longer than two characters, its
//      two-character and then its three-character dictionary words.
// Scores are added in jieba's order so that every tie falls the same way.
#include "core_model/segment.hpp"

#include <cstdint>

#include "segment/dictionary.hpp"
#include "segment/utf8.hpp"

namespace core_model::segment {
namespace {

using detail::Dictionary;

enum class Mode { kPlain, kHmm, kSearch };

// One block of word characters: code points and their byte offsets in the
// text (one offset more than code points, for the block's end).
struct Block {
  std::vector<std::uint32_t> cp;
  std::vector<std::size_t> at;
};

// Buffers reused from block to block of one call.
struct Scratch {
  Block block;
  std::vector<double> score;
  std::vector<std::uint32_t> last;
  std::vector<std::uint8_t> back;
  std::vector<std::uint8_t> path;
};

class Cutter {
 public:
  Cutter(std::string_view text, Mode mode, std::vector<std::string_view>& out)
      : dict_(Dictionary::get()), text_(text), mode_(mode), out_(out) {}

  void run() {
    const std::size_t n = text_.size();
    std::size_t p = 0;
    while (p < n) {
      detail::Char c = detail::decode(text_, p);
      if (detail::is_block_char(c.cp)) {
        Block& b = s_.block;
        b.cp.clear();
        b.at.clear();
        while (p < n) {
          detail::Char d = detail::decode(text_, p);
          if (!detail::is_block_char(d.cp)) break;
          b.cp.push_back(d.cp);
          b.at.push_back(p);
          p += d.len;
        }
        b.at.push_back(p);
        cut_block();
      } else if (c.cp == '\r' && p + 1 < n && text_[p + 1] == '\n') {
        out_.push_back(text_.substr(p, 2));
        p += 2;
      } else {
        out_.push_back(text_.substr(p, c.len));
        p += c.len;
      }
    }
  }

 private:
  const std::vector<std::uint32_t>& cps() const { return s_.block.cp; }

  // The dictionary node of block characters [a, a+len), 0 when the text is
  // not an entry (word or prefix of one).
  Dictionary::Node lookup(std::size_t a, std::size_t len) const {
    const auto& cp = cps();
    Dictionary::Node node = dict_.first(cp[a]);
    for (std::size_t k = 1; node != 0 && k < len; ++k) node = dict_.next(node, cp[a + k]);
    return node;
  }

  bool is_word(std::size_t a, std::size_t len) const {
    Dictionary::Node node = lookup(a, len);
    return node != 0 && dict_.is_word(node);
  }

  void push(std::size_t a, std::size_t b) {
    const auto& at = s_.block.at;
    out_.push_back(text_.substr(at[a], at[b] - at[a]));
  }

  // Yields the word [a, b) of the block, in search mode after its inner
  // two- and three-character dictionary words.
  void word(std::size_t a, std::size_t b) {
    if (mode_ == Mode::kSearch) {
      std::size_t len = b - a;
      if (len > 2)
        for (std::size_t i = a; i + 2 <= b; ++i)
          if (is_word(i, 2)) push(i, i + 2);
      if (len > 3)
        for (std::size_t i = a; i + 3 <= b; ++i)
          if (is_word(i, 3)) push(i, i + 3);
    }
    push(a, b);
  }

  // Best route from right to left: for each start, the end of the word that
  // maximises (weight of the word + score of the rest, end).
  void route() {
    const auto& cp = cps();
    const std::size_t n = cp.size();
    s_.score.assign(n + 1, 0.0);
    s_.last.assign(n + 1, 0);
    for (std::size_t k = n; k-- > 0;) {
      bool found = false;
      double best = 0.0;
      std::uint32_t best_end = 0;
      Dictionary::Node node = dict_.first(cp[k]);
      for (std::size_t i = k; node != 0;) {
        if (dict_.is_word(node)) {
          double v = dict_.weight(node) + s_.score[i + 1];
          // Later ends win ties, so >= while walking ends upwards.
          if (!found || v >= best) {
            best = v;
            best_end = static_cast<std::uint32_t>(i);
            found = true;
          }
        }
        if (++i == n) break;
        node = dict_.next(node, cp[i]);
      }
      if (!found) {
        best = dict_.weight(0) + s_.score[k + 1];
        best_end = static_cast<std::uint32_t>(k);
      }
      s_.score[k] = best;
      s_.last[k] = best_end;
    }
  }

  void cut_block() {
    route();
    const std::size_t n = cps().size();
    std::size_t buf = 0, buf_len = 0;
    if (mode_ == Mode::kPlain) {
      // Without the HMM only single ASCII letters and digits are glued.
      for (std::size_t x = 0; x < n;) {
        std::size_t y = s_.last[x] + 1;
        if (y - x == 1 && detail::is_ascii_alnum(cps()[x])) {
          if (buf_len++ == 0) buf = x;
        } else {
          if (buf_len) push(buf, buf + buf_len);
          buf_len = 0;
          push(x, y);
        }
        x = y;
      }
      if (buf_len) push(buf, buf + buf_len);
      return;
    }
    for (std::size_t x = 0; x < n;) {
      std::size_t y = s_.last[x] + 1;
      if (y - x == 1) {
        if (buf_len++ == 0) buf = x;
      } else {
        flush(buf, buf_len);
        buf_len = 0;
        word(x, y);
      }
      x = y;
    }
    flush(buf, buf_len);
  }

  // A run of single characters: alone it is a word; a run that is a word of
  // the dictionary stays single characters; any other run goes to the HMM.
  void flush(std::size_t a, std::size_t len) {
    if (len == 0) return;
    if (len == 1) {
      word(a, a + 1);
    } else if (!is_word(a, len)) {
      unknown(a, a + len);
    } else {
      for (std::size_t i = a; i < a + len; ++i) word(i, i + 1);
    }
  }

  // Unknown-word recognition over [a, b): CJK runs through Viterbi; other
  // runs split into ASCII alphanumerics with an optional ".digits" and "%",
  // and the text between them as one piece each.
  void unknown(std::size_t a, std::size_t b) {
    const auto& cp = cps();
    std::size_t i = a;
    while (i < b) {
      std::size_t j = i;
      if (detail::is_hmm_han(cp[i])) {
        while (j < b && detail::is_hmm_han(cp[j])) ++j;
        viterbi(i, j);
        i = j;
        continue;
      }
      while (j < b && !detail::is_hmm_han(cp[j])) ++j;
      while (i < j) {
        std::size_t m = i;
        while (m < j && !detail::is_ascii_alnum(cp[m])) ++m;
        if (m > i) word(i, m);
        if (m == j) break;
        std::size_t e = m;
        while (e < j && detail::is_ascii_alnum(cp[e])) ++e;
        if (e + 1 < j && cp[e] == '.' && detail::is_ascii_digit(cp[e + 1])) {
          e += 2;
          while (e < j && detail::is_ascii_digit(cp[e])) ++e;
        }
        if (e < j && cp[e] == '%') ++e;
        word(m, e);
        i = e;
      }
      i = j;
    }
  }

  void viterbi(std::size_t a, std::size_t b) {
    using detail::kB, detail::kE, detail::kM, detail::kS;
    // Possible previous states of each state, in finalseg's order; the second
    // is the larger letter, which wins a tie.
    static constexpr std::uint8_t kPrev[4][2] = {{kE, kS}, {kB, kM}, {kB, kM}, {kE, kS}};
    const auto& cp = cps();
    const std::size_t n = b - a;
    s_.back.resize(4 * n);
    double v[4];
    const double* em = dict_.emit(cp[a]);
    for (int y = 0; y < 4; ++y) v[y] = dict_.start(y) + em[y];
    for (std::size_t t = 1; t < n; ++t) {
      em = dict_.emit(cp[a + t]);
      double nv[4];
      for (int y = 0; y < 4; ++y) {
        std::uint8_t p0 = kPrev[y][0], p1 = kPrev[y][1];
        double s0 = v[p0] + dict_.trans(p0, y) + em[y];
        double s1 = v[p1] + dict_.trans(p1, y) + em[y];
        bool second = s1 >= s0;
        nv[y] = second ? s1 : s0;
        s_.back[4 * t + y] = second ? p1 : p0;
      }
      for (int y = 0; y < 4; ++y) v[y] = nv[y];
    }
    s_.path.resize(n);
    std::uint8_t state = v[kS] >= v[kE] ? kS : kE;
    for (std::size_t t = n; t-- > 0;) {
      s_.path[t] = state;
      if (t > 0) state = s_.back[4 * t + state];
    }
    std::size_t begin = 0, next = 0;
    for (std::size_t i = 0; i < n; ++i) {
      switch (s_.path[i]) {
        case kB: begin = i; break;
        case kE: word(a + begin, a + i + 1); next = i + 1; break;
        case kS: word(a + i, a + i + 1); next = i + 1; break;
        default: break;
      }
    }
    if (next < n) word(a + next, b);
  }

  const Dictionary& dict_;
  std::string_view text_;
  Mode mode_;
  std::vector<std::string_view>& out_;
  Scratch s_;
};

std::vector<std::string_view> run(std::string_view text, Mode mode) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  out.reserve(text.size() / 3 + 4);
  Cutter(text, mode, out).run();
  return out;
}

}  // namespace

std::vector<std::string_view> cut(std::string_view text, bool hmm) {
  return run(text, hmm ? Mode::kHmm : Mode::kPlain);
}

std::vector<std::string_view> cut_for_search(std::string_view text) {
  return run(text, Mode::kSearch);
}

void warm() { Dictionary::get(); }

}  // namespace core_model::segment
