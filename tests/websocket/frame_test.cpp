#include "websocket/frame.hpp"

#include <cstddef>
#include <string_view>

#include <gtest/gtest.h>

namespace fenwarp::websocket {
namespace {

using namespace std::string_view_literals;

struct Case {
  std::size_t length;
  std::string_view header;
};

// Each length at or next to a boundary of the three length forms, and the page payloads.
constexpr Case cases[] = {
    {0, "\x81\x00"sv},
    {11, "\x81\x0B"sv},
    {51, "\x81\x33"sv},
    {64, "\x81\x40"sv},
    {125, "\x81\x7D"sv},
    {126, "\x81\x7E\x00\x7E"sv},
    {245, "\x81\x7E\x00\xF5"sv},
    {65535, "\x81\x7E\xFF\xFF"sv},
    {65536, "\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00"sv},
};

TEST(FrameHeader, LengthForms) {
  for (const Case& c : cases) {
    EXPECT_EQ(FrameHeader(c.length).bytes(), c.header) << "payload length " << c.length;
  }
}

}  // namespace
}  // namespace fenwarp::websocket
