#pragma once

#include <string>
#include <string_view>

namespace fenwarp::log {

// `text` in double quotes, as the system's messages show outside text: a backslash before '"'
// and '\'; \a \b \f \n \r \t \v for those seven control characters; \x and two hex digits for
// any other byte below 0x20, for 0x7F and for each byte that is not part of valid UTF-8; \u and
// four hex digits (\U and eight beyond U+FFFF) for the other characters that are not printable
// (printable: a letter, mark, number, punctuation or symbol, or the ASCII space); every other
// character as it is. Hex digits are in lower case.
std::string quote(std::string_view text);

// `text` with the same escapes as quote() for control bytes, invalid UTF-8 and non-printable
// characters, but neither quoted nor with '"' or '\' escaped: makes outside text safe to put
// into one log line.
std::string escapeControls(std::string_view text);

}  // namespace fenwarp::log
