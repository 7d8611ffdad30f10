#include "log/log.hpp"

#include <atomic>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fenwarp::log {
namespace {

// Redirects fd 2 to a pipe while it lives; a reader thread drains the pipe so that writers
// never block, and text() returns everything written.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    readEnd_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    reader_ = std::thread([this] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(readEnd_, buffer, sizeof buffer)) > 0;) {
        text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }

  // Restores fd 2 and returns what was written to it.
  std::string text() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);  // closes the pipe's last write end
      ::close(saved_);
      saved_ = -1;
      reader_.join();
      ::close(readEnd_);
    }
    return text_;
  }

  ~StderrCapture() { text(); }

 private:
  int readEnd_ = -1, saved_ = -1;
  std::thread reader_;
  std::string text_;
};

std::string localPrefix(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return buffer;
}

TEST(Print, LineFormat) {
  StderrCapture capture;
  const std::time_t before = std::time(nullptr);
  print("listening on 8080");
  const std::time_t after = std::time(nullptr);
  const std::string text = capture.text();

  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listening on 8080\n)")))
      << text;
  // The date and time are the local ones of the moment of the call.
  const std::string prefix = text.substr(0, 20);
  EXPECT_TRUE(prefix == localPrefix(before) || prefix == localPrefix(after)) << prefix;
}

TEST(Print, EmptyMessage) {
  StderrCapture capture;
  print("");
  EXPECT_TRUE(
      std::regex_match(capture.text(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \n)")));
}

TEST(Print, MessageKeptAsItIs) {
  // No escaping and no trimming: exactly one newline is added, even after a newline.
  StderrCapture capture;
  print(std::string_view("a\0b \n", 5));
  const std::string text = capture.text();
  ASSERT_EQ(text.size(), 20u + 6u);
  EXPECT_EQ(text.substr(20), std::string("a\0b \n\n", 6));
}

TEST(Print, LongMessage) {
  // Longer than the stack buffer.
  const std::string message(100000, 'x');
  StderrCapture capture;
  print(message);
  const std::string text = capture.text();
  ASSERT_EQ(text.size(), 20 + message.size() + 1);
  EXPECT_EQ(text.substr(20, message.size()), message);
  EXPECT_EQ(text.back(), '\n');
}

TEST(Print, ConcurrentLinesDoNotInterleave) {
  constexpr int threadCount = 8, lineCount = 500;
  StderrCapture capture;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([t] {
        // Lines of different lengths, up to about 3 KiB (below PIPE_BUF).
        const std::string body(static_cast<std::size_t>(100 + 400 * t), static_cast<char>('a' + t));
        for (int i = 0; i < lineCount; ++i) {
          print(body);
        }
      });
    }
  }
  const std::string text = capture.text();
  // std::regex recurses per character: match only the prefix and the body's first byte.
  const std::regex head(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-h])");
  std::size_t count = 0, start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string one = text.substr(start, end - start);
    ASSERT_GT(one.size(), 20u);
    ASSERT_TRUE(std::regex_match(one.substr(0, 21), head)) << one.substr(0, 80);
    const int t = one[20] - 'a';
    ASSERT_EQ(one.size(), 20u + static_cast<std::size_t>(100 + 400 * t));
    ASSERT_EQ(one.find_first_not_of(one[20], 20), std::string::npos);
    ++count;
  }
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(count, std::size_t{threadCount * lineCount});
}

TEST(WriteStderr, WritesTextAsItIs) {
  StderrCapture capture;
  writeStderr("Usage of fenwarp:\n");
  writeStderr("");
  writeStderr("no newline");
  EXPECT_EQ(capture.text(), "Usage of fenwarp:\nno newline");
}

}  // namespace
}  // namespace fenwarp::log
