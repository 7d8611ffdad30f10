/*
 * Tests contexts as a chain in which withValue adds a link that still sees the values before it,
 * while cancellation is shared by the contexts derived from one root. Lookup, cancelling and
 * lifetime are tested on separate chains, so no state passes between tests.
 */
#include "http/context.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace fenwarp::http {
namespace {

TEST(ContextTest, ValuesAreFoundByKeyAndTypeNearestFirst) {
  Context root;
  Context a = root.withValue("session", std::string("abc"));
  // Finding "session" from here first passes the nearer "count" link.
  Context b = a.withValue("session", std::string("def")).withValue("count", 3);

  EXPECT_EQ(root.value<std::string>("session"), nullptr);
  EXPECT_EQ(*a.value<std::string>("session"), "abc");
  EXPECT_EQ(*b.value<std::string>("session"), "def");
  EXPECT_EQ(*b.value<int>("count"), 3);
  // The nearest value under a key answers, whatever its type.
  EXPECT_EQ(b.value<int>("session"), nullptr);
  EXPECT_EQ(b.value<std::string>("none"), nullptr);
}

TEST(ContextTest, CancellationIsSharedAlongTheChainAndTheFirstReasonStands) {
  Context root;
  Context child = root.withValue("k", 1);
  Context copy = child;
  EXPECT_FALSE(root.done());

  copy.cancel(Context::deadlineExceeded);
  // This later call must not replace the reason already set through copy.
  child.cancel();
  EXPECT_TRUE(root.done());
  EXPECT_EQ(root.err(), Context::deadlineExceeded);
  EXPECT_EQ(child.err(), Context::deadlineExceeded);

  Context other;
  EXPECT_FALSE(other.done());
}

TEST(ContextTest, ADerivedContextKeepsWhatItSharesAfterItsParentIsGone) {
  auto parent = std::make_unique<Context>();
  Context child = parent->withValue("session", std::string(64, 'x'));
  Context grandchild = child.withValue("k", 1);
  parent.reset();
  // Drops child's hold on the chain, so grandchild alone keeps the string alive.
  child = Context();

  EXPECT_EQ(*grandchild.value<std::string>("session"), std::string(64, 'x'));
  grandchild.cancel();
  EXPECT_EQ(grandchild.err(), Context::canceled);
  EXPECT_FALSE(child.done());
}

}  // namespace
}  // namespace fenwarp::http
