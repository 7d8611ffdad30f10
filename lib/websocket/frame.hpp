#pragma once

#include <string>
#include <string_view>

namespace fenwarp::websocket {

// Appends one unmasked, final text frame carrying `payload` to `out`: the header and the
// payload end up in one contiguous buffer, so that a frame goes out in a single write.
void appendTextFrame(std::string& out, std::string_view payload);

// One unmasked, final text frame carrying `payload`.
std::string textFrame(std::string_view payload);

}  // namespace fenwarp::websocket
