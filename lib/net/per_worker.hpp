#pragma once

#include <type_traits>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

namespace fenwarp::net {

// One T for each worker's io_context, made at its first use there and living as long as the
// context: what the connections or feeds of a worker share. T is made from the io_context where
// it takes one, else by default; a T with a shutdown() has it called when the context shuts
// down, while its event loop still exists.
template <typename T>
T& perWorker(boost::asio::io_context& io);

namespace per_worker {

template <typename T>
class Service : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit Service(boost::asio::execution_context& context)
      : service(context), value(make(static_cast<boost::asio::io_context&>(context))) {}
  T value;

 private:
  static T make(boost::asio::io_context& io) {
    if constexpr (std::is_constructible_v<T, boost::asio::io_context&>) {
      return T(io);
    } else {
      return T();
    }
  }

  void shutdown() override {
    if constexpr (requires { value.shutdown(); }) {
      value.shutdown();
    }
  }
};

}  // namespace per_worker

template <typename T>
T& perWorker(boost::asio::io_context& io) {
  return boost::asio::use_service<per_worker::Service<T>>(io).value;
}

}  // namespace fenwarp::net
