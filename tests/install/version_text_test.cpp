/*
 * Checks three helpers for version texts: parse_semver, is_newer_version and is_valid_runtime_id.
 * parse_semver accepts only three dot-separated runs of ASCII digits, each fitting an unsigned
 * 32-bit value, with nothing around them. is_newer_version cleans the baseline before comparing,
 * but not the candidate, and compares numerically part by part. is_valid_runtime_id wants the
 * exact prefix and twelve lowercase hex digits.
 */
#include "install/version_text.h"

#include <string>

#include <gtest/gtest.h>

namespace vornell {
namespace {

TEST(ParseSemverTest, ReadsCanonicalTextsAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    std::optional<Version> expected;
  };
  const Case cases[] = {
      {"1.2.3", Version{1, 2, 3}},
      {"01.002.3", Version{1, 2, 3}},
      {"0.0.0", Version{0, 0, 0}},
      {"4294967295.0.4294967295", Version{4294967295u, 0, 4294967295u}},
      {"4294967296.0.0", std::nullopt},
      {"0.0.99999999999999999999", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"", std::nullopt},
      {"v1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1.2.3+build", std::nullopt},
      {"1.2.\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is no ASCII digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_semver(c.text), c.expected);
  }
}

TEST(IsNewerVersionTest, CleansOnlyTheBaseline) {
  struct Case {
    std::string candidate;
    std::string baseline;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.4", " v0.1.3\n", true},
      {"0.1.3", "vv0.1.2", true},
      {"0.1.3", "V0.1.2", false},
      {"0.1.3", "v 0.1.2", false},
      {"v0.2.0", "0.1.3", false},
      {"0.1.3", "0.1.3", false},
      {"0.10.0", "0.9.9", true},
      {"1.0.0", "0.99.99", true},
      {"0.1.3", "0.1.10", false},
      {"0.1.3", "garbage", false},
      {"0.1.3", "\xE3\x80\x80" "0.1.2\xC2\xA0", true},  // Unicode white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate + " over " + c.baseline);
    EXPECT_EQ(is_newer_version(c.candidate, c.baseline), c.newer);
  }
}

TEST(RuntimeIdTest, AcceptsOnlyTwelveLowercaseHexDigitsAfterThePrefix) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"runtime-0123456789ab", true},
      {"runtime-0123456789aB", false},
      {"Runtime-0123456789ab", false},
      {"runtime-0123456789a", false},
      {"runtime-0123456789abc", false},
      {"runtime-0123456789ag", false},
      {"runtime-0123456789ab\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_runtime_id(c.text), c.valid);
  }
}

}  // namespace
}  // namespace vornell
