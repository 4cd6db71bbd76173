// What reaches the pages: literals, scripts, the error page, the own-page check.
#include <gtest/gtest.h>

#include "quillmere_desktop/core/page_texts.hpp"

using namespace quillmere_desktop::core;

// The result is pasted into script source, so it has to stay one valid literal. U+2028 and U+2029
// are escaped because older JavaScript treats them as line ends inside a string. A single quote
// can stay, since the literal is in double quotes. The lone byte FF is not valid UTF-8 and becomes
// U+FFFD, the bytes EF BF BD, instead of making the dump fail.
TEST(PageTexts, JsLiteralEscapesLineBreakersAndControls) {
  EXPECT_EQ(js_literal(Json("a\nb\x01")), "\"a\\nb\\u0001\"");
  EXPECT_EQ(js_literal(Json("x\u2028y\u2029z")), "\"x\\u2028y\\u2029z\"");
  EXPECT_EQ(js_literal(Json("');alert(1);//")), "\"');alert(1);//\"");
  EXPECT_EQ(js_literal(Json("\xff")), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(js_literal(Json{{"k", 1}}), "{\"k\":1}");
}

// The key is defined only when the page's address is exactly one of the two given, and the quote
// in k'ey shows that values go through a literal, not plain joining.
TEST(PageTexts, ReadKeyScriptQuotesEveryValue) {
  const std::string s = read_key_script("http://127.0.0.1:5/#token=t", "http://127.0.0.1:5/", "k'ey");
  EXPECT_EQ(s,
            "if (location.href === \"http://127.0.0.1:5/#token=t\" || location.href === \"http://127.0.0.1:5/\") "
            "Object.defineProperty(window, 'zudazArorazazOda', {value: \"k'ey\"});");
  EXPECT_EQ(native_startup_script(10),
            "window.__QM_NATIVE_MAC = true; window.__QM_RETURN_IDLE_MIN = 10; "
            "document.documentElement.classList.add('qm-native-mac');");
  EXPECT_EQ(page_url("http://127.0.0.1:5/", "abc"), "http://127.0.0.1:5/#token=abc");
  // The name is tested before the call, so a page that has not defined the function yet does not
  // throw.
  EXPECT_EQ(guarded_call("__ihOnDisplayWake", ""), "window.__ihOnDisplayWake && window.__ihOnDisplayWake();");
}

// WebKit refuses booleans and nulls as a call's arguments: the values travel
// as one JSON text that the body unpacks.
TEST(PageTexts, PageCallArgumentsAreOneJsonText) {
  EXPECT_EQ(guarded_call("__ihSetMascot", "kind"),
            "const {kind} = JSON.parse(args); window.__ihSetMascot && window.__ihSetMascot(kind);");
  // The sample holds null, true and a nested false, the values that must come back unchanged from
  // the packed text.
  const Json named = {{"id", "claude:1"}, {"seq", nullptr}, {"muted", true}, {"row", {{"a", Json::array({1, false})}}}};
  const Json args = page_args(named);
  ASSERT_EQ(args.size(), 1u);
  ASSERT_TRUE(args.at("args").is_string());
  EXPECT_EQ(page_values(args), named);
  // With no arguments nothing is packed: the object stays empty, and unpacking it gives JSON null.
  EXPECT_EQ(page_args(Json::object()), Json::object());
  EXPECT_EQ(page_values(Json::object()), nullptr);
}

// Seconds are rounded to the nearest minute: 90 is 1.5 and gives 2, 89 gives 1. A stored 0 is kept
// as 0, while missing, negative, not-a-number, infinite and huge values fall back to 10 minutes.
TEST(PageTexts, IdleThreshold) {
  const struct {
    std::optional<double> stored;
    int64_t minutes;
  } cases[] = {
      {std::nullopt, 10}, {300, 5}, {90, 2}, {89, 1}, {0, 0}, {-5, 10}, {1e300, 10},
      {std::numeric_limits<double>::quiet_NaN(), 10}, {std::numeric_limits<double>::infinity(), 10},
  };
  for (const auto& c : cases)
    EXPECT_EQ(return_idle_minutes(return_idle_seconds(c.stored)), c.minutes) << c.stored.value_or(-1);
}

// Only two addresses count as the own page, the base and the exact address that was loaded.
// Another token, an empty fragment, a query or another file under the same base does not.
TEST(PageTexts, OwnPageAndNavigation) {
  const std::string base = "http://127.0.0.1:5/";
  const std::string loaded = page_url(base, "x");
  for (const auto& [uri, own] : std::initializer_list<std::pair<std::string, bool>>{
           {base, true}, {base + "#token=x", true}, {base + "#token=y", false}, {base + "#", false},
           {base + "#token=x#", false}, {base + "#other", false}, {base + "live-hud.html", false},
           {base + "?a=1", false}, {"http://127.0.0.1:55/", false}, {"about:blank", false}})
    EXPECT_EQ(is_own_page(uri, base, loaded), own) << uri;
  // Three empty strings are equal to each other, yet this must not count as a match before a page
  // is loaded.
  EXPECT_FALSE(is_own_page("", "", ""));

  // Navigation is looser than the own-page check: other files under the base are allowed. Without
  // a base, about:blank still passes and the local address does not. Port 55 starts with the same
  // digit as port 5, so the port has to be compared whole.
  EXPECT_TRUE(allow_navigation("about:blank", std::nullopt));
  EXPECT_FALSE(allow_navigation(base, std::nullopt));
  EXPECT_TRUE(allow_navigation(base + "x.html", base));
  EXPECT_FALSE(allow_navigation("http://127.0.0.1:55/", base));
  EXPECT_FALSE(allow_navigation("https://example.org/", base));
}

// Once the less-than sign is replaced, the message cannot open a tag inside the pre element.
TEST(PageTexts, ErrorPageEscapesOnlyLessThan) {
  const std::string html = error_page_html("bad <b>bold</b> & more");
  EXPECT_NE(html.find("<pre style=\"white-space:pre-wrap;\">bad &lt;b>bold&lt;/b> & more</pre>\n</body>"),
            std::string::npos);
  EXPECT_TRUE(html.starts_with("<!doctype html><meta charset=\"utf-8\">\n<body style=\"margin:40px;"));
  EXPECT_NE(html.find("<h2>启动异常</h2>"), std::string::npos);
}
