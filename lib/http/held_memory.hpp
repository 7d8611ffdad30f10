#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

#include <boost/intrusive/set.hpp>

namespace fenwarp::http {

// What clients make the server hold beyond each connection's fixed part: the bytes of a head or
// body still arriving and of replies a slow reader has not taken, all charged to one budget
// shared by every worker. When a connection's growth would pass the budget, the connections
// holding the most are refused first, until the growth fits: any crowd of clients then meets
// refusals, never the process's memory limit. Idle connections and feeds hold nothing here and
// are never refused.
//
// A refused connection frees what it holds on its own worker, in that worker's next turn; until
// then it stays charged, and its bytes count as room to come. While such bytes wait to be freed
// (a flood of large heads, workers busy), the account holds at most a quarter over the budget:
// past that, growth is refused, the heaviest first, until they are.
//
// Charging takes a lock: it happens only when a connection's own buffers grow or go, never on
// the path of a request that arrives whole.
class HeldMemory {
 public:
  // One connection's place in the account. Its socket must stay open while it holds anything: a
  // refusal wakes it through the socket, from whichever thread needs the room.
  class Holder : public boost::intrusive::set_base_hook<> {
   public:
    Holder(HeldMemory& account, int fd) : account_(account), fd_(fd) {}
    ~Holder() {
      if (charged_) {
        hold(0);
      }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Charges what the connection holds now, more or less than before. Returns false when the
    // connection itself is refused: it holds the most, and no room is left.
    bool hold(std::size_t bytes);
    // Whether the connection was refused to make room for another: it is to free what it holds,
    // answer with the refusal of a head over the limit and close, and hold nothing more; its
    // hold() then only gives back. Set on any thread.
    bool refused() const { return refused_.load(std::memory_order_acquire); }
    // While the connection waits for a slow reader to take its replies: a refusal then ends the
    // connection, as no refusal can follow the replies.
    void sending(bool on) { sending_.store(on, std::memory_order_release); }

   private:
    friend class HeldMemory;
    void refuse();

    HeldMemory& account_;
    const int fd_;
    std::size_t bytes_ = 0;  // as charged, until freed; under the account's lock
    bool charged_ = false;   // ever, on the owner's thread: one that never was skips the lock
    std::atomic<bool> refused_{false};
    std::atomic<bool> sending_{false};
  };

  explicit HeldMemory(std::size_t budget) : budget_(budget) {}
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;

  std::size_t budget() const { return budget_; }
  // The bytes charged now: held, or refused and not yet freed.
  std::size_t held() const;
  // Logs the refusals not logged yet, once their second is over; called once a second, so that
  // a burst's last refusals are told without waiting for the next burst.
  void logRefusals();

 private:
  struct ByBytes {
    bool operator()(const Holder& a, const Holder& b) const { return a.bytes_ < b.bytes_; }
  };
  using Holders = boost::intrusive::multiset<Holder, boost::intrusive::compare<ByBytes>,
                                             boost::intrusive::constant_time_size<false>>;

  // Whether `extra` more bytes fit, with the room that refused holders are to free.
  bool fits(std::size_t extra) const;
  // Refuses the heaviest holders, `growing` only when none heavier is left, until `extra` more
  // bytes fit. Returns whether `growing` may keep what it holds.
  bool makeRoom(Holder& growing, std::size_t extra);
  // Counts a refusal; logs the refusals of the last second, at most once a second.
  void noteRefusal();
  void logUnlogged(std::chrono::steady_clock::time_point now);

  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;      // every holder's bytes
  std::size_t refusing_ = 0;  // of which refused holders', still to be freed
  Holders holders_;           // the holders not refused, by their bytes
  std::size_t unlogged_ = 0;
  std::chrono::steady_clock::time_point nextLog_{};
};

}  // namespace fenwarp::http
