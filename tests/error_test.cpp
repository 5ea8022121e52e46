/*
 * Checks that Error chains context outermost first, keeping the newest context as message() and
 * earlier text in causes(), and that with_context prefixes only failed Results.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace tamberlin {
namespace {

TEST(Error, ChainJoinsOutermostFirst) {
  Error e("second cause");
  e.context("first cause").context("outer");
  EXPECT_EQ(e.to_string(), "outer: first cause: second cause");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"first cause", "second cause"}));
}

TEST(Error, WithContextWrapsOnlyFailures) {
  Result<int> ok = 3;
  EXPECT_EQ(*with_context(ok, "never"), 3);
  Result<int> bad = fail("inner");
  EXPECT_EQ(with_context(bad, "outer").error().to_string(), "outer: inner");
}

}  // namespace
}  // namespace tamberlin
