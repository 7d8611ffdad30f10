#include "http/scratch.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "http/connection.hpp"

namespace fenwarp::http {

Scratch::Scratch(boost::asio::execution_context& context) : service(context) {}

Scratch::~Scratch() = default;

void Scratch::readWhenDue(std::unique_ptr<Connection> connection) {
  if (due_.empty()) {
    auto& io = static_cast<boost::asio::io_context&>(context());
    boost::asio::post(io, [this] { readDue(); });
  }
  due_.push_back(std::move(connection));
}

void Scratch::readDue() {
  reading_.swap(due_);
  std::size_t next = 0;
  try {
    while (next < reading_.size()) {
      Connection::readNext(std::move(reading_[next++]));
    }
  } catch (...) {
    // What escapes one connection's handler ends that connection only: the others are due
    // again in the loop's next turn.
    while (next < reading_.size()) {
      readWhenDue(std::move(reading_[next++]));
    }
    reading_.clear();
    throw;
  }
  reading_.clear();
}

void Scratch::shutdown() {
  // The connections end while the event loop they are registered with still exists.
  due_.clear();
}

}  // namespace fenwarp::http
