/*
 * Turns token sets and stored counters into the weights, verdicts and factors that recall ranks
 * by. effective_document_count sets the corpus size, build_idf_map derives a weight per query term
 * from it, and evaluate_gate and check_not_when read those weights through idf_of. The caller
 * multiplies the gate's base score by the not-when, status, reuse or outcome factors. The
 * functions keep no state between calls, so the order matters only through the values passed on.
 * Search phrases, project scope and a token estimate are handled here too.
 */
#include "core_store/recall/scoring.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core_model/tokenize.hpp"
#include "core_model/unicode.hpp"

namespace core_store::recall {

namespace ct = core_model::types;

namespace {

constexpr std::size_t kMaxMatchTerms = 24;
// Weight of a term the map doesn't hold; build_idf_map enters each query term, so this serves
// terms from elsewhere.
constexpr double kMissingIdf = 1.5;
constexpr double kNotWhenRareIdf = 1.15;
constexpr double kNotWhenShare = 0.45;
constexpr double kVetoMultiplier = 0.15;
// Applied when boundary words match without amounting to a veto: the score falls but the gate
// stands.
constexpr double kHitMultiplier = 0.65;

// Indexed by the enum's value in both directions, so the order must follow RecallMode.
constexpr std::array<std::string_view, 3> kModeNames = {"manual_copy", "shadow", "on"};

// Members of `a` that are also in `b`, in `a`'s order; walks the smaller set.
std::vector<std::string> intersect(const TermSet& a, const TermSet& b) {
  std::vector<std::string> out;
  const TermSet& small = a.size() <= b.size() ? a : b;
  const TermSet& large = a.size() <= b.size() ? b : a;
  for (const auto& t : small) {
    if (large.contains(t)) out.push_back(t);
  }
  return out;  // both sets are ordered, so this is byte order either way
}

uint64_t count_common(const TermSet& a, const TermSet& b) {
  const TermSet& small = a.size() <= b.size() ? a : b;
  const TermSet& large = a.size() <= b.size() ? b : a;
  uint64_t n = 0;
  for (const auto& t : small) n += large.contains(t) ? 1 : 0;
  return n;
}

TermSet minus(const TermSet& a, const TermSet& b) {
  TermSet out;
  for (const auto& t : a) {
    if (!b.contains(t)) out.insert(t);
  }
  return out;
}

// Path components of a folder text: empty and "." pieces dropped, with a
// leading "/" kept as its own component so that absolute and relative
// paths never match each other.
std::vector<std::string_view> components(std::string_view path) {
  // The pieces are views into `path` and die with its text. "/a//b/./c" gives "/", "a", "b", "c".
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  // The bound includes path.size() so that the last piece is handled; `i` then becomes size + 1
  // and the loop ends.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    i = j + 1;
  }
  return out;
}

// Compares whole components, so "/a/bc" is not under "/a/b" while "/a/b/c" is.
bool path_starts_with(std::string_view path, std::string_view prefix) {
  const auto p = components(path);
  const auto q = components(prefix);
  // Must come first: the three-iterator std::equal would read past the end of a shorter `p`.
  if (q.size() > p.size()) return false;
  return std::equal(q.begin(), q.end(), p.begin());
}

// Han characters, CJK punctuation and full-width forms, so a full-width comma counts like a
// character.
bool is_cjk_counted(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x3000 && cp <= 0x303F) ||
         (cp >= 0xFF00 && cp <= 0xFFEF);
}

// The underscore and hyphen belong to a word: "no-rework" is one word, not two.
bool is_word_char(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_' || cp == '-';
}

}  // namespace

std::string_view to_string(RecallMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

// The match is exact, including case; any other text gives none.
std::optional<RecallMode> recall_mode_from(std::string_view text) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    if (kModeNames[i] == text) return static_cast<RecallMode>(i);
  }
  return std::nullopt;
}

