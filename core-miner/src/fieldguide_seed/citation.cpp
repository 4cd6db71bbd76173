/*
 * Shortens texts for copies and turns an answer's event references into evidence items.
 * clip_evidence redacts before it cuts through clip_chars, so the cut works on already redacted
 * text. resolve_event_ref hands back a pointer into the caller's list, which must therefore
 * outlive the result.
 */
#include "fieldguide_seed/citation.hpp"

#include <charconv>
#include <cstdint>

#include "core_model/redact.hpp"
#include "core_model/unicode.hpp"

namespace core_miner::fieldguide_seed {

namespace unicode = core_model::unicode;
using core_store::fieldguide::ReviewEvidence;
using core_store::fieldguide::ReviewRole;

std::string clip_chars(std::string_view text, std::size_t max) {
  const std::string_view t = unicode::trim(text);
  if (unicode::char_count(t) <= max) return std::string(t);
  std::size_t at = 0;
  // The ellipsis takes one of the allowed characters: with max 5, a 7-character text keeps 4 and
  // gains "…". The max > 0 test comes first because max - 1 would wrap around at zero.
  for (std::size_t k = 0; max > 0 && k < max - 1 && at < t.size(); ++k) at += unicode::decode(t, at).len;
  std::string out(t.substr(0, at));
  out += "…";
  return out;
}

ReviewEvidence clip_evidence(const ReviewEvidence& item) {
  ReviewEvidence copy = item;
  copy.claims.clear();
  copy.text = clip_chars(core_model::redact::redact_text(item.text).redacted, kEvidenceClipChars);
  return copy;
}

std::expected<std::pair<std::size_t, const ReviewEvidence*>, std::string_view> resolve_event_ref(
    std::optional<std::span<const ReviewEvidence>> evidence, std::string_view ref) {
  if (ref.size() < 2 || ref[0] != 'E') return std::unexpected(msg::kBadRef);
  std::string_view digits = ref.substr(1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(msg::kBadRef);
  for (char c : digits)
    if (c < '0' || c > '9') return std::unexpected(msg::kBadRef);
  uint64_t n = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number beyond 64 bits sets r.ec. E0 is refused here, before n - 1 could wrap to a huge
  // index.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || n == 0) return std::unexpected(msg::kBadRef);
  const uint64_t index = n - 1;
  if (!evidence || index >= evidence->size()) return std::unexpected(msg::kNoEvent);
  const ReviewEvidence& item = (*evidence)[index];
  if (item.role == ReviewRole::context || item.event_id.empty() || item.session_id.empty())
    return std::unexpected(msg::kNoEvent);
  return std::pair{static_cast<std::size_t>(index), &item};
}

}  // namespace core_miner::fieldguide_seed
