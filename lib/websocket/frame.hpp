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

// Appends one unmasked, final text frame carrying `payload` to `out`: the header and the
// payload end up in one contiguous buffer, so that a frame goes out in a single write.
void appendTextFrame(std::string& out, std::string_view payload);

// One unmasked, final text frame carrying `payload`.
std::string textFrame(std::string_view payload);

}  // namespace fenwarp::websocket
