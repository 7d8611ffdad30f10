#include "websocket/frame.hpp"

#include <cstdint>

namespace fenwarp::websocket {
namespace {

constexpr char kFinText = '\x81';  // FIN set, reserved bits clear, opcode 1 (text)
constexpr std::uint64_t kMaxShortLength = 125;
constexpr char kLength16 = 126;  // a two-byte length follows
constexpr char kLength64 = 127;  // an eight-byte length follows

void appendBigEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

}  // namespace

void appendTextFrame(std::string& out, std::string_view payload) {
  const std::uint64_t length = payload.size();
  // The mask bit stays clear: a server never masks its frames.
  out.reserve(out.size() + 10 + payload.size());
  out.push_back(kFinText);
  if (length <= kMaxShortLength) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(kLength16);
    appendBigEndian(out, length, 2);
  } else {
    out.push_back(kLength64);
    appendBigEndian(out, length, 8);
  }
  out.append(payload);
}

std::string textFrame(std::string_view payload) {
  std::string frame;
  appendTextFrame(frame, payload);
  return frame;
}

}  // namespace fenwarp::websocket
