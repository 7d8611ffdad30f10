#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace fenwarp::net {

// How many of something are alive, raised and lowered by the guards it hands out: whatever
// holds a guard is counted for exactly as long as it holds it. Guards may live on other
// threads than the one that reads the count.
class Count {
 public:
  class Guard {
   public:
    Guard() = default;  // counts nothing
    explicit Guard(Count& count) : count_(&count) {
      count_->n_.fetch_add(1, std::memory_order_relaxed);
    }
    Guard(Guard&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (count_ != nullptr) {
        count_->n_.fetch_sub(1, std::memory_order_relaxed);
      }
    }

   private:
    Count* count_ = nullptr;
  };

  Count() = default;
  Count(const Count&) = delete;
  Count& operator=(const Count&) = delete;

  Guard hold() { return Guard(*this); }
  std::size_t load() const { return n_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> n_{0};
};

}  // namespace fenwarp::net
