#include "http/response_writer.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace fenwarp::http {
namespace {

// A writer holds the reply until the layer sends it: these tests never reach the network.
class ResponseWriterTest : public ::testing::Test {
 protected:
  ResponseWriter w_;
};

// The number of log lines that `action` writes to standard error.
template <typename Action>
std::size_t logLines(Action&& action) {
  ::testing::internal::CaptureStderr();
  action();
  std::string err = ::testing::internal::GetCapturedStderr();
  return std::count(err.begin(), err.end(), '\n');
}

TEST_F(ResponseWriterTest, NothingWrittenIsAnEmpty200) {
  EXPECT_EQ(w_.status(), 200u);
  EXPECT_EQ(w_.body(), "");
  EXPECT_TRUE(w_.headers().empty());
}

TEST_F(ResponseWriterTest, FirstStatusStands) {
  w_.writeHeader(404);
  EXPECT_EQ(logLines([&] { w_.writeHeader(500); }), 1u);
  EXPECT_EQ(w_.status(), 404u);
}

TEST_F(ResponseWriterTest, WriteImpliesStatus200) {
  w_.write("ab");
  w_.write("");
  w_.write("c");
  EXPECT_EQ(logLines([&] { w_.writeHeader(500); }), 1u);
  EXPECT_EQ(w_.status(), 200u);
  EXPECT_EQ(w_.body(), "abc");
}

TEST_F(ResponseWriterTest, SetHeaderReplacesAndStopsAtTheStatus) {
  w_.setHeader("x-first", "1");
  w_.setHeader("content-type", "a");
  w_.setHeader("Content-TYPE", "b");
  EXPECT_EQ(w_.header("CONTENT-type"), "b");
  EXPECT_EQ(w_.header("X-Missing"), std::nullopt);
  w_.writeHeader(201);
  w_.setHeader("Content-Type", "c");
  w_.setHeader("X-Late", "1");
  w_.deleteHeader("X-First");
  EXPECT_EQ(w_.headers(), (HeaderList{{"X-First", "1"}, {"Content-Type", "b"}}));
}

TEST_F(ResponseWriterTest, SetHeaderStopsAtTheFirstWrite) {
  w_.write("x");
  w_.setHeader("X-Late", "1");
  EXPECT_TRUE(w_.headers().empty());
}

TEST_F(ResponseWriterTest, DeleteHeaderBeforeTheStatus) {
  w_.setHeader("X-A", "1");
  w_.setHeader("X-B", "2");
  w_.deleteHeader("x-a");
  EXPECT_EQ(w_.headers(), (HeaderList{{"X-B", "2"}}));
}

TEST_F(ResponseWriterTest, WriteError) {
  w_.setHeader("X-Kept", "k");
  writeError(w_, "not impl static", 500);
  EXPECT_EQ(w_.status(), 500u);
  EXPECT_EQ(w_.headers(), (HeaderList{{"X-Kept", "k"},
                                      {"Content-Type", "text/plain; charset=utf-8"},
                                      {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(w_.body(), "not impl static\n");
}

// A failure reported after a reply has begun keeps that reply's status and headers and adds
// its line to the body.
TEST_F(ResponseWriterTest, WriteErrorAfterAnotherReply) {
  w_.setHeader("Connection", "Upgrade");
  writeError(w_, "first", 426);
  EXPECT_EQ(logLines([&] { writeError(w_, "second", 500); }), 1u);
  EXPECT_EQ(w_.status(), 426u);
  EXPECT_EQ(w_.headers(), (HeaderList{{"Connection", "Upgrade"},
                                      {"Content-Type", "text/plain; charset=utf-8"},
                                      {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(w_.body(), "first\nsecond\n");
}

// After the hand-over nothing more is sent through the writer: each write is dropped with its
// own diagnostic line, on the request's writer and on one made for reporting later failures.
TEST_F(ResponseWriterTest, WritesAfterTheHandOverAreDropped) {
  w_.setHeader("Upgrade", "websocket");
  w_.writeHeader(101);
  w_.handOver([](net::Upgraded) {});
  EXPECT_TRUE(w_.takeSuccessor());
  ResponseWriter later = ResponseWriter::withoutConnection();
  for (ResponseWriter* w : {&w_, &later}) {
    EXPECT_EQ(logLines([&] { writeError(*w, "failed", 500); }), 2u);
    EXPECT_TRUE(w->handedOver());
    EXPECT_EQ(w->body(), "");
  }
  EXPECT_EQ(w_.status(), 101u);
}

// A writer made from what an earlier one gave back starts as a fresh one: nothing of the
// earlier reply is left, whichever of its headers the new one sets again.
TEST_F(ResponseWriterTest, AWriterFromAnEarlierOnesStorageStartsEmpty) {
  w_.setHeader("x-content-type-options", "nosniff");
  w_.setHeader("Content-Type", "text/plain; charset=utf-8");
  writeError(w_, "404 page not found", 404);
  ResponseWriter next(std::move(w_).release());
  EXPECT_EQ(next.status(), 200u);
  EXPECT_TRUE(next.headers().empty());
  EXPECT_EQ(next.body(), "");
  next.setHeader("location", "/");
  next.write("a");
  EXPECT_EQ(next.headers(), (HeaderList{{"Location", "/"}}));
  EXPECT_EQ(next.body(), "a");
}

}  // namespace
}  // namespace fenwarp::http
