#include "websocket/frame.hpp"

namespace fenwarp::websocket {
namespace {

constexpr char kFinText = '\x81';  // FIN set, reserved bits clear, opcode 1 (text)
constexpr std::uint64_t kMaxShortLength = 125;
constexpr char kLength16 = 126;  // a two-byte length follows
constexpr char kLength64 = 127;  // an eight-byte length follows

}  // namespace

FrameHeader::FrameHeader(std::uint64_t length) {
  // The mask bit stays clear: a server never masks its frames.
  bytes_[0] = kFinText;
  int lengthBytes = 0;
  if (length <= kMaxShortLength) {
    bytes_[1] = static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    bytes_[1] = kLength16;
    lengthBytes = 2;
  } else {
    bytes_[1] = kLength64;
    lengthBytes = 8;
  }
  for (int i = 0; i < lengthBytes; ++i) {
    bytes_[2 + i] = static_cast<char>((length >> (8 * (lengthBytes - 1 - i))) & 0xFF);
  }
  size_ = 2 + lengthBytes;
}

}  // namespace fenwarp::websocket
