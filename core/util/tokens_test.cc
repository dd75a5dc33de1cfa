#include "core/util/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace miravo {
namespace {

struct TokenCase {
  std::string text;
  std::string delimiters;
  std::vector<std::string> tokens;  // what SplitString finds; NthToken(i) = tokens[i]
};

const TokenCase kTokenCases[] = {
    {"a,b,c", ",", {"a", "b", "c"}},
    {",,a,,b,,", ",", {"a", "b"}},  // runs count as one; no empty field at either end
    {"", ",", {}},
    {",,,", ",", {}},
    {"a b\tc", " \t", {"a", "b", "c"}},  // any delimiter character separates
    {"abc", "", {"abc"}},                // no delimiters: the whole text
    {"12:34", ",", {"12:34"}},
    {"\\dir/sub\\name.ext", "\\/", {"dir", "sub", "name.ext"}},
};

TEST(TokensTest, SplitNthTokenAndNthFieldAgree) {
  for (const auto& c : kTokenCases) {
    SCOPED_TRACE("'" + c.text + "' at '" + c.delimiters + "'");
    std::vector<std::string> list = {"stale"};
    EXPECT_EQ(SplitString(c.text, c.delimiters, &list), !c.tokens.empty());
    EXPECT_EQ(list, c.tokens);
    const int count = static_cast<int>(c.tokens.size());
    for (int i = -1; i <= count; ++i) {
      std::string token = "stale";
      const bool have = i >= 0 && i < count;
      EXPECT_EQ(NthToken(c.text, i, c.delimiters, &token), have) << i;
      EXPECT_EQ(token, have ? c.tokens[i] : "") << i;
      std::string field = "stale";
      EXPECT_EQ(NthField(c.text, i + 1, c.delimiters, &field), have) << i + 1;
      EXPECT_EQ(field, have ? c.tokens[i] : "") << i + 1;
    }
  }
}

TEST(TokensTest, LongTextsAreNotTruncated) {
  // Fields beyond the first 1024 bytes, and a single field longer than that.
  const std::string big(5000, 'x');
  const std::string text = std::string(2000, 'a') + "?" + big + "?tail";
  std::string out;
  ASSERT_TRUE(NthField(text, 2, "?", &out));
  EXPECT_EQ(out, big);
  ASSERT_TRUE(NthToken(text, 2, "?", &out));
  EXPECT_EQ(out, "tail");
  std::vector<std::string> list;
  ASSERT_TRUE(SplitString(text, "?", &list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].size(), 5000u);
  EXPECT_EQ(UrlQueryParam("rtsp://h/p?" + std::string(3000, 'p') + "=1&id=" + big, "id"), big);
}

TEST(TokensTest, UrlQueryParam) {
  struct {
    const char* url;
    const char* name;
    const char* value;
  } const kCases[] = {
      {"vlx://host/ch?type=1&id=42", "id", "42"},
      {"vlx://host/ch?type=1&id=42", "type", "1"},
      {"vlx://host/ch?type=1&id=42", "tip", ""},   // absent
      {"vlx://host/ch", "type", ""},               // no query
      {"?a=1", "a", ""},                           // a leading "?" gives no second field
      {"x?a=1&a=2", "a", "2"},                     // later keys overwrite earlier ones
      {"x?b&c=3", "b", ""},                        // a pair that is only the name
      {"x?x=1=2", "x", "1"},                       // value is the second "=" field
      {"x?a=1?b=2", "b", ""},                      // the query ends at the next "?"
      {"x?a=1?b=2", "a", "1"},
      {"x??a=1", "a", "1"},                        // runs of "?" count as one
      {"x?&&a==5&&", "a", "5"},
      {"x?A=1", "a", ""},                          // names compare byte for byte
      {"x?tip=10.0.0.1:8000&ptl=mms", "tip", "10.0.0.1:8000"},
      {"x?a=1", "", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(UrlQueryParam(c.url, c.name), c.value) << c.url << " " << c.name;
  }
}

}  // namespace
}  // namespace miravo
