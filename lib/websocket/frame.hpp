#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace fenwarp::websocket {

// The header of an unmasked, final text frame: 2, 4 or 10 bytes. A sender writes it and the
// payload together, in one gathered write.
class FrameHeader {
 public:
  explicit FrameHeader(std::uint64_t payloadLength);
  std::string_view bytes() const { return {bytes_.data(), size_}; }

 private:
  std::array<char, 10> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace fenwarp::websocket