std::vector<std::string> match_phrases(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  const std::size_t n = std::min(terms.size(), kMaxMatchTerms);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string p = "\"";
    for (char c : terms[i]) {
      // A quote inside an FTS5 string is written twice, so the term a"b becomes "a""b". Undoubled
      // it would end the phrase early. Inside the quotes, words such as OR are plain text.
      if (c == '"') p += '"';
      p += c;
    }
    p += '"';
    out.push_back(std::move(p));
  }
  return out;
}

std::string match_of_phrases(const std::vector<std::string>& phrases) {
  std::string out;
  for (const auto& p : phrases) {
    if (!out.empty()) out += " OR ";
    out += p;
  }
  return out;
}

std::string build_match_query(const std::vector<std::string>& terms) { return match_of_phrases(match_phrases(terms)); }

IdfMap build_idf_map(const TermSet& query_terms, const std::unordered_map<std::string, uint64_t>& doc_freq, double n) {
  IdfMap out;
  out.reserve(query_terms.size());
  for (const auto& t : query_terms) {
    auto it = doc_freq.find(t);
    const double df = it == doc_freq.end() ? 0.0 : static_cast<double>(it->second);
    // With n = 10, a term in 2 documents weighs ln(1 + 8.5/2.5), about 1.48. One in all 10 would
    // weigh 0.05 and is raised to the floor of 0.5, so common words still count a little. A term
    // in none weighs most, about 3.09, and pulls coverage down.
    out[t] = std::max(0.5, std::log(1.0 + (n - df + 0.5) / (df + 0.5)));
  }
  return out;
}

double idf_of(const IdfMap& idf, const std::string& term) {
  auto it = idf.find(term);
  return it == idf.end() ? kMissingIdf : it->second;
}

double effective_document_count(uint64_t candidates, uint64_t corpus) {
  // Few candidates would make every term look common; a floor of two keeps
  // the weights of a one-candidate answer usable.
  const uint64_t c = candidates < 3 ? 2 : candidates;
  // The corpus counts up to eight times the candidates, and the product saturates instead of
  // wrapping. For 10 candidates, a corpus of 500 gives 80, one of 30 gives 30, and one of 4 gives
  // 10, as the result never falls below the candidates.
  const uint64_t cap = c > UINT64_MAX / 8 ? UINT64_MAX : 8 * c;
  return static_cast<double>(std::max(c, std::min(std::max<uint64_t>(corpus, 1), cap)));
}

GateResult evaluate_gate(const TermSet& query_terms, const TermSet& query_phrases, const TermSet& doc_terms,
                         const TermSet& doc_phrases, const IdfMap& idf, const GateThresholds& th) {
  GateResult r;
  RecallGate& g = r.gate;
  g.matched_terms = intersect(query_terms, doc_terms);
  double query_weight = 0.0;
  for (const auto& t : query_terms) query_weight += idf_of(idf, t);
  double matched_weight = 0.0;
  double max_idf = 0.0;
  for (const auto& t : g.matched_terms) {
    const double w = idf_of(idf, t);
    matched_weight += w;
    max_idf = std::max(max_idf, w);
  }
  g.phrase_matches = count_common(query_phrases, doc_phrases);
  const uint64_t matched = g.matched_terms.size();
  // A threshold above the query's own size is lowered to it: a one-word query under a minimum of 2
  // needs 1 match. The same holds for phrases, where a query without pairs needs none.
  const uint64_t required_terms = std::min<uint64_t>(th.min_matched_terms, std::max<uint64_t>(query_terms.size(), 1));
  const uint64_t required_phrases = std::min<uint64_t>(th.min_phrase_matches, query_phrases.size());
  // The small floor prevents a division by zero when the query has no terms.
  const double coverage = matched_weight / std::max(query_weight, 0.000001);

  if (matched < required_terms) g.fail_reasons.push_back(fmt::format("命中词数 {} < {}", matched, required_terms));
  if (coverage < th.min_idf_coverage)
    g.fail_reasons.push_back(fmt::format("权重覆盖 {:.0f}% < {:.0f}%", coverage * 100.0, th.min_idf_coverage * 100.0));
  if (!(max_idf >= th.min_rare_idf)) g.fail_reasons.emplace_back("缺少区分度高的具体词");
  if (g.phrase_matches < required_phrases)
    g.fail_reasons.push_back(fmt::format("短语匹配 {} < {}", g.phrase_matches, required_phrases));

  g.passed = g.fail_reasons.empty();
  // Rounded for display only; the tests above used the exact values, so a failed gate can show a
  // coverage equal to its threshold.
  g.idf_coverage = round_half_away(coverage, 3);
  g.max_term_idf = round_half_away(max_idf, 2);
  g.has_rare_term = max_idf >= th.min_rare_idf;
  // For example, coverage 0.6, matched weight 3.0 and one phrase give 1.2 + 3.0 + 0.75 = 4.95.
  r.base_score = 2.0 * coverage + matched_weight + 0.75 * static_cast<double>(g.phrase_matches);
  return r;
}

