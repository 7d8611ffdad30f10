#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The payload of every path without a page.
constexpr std::string_view otherPayload = "hello world";

// The frame for the exact request path, each encoded once for all the feeds that send it.
const websocket::TextFrame& frameFor(std::string_view path) {
  static const std::vector<websocket::TextFrame> frames = [] {
    std::vector<websocket::TextFrame> all;
    for (const Page& page : pages) {
      all.emplace_back(page.payload);
    }
    all.emplace_back(otherPayload);
    return all;
  }();
  for (std::size_t i = 0; i < std::size(pages); ++i) {
    if (pages[i].path == path) {
      return frames[i];
    }
  }
  return frames.back();
}

}  // namespace

S::Awaitable S::serveWS(http::ResponseWriter& w, http::Request& r) {
  const websocket::TextFrame& frame = frameFor(r.path);
  return http::ready(
      websocket::accept(w, r, [this, path = std::string(r.path), &frame](websocket::Conn conn) {
        return feed(std::move(conn), path, frame);
      }));
}

// The feed runs as a task of its own once the 101 is out: the request, and the handler chain
// that would have reported a failed send, are gone by then. So it reports that failure itself,
// as ServeHTTP would have: the log line, and the 500 that the hand-over drops. Nothing cancels
// it: a client gone before the hand-over never gets a feed, and neither a client leaving later
// nor a shutdown ends a request that was handed over.
asio::awaitable<void> S::feed(websocket::Conn conn, std::string path,
                              const websocket::TextFrame& frame) const {
  for (;;) {
    http::Timer timer(conn.executor(), tick);
    co_await timer.async_wait();
    if (http::Error err = co_await conn.send(frame)) {
      conn.close();
      http::ResponseWriter w = http::ResponseWriter::afterHandOver();
      report(w, path, err);
      co_return;
    }
  }
}

}  // namespace fenwarp
