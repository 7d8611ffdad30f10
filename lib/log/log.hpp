#pragma once

#include <string_view>

namespace fenwarp::log {

// Writes one log line to standard error: the local date and time ("2006/01/02 15:04:05"),
// a blank, `message` and a newline, in a single write so that lines from many threads never
// interleave.
void print(std::string_view message);

// Writes `text` to standard error as it stands, in a single write.
void writeStderr(std::string_view text);

}  // namespace fenwarp::log
