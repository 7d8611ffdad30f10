#include "http/held_memory.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace fenwarp::http {
namespace {

// A holder on one end of a socket pair: a refusal wakes that end's reads.
struct Held {
  explicit Held(HeldMemory& account) : fds(pair()), holder(account, fds[0]) {}
  ~Held() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  static std::array<int, 2> pair() {
    std::array<int, 2> fds{};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0);
    return fds;
  }
  // Whether a read of the holder's end returns at once with the end of input.
  bool woken() const {
    char byte;
    return ::recv(fds[0], &byte, 1, MSG_DONTWAIT) == 0;
  }
  std::array<int, 2> fds;
  HeldMemory::Holder holder;
};

// Growth within the budget is held; growth past it refuses the heaviest holders first, the
// growing one only when it would hold the most; a refused holder is woken, holds nothing more,
// and stays charged until it has freed what it held; each second's refusals are logged in one
// line.
TEST(HeldMemory, TheHeaviestGoFirstUntilTheGrowthFits) {
  HeldMemory account(100);
  Held a(account), b(account), c(account);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(a.holder.hold(60));
  EXPECT_TRUE(b.holder.hold(30));
  EXPECT_EQ(account.held(), 90u);

  EXPECT_TRUE(b.holder.hold(50));  // past the budget: a holds the most
  EXPECT_TRUE(a.holder.refused());
  EXPECT_TRUE(a.woken());
  EXPECT_FALSE(b.holder.refused());
  EXPECT_EQ(account.held(), 110u) << "a's bytes until it has freed them";
  EXPECT_FALSE(a.holder.hold(70)) << "a refused holder holds nothing more";
  EXPECT_EQ(account.held(), 110u);

  EXPECT_FALSE(c.holder.hold(60));  // past the budget, and c would hold the most
  EXPECT_TRUE(c.holder.refused());
  EXPECT_FALSE(b.holder.refused());
  EXPECT_FALSE(b.woken());

  EXPECT_FALSE(a.holder.hold(0));  // a has freed what it held
  EXPECT_EQ(account.held(), 50u);
  EXPECT_TRUE(b.holder.hold(20));  // shrinking gives back
  EXPECT_EQ(account.held(), 20u);
  EXPECT_TRUE(b.holder.hold(0));
  EXPECT_EQ(account.held(), 0u);
  account.logRefusals();  // within the second of the first line: nothing yet
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      log.find(" http: refused 1 request to keep held memory within its budget of 100 bytes\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("refused", log.find("refused") + 1), std::string::npos)
      << "one line a second: " << log;
}

// While refused holders have not freed what they held, the account holds at most a quarter over
// the budget: growth past that is refused, until they have.
TEST(HeldMemory, RoomToComeIsBounded) {
  HeldMemory account(100);
  Held e(account), f(account), g(account);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(e.holder.hold(90));
  EXPECT_TRUE(f.holder.hold(20));  // e refused, its 90 bytes still to be freed
  EXPECT_TRUE(e.holder.refused());
  EXPECT_EQ(account.held(), 110u);
  EXPECT_FALSE(g.holder.hold(30)) << "110 + 30 is more than a quarter over the budget";
  EXPECT_FALSE(f.holder.refused());
  e.holder.hold(0);
  Held h(account);
  EXPECT_TRUE(h.holder.hold(30));
  EXPECT_EQ(account.held(), 50u);
  testing::internal::GetCapturedStderr();
}

// A holder refused as it grows keeps what it held charged until it has freed it.
TEST(HeldMemory, AGrowerRefusedItselfStaysChargedUntilItFrees) {
  HeldMemory account(100);
  Held a(account);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(a.holder.hold(60));
  EXPECT_FALSE(a.holder.hold(120));
  EXPECT_TRUE(a.holder.refused());
  EXPECT_EQ(account.held(), 60u) << "a's bytes until it has freed them";
  EXPECT_FALSE(a.holder.hold(0));
  EXPECT_EQ(account.held(), 0u);
  testing::internal::GetCapturedStderr();
}

// Holders that end give back what they held, refused or not.
TEST(HeldMemory, EndingHoldersGiveEverythingBack) {
  HeldMemory account(1000);
  {
    Held a(account), b(account);
    a.holder.hold(400);
    b.holder.hold(500);
    EXPECT_EQ(account.held(), 900u);
  }
  EXPECT_EQ(account.held(), 0u);
}

}  // namespace
}  // namespace fenwarp::http
