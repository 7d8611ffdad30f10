#include <chrono>
#include <string_view>

#include "handler.hpp"
#include "websocket/accept.hpp"

namespace fenwarp {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr auto tick = 1s;

struct Page {
  std::string_view path;
  std::string_view payload;
};

// The fixed page descriptions, sent byte for byte: clients compare them as they stand.
constexpr Page pages[] = {
    {"/ws/page/a", R"({"page":"a", "items": [{"name":"x"}, {"name":"y"}]})"},
    {"/ws/page/a/event/a", R"({"page":"a", "event":"a", "items": [{"name":"x"}, {"name":"y"}]})"},
    {"/ws/page/b/event/a",
     R"({"page":"b", "event":"a", "items": [{"name":"x", "title":"x1", "tags":[{"k":"k", "v":"v"}, {"k":"K", "v":"V"}, {"k":"kkk","v":"vvv"}]}, {"name":"y", "tags":[{"k":"k", "v":"v"}, {"k":"K", "v":"V"}, {"k":"kkk","v":"vvv"}]}], "help": "hello world"})"},
    {"/ws/page/b/event/b",
     R"({"page":"b", "event":"b", "items": [{"name":"x", "title":"x1", "tags":[{"k":"k", "v":"v"}, {"k":"K", "v":"V"}, {"k":"kkk","v":"vvv"}]}, {"name":"y", "tags":[{"k":"k", "v":"v"}, {"k":"K", "v":"V"}, {"k":"kkk","v":"vvv"}]}], "help": "hello world"})"},
};

// The payload for the exact request path; "hello world" for every path without a page.
std::string_view payloadFor(std::string_view path) {
  for (const Page& page : pages) {
    if (page.path == path) {
      return page.payload;
    }
  }
  return "hello world";
}

}  // namespace

S::Awaitable S::serveWS(http::ResponseWriter& w, http::Request& r) {
  const http::Context ctx = r.context;
  websocket::Accepted accepted = co_await websocket::accept(w, r);
  if (accepted.err) {
    co_return accepted.err;
  }
  websocket::Conn& conn = *accepted.conn;
  // The path never changes, and neither does its payload.
  const std::string_view payload = payloadFor(r.path);
  for (;;) {
    // The context ends here only for a client that was gone before the hand-over.
    if (ctx.done()) {
      break;
    }
    http::Timer timer(conn.executor(), tick);
    co_await timer.async_wait();
    if (ctx.done()) {
      break;
    }
    if (http::Error err = co_await conn.send(ctx, payload)) {
      conn.close();
      co_return err;
    }
  }
  conn.close();
  co_return http::Error{};
}

}  // namespace fenwarp
