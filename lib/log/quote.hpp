#pragma once

#include <string>
#include <string_view>

namespace fenwarp::log {

// `text` in double quotes, escaped as the %q verb of the system's messages prints it: a
// backslash before '"' and '\', \a \b \f \n \r \t \v, \xhh for other control bytes, 0x7F and
// bytes that are not valid UTF-8, \uhhhh or \Uhhhhhhhh for other non-printable characters.
std::string quote(std::string_view text);

// `text` with the same escapes as quote() for control bytes, invalid UTF-8 and non-printable
// characters, but neither quoted nor with '"' or '\' escaped: makes outside text safe to put
// into one log line.
std::string escapeControls(std::string_view text);

}  // namespace fenwarp::log
