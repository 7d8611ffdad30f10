#pragma once

#include <chrono>
#include <cstddef>

namespace fenwarp::http {

// The bounds of the HTTP layer that clients meet, in one place for the code and its tests.

// The most bytes a request line and its headers may take, the final empty line included.
inline constexpr std::size_t maxHeadBytes = (1u << 20) + 4096;

// An idle connection reads the first bytes of its next request into a buffer of its own this
// large; most requests fit, and an idle connection holds no other buffer.
inline constexpr std::size_t firstReadBytes = 256;
// A read that fills that buffer goes on into the worker's scratch space, up to this many bytes
// in all; a request still arriving past them waits in a buffer of the connection's own.
inline constexpr std::size_t scratchReadBytes = 16 * 1024;

// A reply body of at most this many bytes is sent with a Content-Length; a longer one is
// chunked.
inline constexpr std::size_t heldBodyBytes = 2048;

// An unread request body up to this size is discarded to keep the connection...
inline constexpr std::size_t maxDiscardBytes = 256 * 1024;
// ... and a chunked one within this many bytes on the wire, chunk sizes and extensions included.
inline constexpr std::size_t maxDiscardWireBytes = 4 * maxDiscardBytes;

// How long a closing connection keeps reading what the client still sends, so that the client
// gets the last reply instead of a reset caused by bytes left unread: until nothing has arrived
// for lingerTime, and at most for maxLingerTime.
inline constexpr std::chrono::milliseconds lingerTime{500};
inline constexpr std::chrono::seconds maxLingerTime{10};

}  // namespace fenwarp::http