NotWhenCheck check_not_when(const TermSet& query_terms, const TermSet& query_phrases, const TermSet& card_terms,
                            const TermSet& card_phrases, std::string_view dont_use_when, const IdfMap& idf) {
  NotWhenCheck out;
  const std::string_view text = core_model::unicode::trim(dont_use_when);
  if (text.empty()) return out;
  const auto tok = core_model::tokenize::tokenize_query(text);
  if (tok.token_set.empty()) return out;
  // Only boundary words the card's text lacks count. If the card is about docker and its boundary
  // says "docker windows", a query for docker alone doesn't trigger it, but windows can.
  const TermSet own_terms = minus(tok.token_set, card_terms);
  const TermSet own_phrases = minus(tok.bigram_set, card_phrases);
  out.matched = intersect(query_terms, own_terms);
  const uint64_t phrase_hits = count_common(query_phrases, own_phrases);
  if (out.matched.empty() && phrase_hits == 0) return out;
  // The floor of 1 matters when only a pair matched and the card has all the boundary's words,
  // which leaves own_terms empty.
  const double share = 1.0 / static_cast<double>(std::max<std::size_t>(own_terms.size(), 1));
  // One phrase or two words veto outright. A single word must be rare and make up enough of the
  // boundary: with two own words the share is 0.5 and suffices, with three it is 0.33 and does
  // not.
  out.vetoed =
      phrase_hits >= 1 || out.matched.size() >= 2 ||
      (out.matched.size() == 1 && idf_of(idf, out.matched.front()) >= kNotWhenRareIdf && share >= kNotWhenShare);
  out.multiplier = out.vetoed ? kVetoMultiplier : kHitMultiplier;
  return out;
}

std::string not_when_veto_reason(const std::vector<std::string>& matched) {
  std::string what;
  for (const auto& t : matched) {
    if (!what.empty()) what += " / ";
    what += t;
  }
  // A veto by phrase alone brings no matched words, so the reason names the phrase hit instead.
  if (what.empty()) what = "短语命中";
  return "命中不适用边界（Not-When 否决：" + what + "）";
}

// A scope without the project prefix holds everywhere. "project:/w/app" admits the folder
// /w/app/src but not /w/app2, and is refused when no folder is given.
bool is_playbook_output_eligible(const ct::PlaybookCard& card, std::optional<std::string_view> project_dir) {
  if (card.status != ct::CardStatus::confirmed && card.status != ct::CardStatus::proven) return false;
  constexpr std::string_view kProject = "project:";
  if (!card.scope_key.starts_with(kProject)) return true;
  const std::string_view scope = core_model::unicode::trim(std::string_view(card.scope_key).substr(kProject.size()));
  if (scope.empty() || !project_dir) return false;
  return path_starts_with(core_model::unicode::trim(*project_dir), scope);
}

