// The HTTP operations' pure pieces: header names, proxy choice, trace forms, UTF-8 repair, options.
#include <gtest/gtest.h>

#include "services/http.h"

using namespace tolvex;

TEST(HttpHeaderNames, CanonicalForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"user-agent", "User-Agent"},
      {"etag", "Etag"},
      {"x--double", "X--Double"},
      {"-leading", "-Leading"},
      {"x_under_score", "X_under_score"},
      {"sec-ch-ua-2x", "Sec-Ch-Ua-2x"},
      // Names with characters not allowed in header names stay as they are.
      {"bad name", "bad name"},
      {"with:colon", "with:colon"},
      {"caf\xC3\xA9-x", "caf\xC3\xA9-x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderName(in), want) << in;
  EXPECT_TRUE(isValidHeaderName("X-Token"));
  EXPECT_FALSE(isValidHeaderName(""));
  EXPECT_FALSE(isValidHeaderName("a b"));
  EXPECT_FALSE(isValidHeaderName("a\r\nb"));
}

TEST(HttpRequestHeaders, OneValuePerCanonicalName) {
  Json given = {{"content-type", "text/plain"}, {"X-TOKEN", "abc"}, {"user-agent", "Tolvex/1.1"}};
  auto headers = parseRequestHeaders(given, 2);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "text/plain"}, {"User-Agent", "Tolvex/1.1"}, {"X-Token", "abc"}};
  EXPECT_EQ(headers, want);
  // Two spellings of one name collapse to one header.
  EXPECT_EQ(parseRequestHeaders(Json{{"Accept", "a"}, {"accept", "b"}}, 2).size(), 1u);
  EXPECT_TRUE(parseRequestHeaders(Json(), 2).empty());
  EXPECT_THROW(parseRequestHeaders(Json{{"X-N", 5}}, 2), OperationError);
  EXPECT_THROW(parseRequestHeaders(Json::array(), 2), OperationError);
}

TEST(HttpProxyChoice, UrlsAreUsedOtherTextsLeaveItToTheEnvironment) {
  struct Case {
    std::string in;
    std::optional<std::string> url;
    std::string error;
  };
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"127.0.0.1:20122", std::nullopt, ""},  // not a URL: the environment decides
      {"localhost:8080", std::nullopt, ""},
      {"http://127.0.0.1:bad", std::nullopt, ""},
      {"http://[::1", std::nullopt, ""},
      {"http://a b:1", std::nullopt, ""},
      {"http://127.0.0.1:20122", "http://127.0.0.1:20122", ""},
      {"HTTP://127.0.0.1:20122", "http://127.0.0.1:20122", ""},
      {"https://proxy.example:443/", "https://proxy.example:443/", ""},
      // Names are resolved by the proxy, never on this machine.
      {"socks5://127.0.0.1:20122", "socks5h://127.0.0.1:20122", ""},
      {"socks5h://u:p@127.0.0.1:1080", "socks5h://u:p@127.0.0.1:1080", ""},
      {"socks5://[::1]:1080", "socks5h://[::1]:1080", ""},
      {"ftp://127.0.0.1:21", std::nullopt, "unsupported proxy scheme \"ftp\""},
      {"http://:8080", std::nullopt, "proxy address without a host"},
  };
  for (const auto& c : cases) {
    ProxyChoice got = chooseProxy(c.in);
    EXPECT_EQ(got.url, c.url) << c.in;
    EXPECT_EQ(got.error, c.error) << c.in;
  }
}

