#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "handler.hpp"
#include "http/delays.hpp"
#include "websocket/accept.hpp"

namespace fenwarp {
namespace {

using namespace std::chrono_literals;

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

// The feeds' waits on one worker: they all last a tick, so one timer serves them.
class FeedWaits : public boost::asio::io_context::service {
 public:
  static inline boost::asio::io_context::id id;

  explicit FeedWaits(boost::asio::io_context& io) : service(io), delays(io.get_executor(), tick) {}

  static http::Delays& of(http::Executor executor) {
    return boost::asio::use_service<FeedWaits>(executor.context()).delays;
  }

  http::Delays delays;

 private:
  void shutdown() override {}
};

// A feed once the 101 is out: a task of its own on the connection's worker until its first
// failed send. The request, and the handler chain that would have reported that failure, are
// gone by then, so the feed reports it itself as ServeHTTP would have: the log line, and the
// 500 that the hand-over drops. Nothing cancels a feed: a client gone before the hand-over
// never gets one, and neither a client leaving later nor a shutdown ends a handed-over request.
//
// The feed owns its connection and deletes itself at its end. It either waits or sends, each
// step starts the next, and nothing else refers to the feed: nothing can run on it once it is
// gone.
class Feed final : http::Delays::Waiter {
 public:
  static void start(websocket::Conn conn, std::string path, const websocket::TextFrame& frame) {
    (new Feed(std::move(conn), std::move(path), frame))->wait();
  }

 private:
  Feed(websocket::Conn conn, std::string path, const websocket::TextFrame& frame)
      : conn_(std::move(conn)),
        waits_(FeedWaits::of(conn_.executor())),
        path_(std::move(path)),
        frame_(frame) {}

  // A fresh one-second wait, from the end of the last send.
  void wait() { waits_.wait(*this); }

  // The wait is over: the frame goes out, and the next wait starts once it is sent.
  void elapsed() override {
    conn_.send(frame_, [this](const http::Error& err) {
      if (err) {
        end(err);
      } else {
        wait();
      }
    });
  }

  void end(const http::Error& err) {
    conn_.close();
    http::ResponseWriter w = http::ResponseWriter::afterHandOver();
    reportError(w, path_, err);
    delete this;
  }

  websocket::Conn conn_;
  http::Delays& waits_;
  const std::string path_;  // for the log line of a failed send
  const websocket::TextFrame& frame_;
};

}  // namespace

S::Awaitable S::serveWS(http::ResponseWriter& w, http::Request& r) {
  const websocket::TextFrame& frame = frameFor(r.path);
  return http::ready(
      websocket::accept(w, r, [path = std::string(r.path), &frame](websocket::Conn conn) mutable {
        Feed::start(std::move(conn), std::move(path), frame);
      }));
}

}  // namespace fenwarp
