/*
 * Checks that new_ui_token succeeds and gives 32 lowercase hex digits, and that 64 calls give 64
 * different tokens.
 */
#include "core/ui_token.h"

#include <gtest/gtest.h>

#include <set>

namespace vornell {
namespace {

TEST(UiToken, IsThirtyTwoLowercaseHexDigitsAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto token = new_ui_token();
    ASSERT_TRUE(token.ok());
    SCOPED_TRACE(*token);
    EXPECT_EQ(token->size(), 32u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*token);
  }
  // The set drops repeats, so any token seen twice leaves it short of 64.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace vornell
