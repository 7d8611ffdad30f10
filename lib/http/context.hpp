#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/recycling_allocator.hpp>

namespace fenwarp::http {

// A cancellation signal and values looked up by key. Deriving with withValue() adds a value
// and shares the parent's cancellation. A context and the contexts derived from it belong to
// one thread.
class Context {
 public:
  static constexpr std::string_view canceled = "context canceled";
  static constexpr std::string_view deadlineExceeded = "context deadline exceeded";

  Context() : signal_(std::allocate_shared<Signal>(Recycled<Signal>())) {}

  // A child that carries `value` under `key`, cancelled whenever this context is.
  template <typename T>
  Context withValue(std::string key, T value) const {
    Context child(*this);
    child.values_ = std::allocate_shared<const Value<T>>(Recycled<Value<T>>(), std::move(key),
                                                         values_, std::move(value));
    return child;
  }

  // The value stored under `key` by the nearest context in the chain, if it is a T; else null.
  template <typename T>
  const T* value(std::string_view key) const {
    for (const Node* n = values_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == key) {
        return n->type == typeOf<T>() ? &static_cast<const Value<T>*>(n)->value : nullptr;
      }
    }
    return nullptr;
  }

  // Fires the signal; the first reason given stands.
  void cancel(std::string_view reason = canceled) const {
    if (signal_->reason.empty()) {
      signal_->reason = reason;
    }
  }
  bool done() const { return !signal_->reason.empty(); }
  // Why the context ended ("context canceled", ...), or empty while it has not.
  std::string_view err() const { return signal_->reason; }

 private:
  // A request makes its contexts and frees them again within one turn of its worker's loop:
  // their blocks come from the thread's recycled ones rather than the heap.
  template <typename T>
  using Recycled = boost::asio::recycling_allocator<T>;

  struct Signal {
    std::string_view reason;
  };
  // One value of the chain; its type is told by the address of a tag of its own.
  struct Node {
    std::string key;
    std::shared_ptr<const Node> parent;
    const void* type;
  };
  template <typename T>
  struct Value final : Node {
    Value(std::string key, std::shared_ptr<const Node> parent, T v)
        : Node{std::move(key), std::move(parent), typeOf<T>()}, value(std::move(v)) {}
    T value;
  };
  template <typename T>
  static const void* typeOf() {
    static const char tag = 0;
    return &tag;
  }

  std::shared_ptr<Signal> signal_;
  std::shared_ptr<const Node> values_;
};

}  // namespace fenwarp::http
