/*
 * Sends one prompt to the OpenAI, Anthropic or Gemini HTTP API and returns the text the model
 * wrote, or a ProviderError. The three run_ functions follow the same path: read key and model
 * from the environment, build the URL, pass it through check_base_url, then hand a JSON body to
 * post_json. That call blocks on a libcurl transfer whose two callbacks share one Transfer on the
 * stack, which caps the body size and carries the stop request. The reply is then checked in a
 * fixed order: transport error, status, JSON syntax, and last the text at a provider-specific JSON
 * pointer.
 */
#include "core_miner/provider/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <core_model/unicode.hpp>

namespace core_miner::provider {
namespace unicode = core_model::unicode;

namespace {

// libcurl wants its global setup done once before transfers start. call_once also makes a second
// thread wait until the first has finished the setup.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An unset variable and one that is not UTF-8 both give an empty string, so the caller cannot tell
// them apart.
std::string env_key(const char* name) {
  const char* v = std::getenv(name);
  return (v && unicode::is_valid_utf8(v)) ? std::string(v) : std::string();
}

// A variable that is set but empty counts as set and wins over the fallback. detect_providers
// applies the same rule, so the model it shows is the one sent here.
std::string env_model(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return (v && unicode::is_valid_utf8(v)) ? std::string(v) : std::string(fallback);
}

// Replaces every occurrence of each secret by "***".
std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // Short secrets would blank out ordinary text. The check also keeps out the empty string,
    // which find would match at every position, so the loop below would never end.
    if (s.size() < 4) continue;
    // The search resumes three characters on, just past the inserted "***", so the placeholder is
    // never matched itself. With the secret "abcd", "x abcd y" becomes "x *** y".
    for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3)) text.replace(pos, s.size(), "***");
  }
  return text;
}

