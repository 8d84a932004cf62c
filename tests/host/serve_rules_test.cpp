/*
 * Checks the rules that decide who may talk to serve mode, as plain functions without a server:
 * the token, the Origin and Host headers, and the query parameter that carries the token.
 */
#include <gtest/gtest.h>

#include "serve_mode.h"

using namespace tolvex;

TEST(ServeModeRules, Token) {
  const std::string t = randomToken();
  EXPECT_EQ(t.size(), 64u);
  EXPECT_NE(t, randomToken());
  EXPECT_TRUE(tokenMatches(t, t));
  EXPECT_FALSE(tokenMatches(t, ""));
  // One character short: a matching tail is not enough.
  EXPECT_FALSE(tokenMatches(t, t.substr(1)));
  EXPECT_FALSE(tokenMatches(t, std::string(64, '0')));
  EXPECT_FALSE(tokenMatches("", ""));  // no token configured never matches
}

TEST(ServeModeRules, OriginAndHost) {
  struct Case {
    std::string value;
    bool origin, host;
  };
  // An origin needs the http scheme and a host header must lack it, so no value passes both
  // checks. The port has to be the server's own: 4001 fails against 4000.
  const Case cases[] = {
      {"http://127.0.0.1:4000", true, false},
      {"http://localhost:4000", true, false},
      {"127.0.0.1:4000", false, true},
      {"localhost:4000", false, true},
      {"http://127.0.0.1:4001", false, false},
      {"http://evil.example", false, false},
      {"https://127.0.0.1:4000", false, false},
      {"null", false, false},
      {"evil.example:4000", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(originAllowed(c.value, 4000), c.origin) << c.value;
    EXPECT_EQ(hostAllowed(c.value, 4000), c.host) << c.value;
  }
  EXPECT_TRUE(originAllowed("", 4000));  // not a browser
  // Unlike a missing origin, a missing host is refused.
  EXPECT_FALSE(hostAllowed("", 4000));
}

TEST(ServeModeRules, QueryParameter) {
  EXPECT_EQ(queryParam("/bridge?token=abc", "token"), "abc");
  EXPECT_EQ(queryParam("/bridge?x=1&token=abc&y", "token"), "abc");
  // The name must match as a whole, not as a prefix.
  EXPECT_EQ(queryParam("/bridge?tokenx=abc", "token"), "");
  EXPECT_EQ(queryParam("/bridge", "token"), "");
  // A parameter without a value reads like an absent one, and tokenMatches refuses that empty
  // text.
  EXPECT_EQ(queryParam("/bridge?token", "token"), "");
}
