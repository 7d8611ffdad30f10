#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "feed.hpp"
#include "handler.hpp"
#include "net/per_worker.hpp"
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
  // Reached from the workers, which may still run as the process exits: safe, as the process
  // ends with _exit and runs no static destructor.
  static const std::vector<websocket::TextFrame> frames = [] {
    std::vector<websocket::TextFrame> all;
    for (const Page& page : pages) {
      all.emplace_back(page.payload);
    }
    // The fallback goes last: the lookup below relies on frames having the order of pages, with
    // this one extra at the end. The vector doesn't change afterwards, so references into it stay
    // valid.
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
struct FeedWaits {
  explicit FeedWaits(boost::asio::io_context& io) : delays(io.get_executor(), tick) {}
  net::Delays delays;
};

}  // namespace

Feed& Feed::start(net::Upgraded connection, net::Delays& waits, std::string path,
                  const websocket::TextFrame& frame) {
  Feed& feed = *new Feed(std::move(connection), waits, std::move(path), frame);
  // The wait comes first, so a client gets its first frame a tick after the hand-over.
  feed.wait();
  return feed;
}

Feed::Feed(net::Upgraded connection, net::Delays& waits, std::string path,
           const websocket::TextFrame& frame)
    : conn_(std::move(connection)), waits_(waits), path_(std::move(path)), frame_(frame) {}

void Feed::elapsed() {
  // A send that finishes at once returns its outcome; an empty result means that the callback
  // brings it later. Either way sent takes over, and as it may delete the feed, no member may be
  // touched after it.
  if (std::optional<http::Error> err =
          conn_.send(frame_, [this](const http::Error& err) { sent(err); })) {
    sent(*err);
  }
}

void Feed::sent(const http::Error& err) {
  if (err) {
    end(err);
  } else {
    wait();
  }
}

void Feed::end(const http::Error& err) {
  conn_.close();
  http::ResponseWriter w = http::ResponseWriter::withoutConnection();
  reportError(w, path_, err);
  delete this;
}

http::Error S::serveWS(http::ResponseWriter& w, http::Request& r) {
  const websocket::TextFrame& frame = frameFor(r.path);
  return websocket::accept(
      w, r, [path = std::string(r.path), &frame](net::Upgraded connection) mutable {
        net::Delays& waits =
            net::perWorker<FeedWaits>(connection.socket().get_executor().context()).delays;
        Feed::start(std::move(connection), waits, std::move(path), frame);
      });
}

}  // namespace fenwarp
