#include "http/held_memory.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "log/log.hpp"

namespace fenwarp::http {

std::size_t HeldMemory::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool HeldMemory::Holder::hold(std::size_t bytes) {
  if (bytes == 0 && !charged_) {
    return !refused();
  }
  charged_ = true;
  // bytes_ changes under the lock, which a refusal on another thread takes too.
  std::lock_guard lock(account_.mutex_);
  if (refused()) {
    // It only gives back, as it frees what it held.
    const std::size_t freed = bytes_ - std::min(bytes, bytes_);
    bytes_ -= freed;
    account_.held_ -= freed;
    account_.refusing_ -= freed;
    return false;
  }
  if (bytes == bytes_) {
    return true;
  }
  const std::size_t was = bytes_;
  if (was > 0) {
    account_.holders_.erase(account_.holders_.iterator_to(*this));
    account_.held_ -= was;
  }
  // The room is made while this holder is out of the set: it is refused only when every
  // holder left is lighter.
  if (bytes > 0 && !account_.fits(bytes) && !account_.makeRoom(*this, bytes)) {
    // Refused itself: what it held stays charged until it has freed it.
    account_.held_ += was;
    account_.refusing_ += was;
    return false;
  }
  bytes_ = bytes;
  account_.held_ += bytes;
  if (bytes > 0) {
    account_.holders_.insert(*this);
  }
  return true;
}

bool HeldMemory::fits(std::size_t extra) const {
  return held_ - refusing_ + extra <= budget_ && held_ + extra <= budget_ + budget_ / 4;
}

bool HeldMemory::makeRoom(Holder& growing, std::size_t extra) {
  while (!fits(extra)) {
    if (holders_.empty() || holders_.rbegin()->bytes_ <= extra) {
      growing.refused_.store(true, std::memory_order_release);
      noteRefusal();
      return false;
    }
    Holder& heaviest = *holders_.rbegin();
    holders_.erase(holders_.iterator_to(heaviest));
    refusing_ += heaviest.bytes_;
    heaviest.refuse();
    noteRefusal();
  }
  return true;
}

void HeldMemory::Holder::refuse() {
  refused_.store(true, std::memory_order_release);
  // Wakes the connection's read as a client that ends its side would; the connection sees it
  // was refused before it looks at what it read. A write to a slow reader is woken only by
  // ending the connection. Safe from any thread: the holder, and so the socket, lives until it
  // has left the account, under the lock held here.
  ::shutdown(fd_, sending_.load(std::memory_order_acquire) ? SHUT_RDWR : SHUT_RD);
}

void HeldMemory::noteRefusal() {
  ++unlogged_;
  logUnlogged(std::chrono::steady_clock::now());
}

void HeldMemory::logRefusals() {
  std::lock_guard lock(mutex_);
  logUnlogged(std::chrono::steady_clock::now());
}

void HeldMemory::logUnlogged(std::chrono::steady_clock::time_point now) {
  if (unlogged_ == 0 || now < nextLog_) {
    return;
  }
  log::print("http: refused " + std::to_string(unlogged_) +
             (unlogged_ == 1 ? " request" : " requests") +
             " to keep held memory within its budget of " + std::to_string(budget_) + " bytes");
  unlogged_ = 0;
  nextLog_ = now + std::chrono::seconds(1);
}

}  // namespace fenwarp::http
