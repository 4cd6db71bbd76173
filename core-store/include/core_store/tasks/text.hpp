// Making texts short and readable before they are shown or put into a prompt:
// white-space collapsing with a character limit, the display cleaning of raw
// agent messages, and the removal of attachment placeholders.
//
// Characters are Unicode scalar values (an invalid UTF-8 byte counts as one
// and is copied through); white space is the Unicode White_Space property.
// Pure functions: none fails, any thread may call them at the same time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core_store::tasks::text {

// `text` with white-space runs collapsed to single spaces and no white space at
// either end, cut to `max` characters: when longer, the first max - 1
// characters followed by "…" (max 1 gives "…" alone, max 0 the empty text).
std::string clamp_chars(std::string_view text, std::size_t max);

// One clean display line of a raw message or tool summary: Markdown links
// reduced to their label, home-folder paths to their last component, secrets
// redacted, agent wrapper blocks, short tags, attachment placeholders, a
// leading URL and Markdown markers removed, then clamped to `max`. The same
// input always gives the same output; may be empty.
std::string clean_display_text(std::string_view text, std::size_t max);

// `text` with each "[Image…", "[Attachment:…" and "[Request interrupted…"
// placeholder (ASCII case ignored) up to its ']' replaced by one space; a
// placeholder that is never closed cuts the text at its '['.
std::string strip_attachment_placeholders(std::string_view text);

}  // namespace core_store::tasks::text
