#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace fenwarp::websocket {

// The header of an unmasked, final text frame: 2, 4 or 10 bytes.
class FrameHeader {
 public:
  explicit FrameHeader(std::uint64_t payloadLength);
  std::string_view bytes() const { return {bytes_.data(), size_}; }

 private:
  std::array<char, 10> bytes_{};
  std::size_t size_ = 0;
};

// A text message encoded once as one unmasked, final frame, header and payload together: a
// message sent again and again is then one write of the same bytes each time.
class TextFrame {
 public:
  explicit TextFrame(std::string_view text) : bytes_(FrameHeader(text.size()).bytes()) {
    bytes_ += text;
  }
  std::string_view bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace fenwarp::websocket
