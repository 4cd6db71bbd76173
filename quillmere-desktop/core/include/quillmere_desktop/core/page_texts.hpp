// What the app hands to the engine's pages: script texts, the error page,
// the page address, and the check that a script message comes from the
// app's own page. Values reach a script only as JSON literals (or as named
// arguments of a call), never spliced into its text. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere_desktop/core/live_records.hpp"

namespace quillmere_desktop::core {

// `value` as a JavaScript literal: compact JSON with control characters,
// U+2028 and U+2029 escaped, so it is safe anywhere an expression goes.
// Invalid UTF-8 in strings becomes U+FFFD.
std::string js_literal(const Json& value);

// The stored return-from-idle threshold in seconds ("qm_return_idle_secs"):
// 600 when absent, not finite, negative or absurdly large.
double return_idle_seconds(const std::optional<double>& stored);
// The threshold in whole minutes (half away from zero).
int64_t return_idle_minutes(double seconds);

// The document-start script of the main page: the native-window globals
// and the root element's class.
std::string native_startup_script(int64_t idle_minutes);

// The document-start script that defines the read-only, non-enumerable
// `window.zudazArorazazOda` only on the app's own page address.
std::string read_key_script(std::string_view page_url, std::string_view base_url, std::string_view read_key);

// The address the main view loads: the base URL with the access token in
// its fragment, which the page takes and then drops from the address bar.
std::string page_url(std::string_view base_url, std::string_view token);

// True when a view showing `view_uri` shows the app's own page: exactly the
// page's address, or exactly the address it was loaded at (with the token
// fragment, which the page drops itself). Any other fragment is not it.
bool is_own_page(std::string_view view_uri, std::string_view page_address, std::string_view loaded_url);

// The error page for `message` ("<" escaped, nothing else).
std::string error_page_html(std::string_view message);

// The arguments of a page call for `named` (an object of values by name):
// one text argument "args", their JSON, that the call's body parses. WebKit
// takes only numbers, strings, arrays and dictionaries as arguments and
// refuses the call for a boolean or a null. No named values: no arguments.
Json page_args(const Json& named);
// The named values that `page_args` packed (null when `args` is not such).
Json page_values(const Json& args);

// Script that calls a page function `name` (a global of the page) only when
// the page defines it, with the values named in `arg_names` (comma
// separated) unpacked from `page_args`, so values never enter the script
// text.
std::string guarded_call(std::string_view name, std::string_view arg_names);

}  // namespace quillmere_desktop::core

namespace quillmere_desktop::core {

// Where frames of the main view may go: before the engine's address is
// known only the blank page of the error text; after, the engine's own
// pages and that blank page.
bool allow_navigation(std::string_view uri, const std::optional<std::string>& base_url);

}  // namespace quillmere_desktop::core
