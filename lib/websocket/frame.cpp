#include "websocket/frame.hpp"

namespace fenwarp::websocket {
namespace {

constexpr char finText = '\x81';  // FIN set, reserved bits clear, opcode 1 (text)
constexpr std::uint64_t maxShortLength = 125;
constexpr char length16 = 126;  // a two-byte length follows
constexpr char length64 = 127;  // an eight-byte length follows

}  // namespace

FrameHeader::FrameHeader(std::uint64_t length) {
  // The mask bit stays clear: a server never masks its frames.
  bytes_[0] = finText;
  int lengthBytes = 0;
  if (length <= maxShortLength) {
    bytes_[1] = static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    bytes_[1] = length16;
    lengthBytes = 2;
  } else {
    bytes_[1] = length64;
    lengthBytes = 8;
  }
  for (int i = 0; i < lengthBytes; ++i) {
    bytes_[2 + i] = static_cast<char>((length >> (8 * (lengthBytes - 1 - i))) & 0xFF);
  }
  size_ = 2 + lengthBytes;
}

}  // namespace fenwarp::websocket
