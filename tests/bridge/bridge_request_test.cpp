/*
 * Table-driven tests of request-head parsing, head completion and token comparison, with each
 * parsing case named in failure output by SCOPED_TRACE.
 */
#include "update/bridge_request.h"

#include <string>

#include <gtest/gtest.h>

namespace vornell {
namespace {

// The path is kept raw, query and percent escapes included, and white space around method and path
// is skipped.
TEST(BridgeRequestHeadTest, ReadsMethodPathAndTheLastTokenHeader) {
  struct Case {
    std::string head;
    std::string method;
    std::string path;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"GET /update HTTP/1.1\r\nX-Vornell-Token: abc\r\n\r\n", "GET", "/update", "abc"},
      {"GET /update\r\n\r\n", "GET", "/update", std::nullopt},
      {"  \t POST   /update/check   HTTP/1.1  \r\n\r\n", "POST", "/update/check", std::nullopt},
      {"GET /update?x=1 HTTP/1.1\r\n\r\n", "GET", "/update?x=1", std::nullopt},
      {"GET /a%20b HTTP/1.1\r\n\r\n", "GET", "/a%20b", std::nullopt},
      // Any ASCII case of the name; value trimmed of white space.
      {"GET / HTTP/1.1\r\nX-VORNELL-TOKEN:   t1 \t\r\n\r\n", "GET", "/", "t1"},
      // The last occurrence counts.
      {"GET / HTTP/1.1\r\nx-vornell-token: one\r\nX-Vornell-Token: two\r\n\r\n", "GET", "/", "two"},
      // A blank before the colon, or another name, does not count.
      {"GET / HTTP/1.1\r\nX-Vornell-Token : t\r\nX-Vornell-Tokens: u\r\nNoColon\r\n\r\n", "GET", "/",
       std::nullopt},
      // Lines after the empty line are never looked at.
      {"GET / HTTP/1.1\r\n\r\nX-Vornell-Token: late\r\n", "GET", "/", std::nullopt},
      // Unicode white space separates the request line too.
      {"GET\xC2\xA0/update\r\n\r\n", "GET", "/update", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto parsed = parse_bridge_request_head(c.head);
    // ASSERT ends the whole test at the first wrong kind, before std::get could throw.
    ASSERT_TRUE(std::holds_alternative<BridgeRequestHead>(parsed));
    const auto& head = std::get<BridgeRequestHead>(parsed);
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.path, c.path);
    EXPECT_EQ(head.token, c.token);
  }
}

// An empty request line, a method without a path or a blank first line is bad_request; invalid
// UTF-8 anywhere, even past the head, is bad_encoding.
TEST(BridgeRequestHeadTest, RefusesBadEncodingAndMissingPieces) {
  struct Case {
    std::string head;
    BridgeHeadError error;
  };
  const Case cases[] = {
      {"\r\n\r\n", BridgeHeadError::bad_request},
      {"GET\r\n\r\n", BridgeHeadError::bad_request},
      {"   \r\nGET / HTTP/1.1\r\n\r\n", BridgeHeadError::bad_request},
      {"GET /\xFF HTTP/1.1\r\n\r\n", BridgeHeadError::bad_encoding},
      // Bytes after the empty line are checked for UTF-8 too.
      {"GET / HTTP/1.1\r\n\r\n\xC0\xAF", BridgeHeadError::bad_encoding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto parsed = parse_bridge_request_head(c.head);
    ASSERT_TRUE(std::holds_alternative<BridgeHeadError>(parsed));
    EXPECT_EQ(std::get<BridgeHeadError>(parsed), c.error);
  }
}

// Only CRLF CRLF ends a head; bare LF pairs do not, and bytes after the ending do not matter.
TEST(BridgeRequestHeadTest, HeadEndsOnlyAtAnEmptyLine) {
  EXPECT_FALSE(bridge_head_complete(""));
  EXPECT_FALSE(bridge_head_complete("GET / HTTP/1.1\r\n"));
  EXPECT_FALSE(bridge_head_complete("GET / HTTP/1.1\n\n"));
  EXPECT_TRUE(bridge_head_complete("\r\n\r\n"));
  EXPECT_TRUE(bridge_head_complete("GET / HTTP/1.1\r\n\r\nbody"));
}

// A match needs the exact length and case; tokens differing only in the first or only in the last
// character are both refused.
TEST(BridgeTokenTest, ComparesWholeTokensCaseSensitively) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(bridge_token_matches(token, token));
  EXPECT_FALSE(bridge_token_matches("0123456789ABCDEF0123456789ABCDEF", token));
  EXPECT_FALSE(bridge_token_matches(token.substr(0, 31), token));
  EXPECT_FALSE(bridge_token_matches(token + "0", token));
  EXPECT_FALSE(bridge_token_matches("", token));
  EXPECT_FALSE(bridge_token_matches("1123456789abcdef0123456789abcdef", token));
  EXPECT_FALSE(bridge_token_matches("0123456789abcdef0123456789abcdee", token));
}

}  // namespace
}  // namespace vornell
