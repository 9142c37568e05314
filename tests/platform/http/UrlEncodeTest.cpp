/*
 * Checks UrlEncode against a table of pairs: bytes outside the unreserved set and the colon must
 * become a percent sign with two upper-case hex digits.
 */
#include <gtest/gtest.h>

#include "http/HttpClient.h"

using platform::http::UrlEncode;

TEST(UrlEncodeTest, KeepsOnlyUnreservedCharactersAndTheColon) {
  // The NUL case passes its length, 3, because a plain literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"/?#[]@!$'()*,;:%", "%2F%3F%23%5B%5D%40%21%24%27%28%29%2A%2C%3B:%25"},
      {"2024-03-01T08:15:00+01:00", "2024-03-01T08:15:00%2B01:00"},  // times read naturally
      {"a/b+c", "a%2Fb%2Bc"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"é€", "%C3%A9%E2%82%AC"},  // UTF-8 bytes, upper-case hex
      {std::string("a\0b", 3), "a%00b"},
      {"\r\n", "%0D%0A"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(UrlEncode(text), encoded) << text;
}
