/*
 * Checks how Error, Result and Status compose: context adds an outer message, concerning adds
 * detail, from_errno builds OS error text, and successful values pass through unchanged.
 */
#include "support/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "support/result.h"

namespace vornell {
namespace {

Result<int> parse_positive(int v) {
  // A failure for zero or below. A positive value converts implicitly into a successful Result.
  if (v <= 0) return Error("not positive");
  return v;
}

Result<int> load(int v) {
  auto r = parse_positive(v);
  // The error is moved out of the failed Result and wrapped, so "load value" becomes the outermost
  // message.
  if (!r) return std::move(r).error().context("load value");
  return *r * 2;
}

TEST(ErrorTest, ContextWrapsOutermostFirstAndRendersTheWholeChain) {
  auto r = load(-1);
  ASSERT_FALSE(r.ok());
  // message() gives only the outermost text, while render() joins the whole chain outermost first
  // with ": ".
  EXPECT_EQ(r.error().message(), "load value");
  EXPECT_EQ(r.error().render(), "load value: not positive");
  const Error wrapped = r.error().context("start");
  EXPECT_EQ(wrapped.render(), "start: load value: not positive");
  // Three links: "start", "load value" and "not positive".
  EXPECT_EQ(wrapped.chain().size(), 3u);
}

TEST(ErrorTest, WhatAFailureConcernsSitsBelowTheTextAUserIsShown) {
  Error one = Error("update zip contains disallowed symlink").concerning("entry \"lib\"");
  EXPECT_EQ(one.message(), "update zip contains disallowed symlink");
  EXPECT_EQ(one.render(), "update zip contains disallowed symlink: entry \"lib\"");
  // The concerning detail is rendered right after the message and before the errno cause, and it
  // does not change message().
  Error chained = Error::from_errno(28).context("write extracted bytes").concerning("entry \"a\"");
  EXPECT_EQ(chained.message(), "write extracted bytes");
  EXPECT_EQ(chained.render(), "write extracted bytes: entry \"a\": No space left on device (os error 28)");
}

TEST(ErrorTest, ValuesPassThrough) {
  auto r = load(21);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
}

TEST(ErrorTest, OsErrorsNameTheSystemMessageAndNumber) {
  // ENOENT is 2, so the system text is followed by "(os error 2)". os_error_text produces the same
  // form without an Error.
  EXPECT_EQ(Error::from_errno(ENOENT).render(), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(ErrorTest, StatusCarriesOnlySuccessOrAnError) {
  Status good;
  EXPECT_TRUE(good.ok());
  Status bad = Error("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().render(), "boom");
}

}  // namespace
}  // namespace vornell