// Decides from the text alone, without a DNS lookup. The brackets around an IPv6 host are removed
// first, so "[::1]" compares equal to "::1".
bool loopback_host(std::string host) {
  host = unicode::ascii_lower(host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  if (host.starts_with("127.")) {
    int dots = 0;
    for (char c : host) {
      if (c == '.') ++dots;
      else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
  }
  return false;
}

// userinfo is "user", or "user:password" when the URL has a password, in the spelling used in the
// URL. post_json treats it as a secret.
struct UrlParts {
  std::string scheme, host, userinfo;
};

std::expected<UrlParts, ProviderError> parse_url(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return std::unexpected(ProviderError::http("out of memory"));
  UrlParts parts;
  // With flags 0 libcurl refuses a URL that has no scheme instead of guessing one, and also a
  // scheme it was not built for. Such input ends as the "builder error" below.
  const CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(h);
    return std::unexpected(ProviderError::http(fmt::format("builder error: {}", curl_url_strerror(rc))));
  }
  // A part the URL lacks makes curl_url_get fail, which leaves an empty string. The value is
  // copied before curl_free, so the parts outlive the handle.
  auto get = [&](CURLUPart part) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(h, part, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  parts.scheme = unicode::ascii_lower(get(CURLUPART_SCHEME));
  parts.host = get(CURLUPART_HOST);
  parts.userinfo = get(CURLUPART_USER);
  const std::string password = get(CURLUPART_PASSWORD);
  if (!password.empty()) parts.userinfo += ":" + password;
  curl_url_cleanup(h);
  return parts;
}

struct Response {
  long status = 0;
  std::string body;
};

// State shared by post_json and its callbacks during one transfer. It must stay at the same
// address until curl_easy_perform returns, since libcurl holds a raw pointer to it.
struct Transfer {
  std::string body;
  std::size_t cap = 0;
  bool overflow = false;
  std::stop_token stop;
};

// Returning less than len makes libcurl abort with a write error. The overflow flag lets post_json
// tell this case from other failures. A body of exactly cap bytes is still accepted.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > t->cap) {
    t->overflow = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// A nonzero result aborts the transfer with CURLE_ABORTED_BY_CALLBACK. libcurl also calls this
// while no data moves, so a stop request takes effect during a silent wait too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Returns a Response for whatever status the server sends; judging the status is left to the
// caller. Redirects are not followed, since libcurl does that only on request, so a 3xx comes back
// as it is.
std::expected<Response, ProviderError> post_json(const std::string& url, const std::vector<std::string>& headers,
                                                 const std::string& body, const CallOptions& options,
                                                 const std::vector<std::string>& secrets) {
  curl_init_once();
  auto timeout = options.http_timeout;
  if (options.http_deadline) {
    // Rounded up, so a request cut by the deadline never ends before it.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*options.http_deadline - std::chrono::steady_clock::now());
    // This must return before the option is set, because libcurl reads a timeout of 0 as no limit
    // at all. With 12.3 ms left the value is 13 ms, and the smaller of that and http_timeout is
    // used.
    if (left <= std::chrono::milliseconds::zero()) return std::unexpected(ProviderError::http("request abandoned"));
    timeout = std::min(timeout, left);
  }
  auto parts = parse_url(url);
  if (!parts) return std::unexpected(parts.error());
  // Credentials written into the URL can turn up in libcurl's error text, so they are hidden
  // together with the caller's secrets.
  std::vector<std::string> hidden = secrets;
  if (!parts->userinfo.empty()) hidden.push_back(parts->userinfo);

  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(ProviderError::http("could not create the HTTP client"));
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  Transfer t;
  t.cap = options.max_output_bytes;
  t.stop = options.stop;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer and does not copy the body, so body must live until the transfer
  // ends. The size is given separately, so libcurl does not need to measure the string.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Progress reporting is off by default, and on_progress would never be called without this line.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The header list is not copied by CURLOPT_HTTPHEADER, so it can be freed only after the
  // transfer.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  // Tested before rc, because an overflow also shows up there as a plain write error. The shift
  // turns bytes into MiB: 8388608 is reported as 8.
  if (t.overflow)
    return std::unexpected(
        ProviderError::bad_output(fmt::format("HTTP 响应超过 {} MiB 上限", options.max_output_bytes >> 20)));
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(ProviderError::http("request abandoned"));
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // The text is made valid UTF-8 first, then scrubbed of this request's secrets. hide_api_keys
    // follows because it covers the keys of all three providers and matches them in trimmed form.
    return std::unexpected(ProviderError::http(hide_api_keys(scrub(unicode::to_valid_utf8(text), hidden))));
  }
  return Response{status, std::move(t.body)};
}

std::expected<nlohmann::json, ProviderError> json_body(const Response& r) {
  // The false argument turns parse exceptions off; bad input yields a discarded value instead.
  auto v = nlohmann::json::parse(r.body, nullptr, false);
  if (v.is_discarded()) return std::unexpected(ProviderError::http("error decoding response body: not JSON"));
  return v;
}

// A missing path, a value that is not a string (a null content, for example) and an exception from
// the pointer lookup all give nullopt.
std::optional<std::string> string_at(const nlohmann::json& v, const char* pointer) {
  try {
    const nlohmann::json::json_pointer ptr(pointer);
    if (!v.contains(ptr)) return std::nullopt;
    const auto& x = v.at(ptr);
    if (!x.is_string()) return std::nullopt;
    return x.get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Keeps only the unreserved URL characters, so "a/b" becomes "a%2Fb" and a model name cannot add a
// path segment. The loop variable is unsigned so that bytes above 0x7F format as two hex digits.
std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string trim_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The order decides which error is reported: a 500 reply with an HTML body gives the status, not a
// JSON error. missing is the message used when the JSON is valid but has no string at pointer.
std::expected<std::string, ProviderError> check_status_and_pick(const std::expected<Response, ProviderError>& r,
                                                                const char* pointer, const char* missing) {
  if (!r) return std::unexpected(r.error());
  if (r->status < 200 || r->status > 299)
    return std::unexpected(ProviderError::http(fmt::format("HTTP status {}", r->status)));
  auto body = json_body(*r);
  if (!body) return std::unexpected(body.error());
  if (auto text = string_at(*body, pointer)) return *text;
  return std::unexpected(ProviderError::bad_output(missing));
}

}  // namespace

// Plain http is allowed only to this machine, as it would otherwise carry the key and prompt
// unencrypted. The messages state that nothing was sent, so callers must run this before
// post_json. variable is only the name shown to the user.
std::expected<void, ProviderError> check_base_url(const std::string& url, std::string_view variable) {
  auto parts = parse_url(url);
  if (!parts) return std::unexpected(parts.error());
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http") {
    if (loopback_host(parts->host)) return {};
    return std::unexpected(ProviderError::http(fmt::format(
        "{} 使用 http:// 时只能指向本机地址（localhost、127.0.0.1、::1），其他地址请改用 https://；请求未发送", variable)));
  }
  return std::unexpected(ProviderError::http(fmt::format("{} 只支持 http:// 或 https:// 地址；请求未发送", variable)));
}

std::expected<std::string, ProviderError> run_openai(std::string_view prompt, const CallOptions& options) {
  const std::string key = env_key("OPENAI_API_KEY");
  const char* base_env = std::getenv("OPENAI_BASE_URL");
  const std::string model = env_model("DOVOR_IRIVAR_UVUVI", "gpt-4.1-mini");
  const std::string base = base_env ? std::string(base_env) : std::string("https://api.openai.com/v1");
  const std::string url = trim_slashes(base) + "/chat/completions";
  if (auto ok = check_base_url(url, "OPENAI_BASE_URL"); !ok) return std::unexpected(ok.error());
  // dump() throws on invalid UTF-8, which is why the prompt is converted here and env_model
  // accepts only valid text. The explicit array() keeps the library from guessing between array
  // and object for nested braces.
  nlohmann::json body = {
      {"messages", nlohmann::json::array({{{"content", kOpenAiSystemText}, {"role", "system"}},
                                          {{"content", unicode::to_valid_utf8(prompt)}, {"role", "user"}}})},
      {"model", model},
      {"response_format", {{"type", "json_object"}}},
      {"temperature", 0.2},
  };
  const auto r = post_json(url, {"Content-Type: application/json", "Authorization: Bearer " + key}, body.dump(),
                           options, {key});
  return check_status_and_pick(r, "/choices/0/message/content", "OpenAI 响应缺少 content");
}

std::expected<std::string, ProviderError> run_anthropic(std::string_view prompt, const CallOptions& options) {
  const std::string key = env_key("ANTHROPIC_API_KEY");
  const std::string model = env_model("ZOVAD_IVEVAVAZE_VUZAV", "claude-haiku-4-5");
  const std::string base =
      options.anthropic_base_url.empty() ? std::string("https://api.anthropic.com") : options.anthropic_base_url;
  const std::string url = trim_slashes(base) + "/v1/messages";
  if (auto ok = check_base_url(url, "Anthropic API"); !ok) return std::unexpected(ok.error());
  nlohmann::json body = {
      {"max_tokens", 2500},
      {"messages", nlohmann::json::array({{{"content", unicode::to_valid_utf8(prompt)}, {"role", "user"}}})},
      {"model", model},
  };
  const auto r = post_json(url, {"Content-Type: application/json", "x-api-key: " + key, "anthropic-version: 2023-06-01"},
                           body.dump(), options, {key});
  return check_status_and_pick(r, "/content/0/text", "Anthropic 响应缺少 text");
}

std::expected<std::string, ProviderError> run_gemini_api(std::string_view prompt, const CallOptions& options) {
  const std::string key = env_key("GEMINI_API_KEY");
  const std::string model = env_model("VEDOD_UROZUZ_EVOVO", "gemini-2.5-flash");
  const std::string base = options.gemini_base_url.empty() ? std::string("https://generativelanguage.googleapis.com")
                                                           : options.gemini_base_url;
  // The model is part of the path here, not of the body, so it has to be percent-encoded.
  const std::string url = trim_slashes(base) + "/v1beta/models/" + percent_encode(model) + ":generateContent";
  if (auto ok = check_base_url(url, "Gemini API"); !ok) return std::unexpected(ok.error());
  nlohmann::json body = {
      {"contents", nlohmann::json::array({{{"parts", nlohmann::json::array({{{"text", unicode::to_valid_utf8(prompt)}}})}}})},
      {"generationConfig", {{"responseMimeType", "application/json"}, {"temperature", 0.2}}},
  };
  const auto r = post_json(url, {"Content-Type: application/json", "x-goog-api-key: " + key}, body.dump(), options, {key});
  if (!r) return std::unexpected(r.error());
  // Done here instead of in check_status_and_pick, so that the message can name the model and the
  // likely causes.
  if (r->status < 200 || r->status > 299)
    return std::unexpected(ProviderError::cli(fmt::format(
        "Gemini API 返回 HTTP {}（请检查 GEMINI_API_KEY 权限、模型名 {} 或代理地区）", r->status, model)));
  auto v = json_body(*r);
  if (!v) return std::unexpected(v.error());
  if (auto text = string_at(*v, "/candidates/0/content/parts/0/text")) return *text;
  return std::unexpected(ProviderError::bad_output("Gemini 响应缺少 text"));
}

}  // namespace core_miner::provider