TEST(HttpTrace, SecretsAreWrittenAsStars) {
  const std::pair<std::string, std::string> urls[] = {
      {"http://bob:hunter2@example.com/x", "http://bob:***@example.com/x"},
      {"socks5://u:p@127.0.0.1:1080", "socks5://u:***@127.0.0.1:1080"},
      {"https://bob:p%40ss:w@example.com?q=a@b", "https://bob:***@example.com?q=a@b"},
      {"https://user@example.com/", "https://user@example.com/"},  // no password
      {"https://example.com/a@b", "https://example.com/a@b"},      // "@" outside the user part
      {"http://:pw@h/", "http://:***@h/"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [in, want] : urls) EXPECT_EQ(redactUrl(in), want) << in;

  EXPECT_EQ(formatHeaders({{"User-Agent", "Tolvex/1.1"}, {"authorization", "Bearer s3cret"},
                           {"Proxy-Authorization", "Basic czNjcmV0"}, {"Accept", "*/*"}}),
            "map[Accept:*/* Proxy-Authorization:*** User-Agent:Tolvex/1.1 authorization:***]");
  EXPECT_EQ(formatHeaders({}), "map[]");

  RequestOptions o;
  o.proxy = "http://carol:pr0xy@127.0.0.1:20122";
  o.timeout = 15;
  o.cancelId = "ID_abc";
  EXPECT_EQ(formatOptions(o), "{http://carol:***@127.0.0.1:20122 false 15 ID_abc }");
}

TEST(HttpUtf8, InvalidBytesBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},                  // overlong lead bytes are never valid
      {"\xE0\x80\xAF", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xE2\x82", R},                      // truncated at the end: one replacement
      {"\xE2\x82x", R + "x"},               // truncated before another character
      {"\xF0\x9F\x98", R},
      {"\x80\x80", R + R},  // lone continuation bytes
      {"latin1 \xE9t\xE9", "latin1 " + R + "t" + R},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(toValidUtf8(in), want) << in;
    // Whatever came in, the bridge can carry it as JSON.
    EXPECT_NO_THROW(Json(toValidUtf8(in)).dump());
  }
}

TEST(HttpOptions, ReadsTheRecord) {
  RequestOptions o = parseRequestOptions(
      Json{{"Proxy", "socks5://127.0.0.1:1"}, {"Insecure", true}, {"Timeout", 30}, {"CancelId", "c"}, {"FileField", "f"}},
      4);
  EXPECT_EQ(o.proxy, "socks5://127.0.0.1:1");
  EXPECT_TRUE(o.insecure);
  EXPECT_EQ(o.timeout, 30);
  EXPECT_EQ(o.cancelId, "c");
  EXPECT_EQ(o.fileField, "f");

  RequestOptions d = parseRequestOptions(Json::object(), 4);
  EXPECT_EQ(d.timeout, 0);
  EXPECT_FALSE(d.insecure);
  EXPECT_EQ(parseRequestOptions(Json(), 4).proxy, "");

  for (const Json& bad : {Json{{"Timeout", "15"}}, Json{{"Insecure", 1}}, Json{{"Proxy", 5}}, Json("x")}) {
    try {
      parseRequestOptions(bad, 4);
      ADD_FAILURE() << bad.dump();
    } catch (const OperationError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("argument 5: ")) << e.what();
    }
  }

  using std::chrono::seconds;
  EXPECT_EQ(effectiveTimeout(0), seconds(15));
  EXPECT_EQ(effectiveTimeout(-3), seconds(15));
  EXPECT_EQ(effectiveTimeout(1200), seconds(1200));
}

TEST(HttpUpload, FormFraming) {
  EXPECT_EQ(multipartHead("BND", "file", "/tmp/a b.txt"),
            "--BND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"/tmp/a b.txt\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n");
  // Quotes and backslashes are escaped; a line break cannot end the part's header early.
  EXPECT_EQ(multipartHead("B", "f\"x", "C:\\Users\\a\"\r\n.txt"),
            "--B\r\nContent-Disposition: form-data; name=\"f\\\"x\"; filename=\"C:\\\\Users\\\\a\\\"%0D%0A.txt\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n");
  EXPECT_EQ(multipartTail("BND"), "\r\n--BND--\r\n");
}

TEST(HttpResult, Shapes) {
  HttpResponse ok;
  ok.ok = true;
  ok.status = 404;
  ok.headers["Set-Cookie"] = {"a=1", "b=2"};
  ok.headers["X-Latin"] = {"caf\xE9"};
  Json r = httpResult(ok, "page");
  EXPECT_EQ(r, (Json{{"flag", true},
                     {"status", 404},
                     {"headers", {{"Set-Cookie", {"a=1", "b=2"}}, {"X-Latin", {"caf\xEF\xBF\xBD"}}}},
                     {"body", "page"}}));

  HttpResponse bad;
  bad.error = "request cancelled";
  bad.status = 200;  // never leaks into a failure
  EXPECT_EQ(httpResult(bad, "ignored"),
            (Json{{"flag", false}, {"status", 500}, {"headers", nullptr}, {"body", "request cancelled"}}));
}