double status_factor(ct::CardStatus status) {
  switch (status) {
    case ct::CardStatus::confirmed:
      return 1.18;
    case ct::CardStatus::proven:
      return 1.35;
    default:
      return 1.0;
  }
}

// Rises from 1.0 towards 1.3 with the lower bound of the Wilson score interval (z = 1.96), so a
// good rate counts for more when many uses back it: 1 good use of 1 gives about 1.06, 10 of 10
// about 1.22.
double reuse_factor(const ct::PlaybookCard& card) {
  // Counters are stored numbers; add them without wrapping.
  auto add = [](int64_t a, int64_t b) {
    int64_t s = 0;
    // A sum overflows only when both numbers have the same sign, so the sign of `b` tells which
    // limit to return.
    return __builtin_add_overflow(a, b, &s) ? (b > 0 ? INT64_MAX : INT64_MIN) : s;
  };
  const int64_t uses = add(card.reuse_count, card.peer_reuse_count);
  if (uses < 1) return 1.0;
  // Keeps the rate within 0 to 1, without which the square root could get a negative argument. The
  // early return above ensures the clamp's upper bound is at least 1.
  const int64_t good = std::clamp<int64_t>(add(card.no_rework_count, card.peer_no_rework_count), 0, uses);
  const double n = static_cast<double>(uses);
  const double p = static_cast<double>(good) / n;
  constexpr double z = 1.96, z2 = 3.8416;
  const double lb = (p + z2 / (2 * n) - z * std::sqrt((p * (1 - p) + z2 / (4 * n)) / n)) / (1 + z2 / n);
  return 1.0 + 0.3 * std::clamp(lb, 0.0, 1.0);
}

double outcome_factor(ct::SessionOutcome outcome) {
  switch (outcome) {
    case ct::SessionOutcome::smooth:
      return 1.15;
    case ct::SessionOutcome::recovered:
      return 1.25;
    case ct::SessionOutcome::unresolved:
      return 0.95;
    case ct::SessionOutcome::unknown:
      return 0.9;
  }
  // Reached only by a value outside the enumerators; it is treated as unknown.
  return 0.9;
}

double round_half_away(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  // Adds the largest double below 0.5, with the sign of `v`, and cuts off. With 0 decimals 2.5
  // gives 3 and -2.5 gives -3, while an input just under 0.5 stays 0; adding 0.5 itself would lift
  // that to 1.
  return std::trunc(v * scale + std::copysign(0.49999999999999994, v)) / scale;
}

uint64_t estimate_tokens(std::string_view text) {
  uint64_t cjk = 0, words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = core_model::unicode::decode(text, i);
    i += d.len;
    if (d.valid && is_cjk_counted(d.cp)) {
      ++cjk;
      in_word = false;
    } else if (d.valid && is_word_char(d.cp)) {
      if (!in_word) ++words;
      in_word = true;
    } else {
      // Other characters and invalid bytes end a word and add nothing themselves.
      in_word = false;
    }
  }
  // Three words give (39 + 9) / 10 = 4, and two Han characters with one word give 2 + 2 = 4.
  return cjk + (words * 13 + 9) / 10;  // ceil(1.3 x words) without float error
}

nlohmann::ordered_json to_json(const RecallGate& g) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["passed"] = g.passed;
  o["matched_terms"] = g.matched_terms;
  o["idf_coverage"] = ct::json_number(g.idf_coverage);
  o["max_term_idf"] = ct::json_number(g.max_term_idf);
  o["has_rare_term"] = g.has_rare_term;
  o["phrase_matches"] = g.phrase_matches;
  o["fail_reasons"] = g.fail_reasons;
  o["not_when_vetoed"] = g.not_when_vetoed;
  o["not_when_matched"] = g.not_when_matched;
  return o;
}

}  // namespace core_store::recall
