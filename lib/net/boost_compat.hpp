#pragma once

// What differs between the Boost versions fenwarp builds with (1.74 and newer, see
// CMakeLists.txt), in one place, chosen by BOOST_VERSION. Each item names what differs and from
// which version on; the rest of the code uses the names here and holds no version test.
//
// Not here:
// - asio/awaitable.hpp uses std::exchange without including <utility> in 1.74 and 1.75 (not in
//   1.81): before 1.81, CMakeLists.txt has every file include <utility> first.
// - Beast's string_view is std::string_view on every version (BOOST_BEAST_USE_STD_STRING_VIEW in
//   CMakeLists.txt); before 1.81 it is otherwise boost::string_view, which converts to nothing
//   standard.
// - Beast's parser before 1.81 refuses every body when its body limit is boost::none ("no
//   limit"): http/request_parser.cpp gives the largest number instead.
// - Asio's awaitable operators (`a || b`, 1.77 and newer, experimental) are not used: what raced
//   a read against a timer does it with two plain completions (http/connection.cpp).

#include <boost/version.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

#if BOOST_VERSION >= 107900
#include <boost/asio/recycling_allocator.hpp>
#else
#include <memory>
#endif

#if BOOST_VERSION >= 108000
#include <boost/asio/as_tuple.hpp>
#else
#include <concepts>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#endif

namespace fenwarp::net {

// An allocator whose small blocks the calling thread keeps for reuse while it runs an event loop.
#if BOOST_VERSION >= 107900
// Asio's own, public from 1.79 on.
template <typename T>
using RecyclingAllocator = boost::asio::recycling_allocator<T>;
#else
// Before, Asio has one among its internals only: the heap's, then.
template <typename T>
using RecyclingAllocator = std::allocator<T>;
#endif

// A completion token adapter: the operation completes through `Token` with one tuple of its
// results (error code first), so that an error is a value to look at, not an exception.
#if BOOST_VERSION >= 108000
// Asio's own, in its namespace from 1.80 on.
template <typename Token>
using AsTuple = boost::asio::as_tuple_t<Token>;
#else
// Asio before 1.80 has none (1.77 to 1.79 have an experimental one): this is written against
// its public extension points, async_result and the associated executor and allocator.
template <typename Token>
struct AsTuple {
  Token token{};

  // An executor whose operations complete through AsTuple<Token> when given no token (named as
  // Asio's own adapters name it).
  template <typename InnerExecutor>
  struct executor_with_default : InnerExecutor {
    using default_completion_token_type = AsTuple;

    executor_with_default(const InnerExecutor& ex) noexcept : InnerExecutor(ex) {}
    template <std::convertible_to<InnerExecutor> Other>
    executor_with_default(const Other& ex) noexcept : InnerExecutor(ex) {}
  };
};

// What AsTuple hands an operation: calls the inner token's handler with the results as one tuple.
template <typename Handler>
struct TupleHandler {
  Handler handler;

  template <typename... Results>
  void operator()(Results&&... results) {
    std::move(handler)(std::make_tuple(std::forward<Results>(results)...));
  }
};
#endif

// Whether Beast's parser refused a head for its Content-Length. From 1.81 on it tells two
// different lengths apart (multiple_content_length); before, it calls them a bad length.
inline bool badContentLength(const boost::system::error_code& ec) {
#if BOOST_VERSION >= 108100
  if (ec == boost::beast::http::error::multiple_content_length) {
    return true;
  }
#endif
  return ec == boost::beast::http::error::bad_content_length;
}

}  // namespace fenwarp::net

#if BOOST_VERSION < 108000
namespace boost::asio {

template <typename Token, typename R, typename... Results>
struct async_result<fenwarp::net::AsTuple<Token>, R(Results...)> {
  template <typename Initiation, typename... Args>
  static auto initiate(Initiation&& initiation, fenwarp::net::AsTuple<Token> adapter,
                       Args&&... args) {
    return async_initiate<Token, void(std::tuple<std::decay_t<Results>...>)>(
        [initiation = std::forward<Initiation>(initiation)](auto&& handler,
                                                            auto&&... args) mutable {
          using Handler = std::decay_t<decltype(handler)>;
          std::move(initiation)(
              fenwarp::net::TupleHandler<Handler>{std::forward<decltype(handler)>(handler)},
              std::forward<decltype(args)>(args)...);
        },
        adapter.token, std::forward<Args>(args)...);
  }
};

// The operation runs and allocates where the inner handler would.
template <typename Handler, typename Executor>
struct associated_executor<fenwarp::net::TupleHandler<Handler>, Executor> {
  using type = associated_executor_t<Handler, Executor>;
  static type get(const fenwarp::net::TupleHandler<Handler>& h,
                  const Executor& ex = Executor()) noexcept {
    return get_associated_executor(h.handler, ex);
  }
};

template <typename Handler, typename Allocator>
struct associated_allocator<fenwarp::net::TupleHandler<Handler>, Allocator> {
  using type = associated_allocator_t<Handler, Allocator>;
  static type get(const fenwarp::net::TupleHandler<Handler>& h,
                  const Allocator& a = Allocator()) noexcept {
    return get_associated_allocator(h.handler, a);
  }
};

}  // namespace boost::asio
#endif
