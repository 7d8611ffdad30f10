#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// GCC 12 cannot follow a count that a release brings to zero, and takes every release after
// the first of two for a use after free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "net/boost_compat.hpp"

namespace fenwarp::http {

// A cancellation signal and values looked up by key. Deriving with withValue() adds a value
// and shares the parent's cancellation. A context and the contexts derived from it belong to
// one thread: what they share is counted without atomics.
class Context {
 public:
  static constexpr std::string_view canceled = "context canceled";
  static constexpr std::string_view deadlineExceeded = "context deadline exceeded";

  Context() : signal_(new Signal) {}

  // A child that carries `value` under `key`, cancelled whenever this context is.
  template <typename T>
  Context withValue(std::string key, T value) const {
    Context child(*this);
    child.values_ = new Value<T>(std::move(key), values_, std::move(value));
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
  // A request's contexts end with its handler call, within one turn of its worker's loop (a
  // Request is neither copied nor moved): their blocks are the thread's recycled ones rather
  // than the heap's (on Boost 1.79 and newer, see net::RecyclingAllocator).
  struct Recycled {
    static void* operator new(std::size_t size) {
      return net::RecyclingAllocator<std::byte>().allocate(size);
    }
    static void operator delete(void* p, std::size_t size) {
      net::RecyclingAllocator<std::byte>().deallocate(static_cast<std::byte*>(p), size);
    }
  };
  template <typename T>
  using Shared = boost::intrusive_ref_counter<T, boost::thread_unsafe_counter>;

  struct Signal : Shared<Signal>, Recycled {
    std::string_view reason;
  };
  // One value of the chain; its type is told by the address of a tag of its own.
  struct Node : Shared<Node>, Recycled {
    Node(std::string k, boost::intrusive_ptr<const Node> p, const void* t)
        : key(std::move(k)), parent(std::move(p)), type(t) {}
    virtual ~Node() = default;
    std::string key;
    boost::intrusive_ptr<const Node> parent;
    const void* type;
  };
  template <typename T>
  struct Value final : Node {
    Value(std::string key, boost::intrusive_ptr<const Node> parent, T v)
        : Node(std::move(key), std::move(parent), typeOf<T>()), value(std::move(v)) {}
    T value;
  };
  template <typename T>
  static const void* typeOf() {
    static const char tag = 0;
    return &tag;
  }

  boost::intrusive_ptr<Signal> signal_;
  boost::intrusive_ptr<const Node> values_;
};

}  // namespace fenwarp::http
