/*
 * Checks errors that form a chain through their causes, and Result, which holds either a value or
 * an error. isError searches the chain by identity and asError searches it for a detail of a given
 * type. An Error converts to true when there is an error, whereas Result reports success through
 * ok().
 */
#include "platform/core/error.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int c) : code(c) {}
  int code;
};
// Gives the lookups a second type, to show that they match on type and not on the mere presence of
// a detail.
struct OtherDetail : ErrorDetail {};

TEST(Error, EmptyAndMessages) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.message(), "");
  EXPECT_FALSE(none.cause());
  EXPECT_EQ(none.detail(), nullptr);

  Error e("disk full");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message(), "disk full");
}

TEST(Error, WrapKeepsTextAndCause) {
  const Error notFound = Error::sentinel("not found");
  Error step = Error::wrap("failed to load user", notFound);
  Error outer = Error::wrap("request failed", step);
  EXPECT_EQ(outer.message(), "request failed: failed to load user: not found");
  EXPECT_TRUE(isError(outer, notFound));
  EXPECT_TRUE(isError(outer, step));
  EXPECT_TRUE(outer.cause().same(step));
  // The search runs from the outer error to its causes, so an inner error does not match the one
  // wrapped around it.
  EXPECT_FALSE(isError(step, outer));

  // Same text is not the same error.
  EXPECT_FALSE(isError(outer, Error::sentinel("not found")));
  EXPECT_FALSE(isError(Error("not found"), notFound));

  // The message is used as given here; the second argument only links the cause and adds no text.
  Error composed("save: " + notFound.message(), notFound);
  EXPECT_TRUE(isError(composed, notFound));
  // A copy is the same error.
  Error copy = notFound;
  EXPECT_TRUE(isError(copy, notFound));
  EXPECT_TRUE(copy.same(notFound));
}

TEST(Error, EmptyTargetMatchesOnlyNoError) {
  EXPECT_TRUE(isError(Error(), Error()));
  EXPECT_FALSE(isError(Error("x"), Error()));
  EXPECT_FALSE(isError(Error(), Error("x")));
}

TEST(Error, DetailsFoundThroughTheChain) {
  auto detail = std::make_shared<StatusDetail>(404);
  Error api = Error("not found").withDetail(detail);
  Error wrapped = Error::wrap("call failed", Error::wrap("fetch", api));
  // The detail sits two wraps down, and the search returns a pointer to it, or null when no link
  // has that type.
  const StatusDetail* d = asError<StatusDetail>(wrapped);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 404);
  EXPECT_EQ(asError<OtherDetail>(wrapped), nullptr);
  EXPECT_EQ(asError<StatusDetail>(Error("plain")), nullptr);
  EXPECT_EQ(asError<StatusDetail>(Error()), nullptr);
  // The same detail record counts as the same error.
  EXPECT_TRUE(isError(wrapped, api));
  // Equal text and an equal code are not enough: this is a separate detail record.
  EXPECT_FALSE(isError(wrapped, Error("not found").withDetail(std::make_shared<StatusDetail>(404))));
}

TEST(Error, WithDetailKeepsCauseAndText) {
  const Error base = Error::sentinel("timeout");
  Error e = Error::wrap("dial", base).withDetail(std::make_shared<OtherDetail>());
  EXPECT_EQ(e.message(), "dial: timeout");
  EXPECT_TRUE(isError(e, base));
  EXPECT_NE(asError<OtherDetail>(e), nullptr);
}

TEST(Result, ValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_EQ(good.valueOr(1), 5);
  EXPECT_FALSE(good.error());

  Result<int> bad = Error("boom");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
  EXPECT_EQ(bad.valueOr(1), 1);

  // An empty error never passes for success.
  Result<int> odd = Error();
  // Even an empty error makes a failed result, and it receives a text so that the failure can be
  // reported.
  EXPECT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message(), "unknown error");

  Result<std::string> s = std::string("text");
  EXPECT_EQ(s->size(), 4u);
  // Calling value() on an rvalue lets the string be moved out instead of copied.
  std::string moved = std::move(s).value();
  EXPECT_EQ(moved, "text");
}

}  // namespace
}  // namespace orvane
