#include "http/chunked_body.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "http/chars.hpp"

namespace fenwarp::http {
namespace {

// The longest folded trailer value, its lines joined with one blank each: the bound Beast's
// field parser puts on a folded value.
constexpr std::uint64_t maxFoldedValue = 4096;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// A byte of a field value's text: visible ASCII, a blank, or any byte from 0x80 on.
bool isValueChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 0x20 && u != 0x7f) || c == '\t';
}

}  // namespace

std::size_t ChunkedBody::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size() && state_ != State::done && state_ != State::failed) {
    if (state_ == State::data) {
      const std::size_t n = std::min<std::uint64_t>(chunkLeft_, bytes.size() - used);
      used += n;
      chunkLeft_ -= n;
      dataBytes_ += n;
      if (chunkLeft_ == 0) {
        state_ = State::dataCR;
      }
      continue;
    }
    state_ = next(bytes[used++]);
  }
  return used;
}

ChunkedBody::State ChunkedBody::next(char c) {
  switch (state_) {
    case State::sizeFirst:
      if (!isHexDigit(c)) {
        return State::failed;
      }
      chunkLeft_ = hexValue(c);
      return State::size;
    case State::size:
      if (!isHexDigit(c)) {
        return afterValue(c);
      }
      if (chunkLeft_ > std::numeric_limits<std::uint64_t>::max() / 16) {
        return State::failed;
      }
      chunkLeft_ = chunkLeft_ * 16 + hexValue(c);
      return State::size;
    case State::extBlank:
      if (isBlank(c)) {
        return State::extBlank;
      }
      return c == ';' ? State::extSemicolon : State::failed;
    case State::extSemicolon:
      if (isBlank(c)) {
        return State::extSemicolon;
      }
      return isTokenChar(c) ? State::extName : State::failed;
    case State::extName:
      if (isTokenChar(c)) {
        return State::extName;
      }
      if (isBlank(c)) {
        return State::extNameBlank;
      }
      return c == '=' ? State::extEquals : afterValue(c);
    case State::extNameBlank:
      if (isBlank(c)) {
        return State::extNameBlank;
      }
      if (c == '=') {
        return State::extEquals;
      }
      return c == ';' ? State::extSemicolon : State::failed;
    case State::extEquals:
      if (isBlank(c)) {
        return State::extEquals;
      }
      if (c == '"') {
        return State::extQuoted;
      }
      return isTokenChar(c) ? State::extToken : State::failed;
    case State::extToken:
      return isTokenChar(c) ? State::extToken : afterValue(c);
    case State::extQuoted:
      // A CR or LF ends the line, inside quotes too: the value is left open.
      if (c == '\r' || c == '\n') {
        return State::failed;
      }
      if (c == '"') {
        return State::extEnd;
      }
      return c == '\\' ? State::extEscape : State::extQuoted;
    case State::extEscape:
      return c == '\r' || c == '\n' ? State::failed : State::extQuoted;
    case State::extEnd:
      return afterValue(c);
    case State::sizeLF:
      if (c != '\n') {
        return State::failed;
      }
      return chunkLeft_ > 0 ? State::data : State::fieldStart;
    case State::dataCR:
      return c == '\r' ? State::dataLF : State::failed;
    case State::dataLF:
      return c == '\n' ? State::sizeFirst : State::failed;
    case State::fieldStart:
      return startField(c);
    case State::fieldName:
      if (c == ':') {
        return endName();
      }
      if (!isTokenChar(c)) {
        return State::failed;
      }
      if (nameLength_ < nameKept) {
        name_[nameLength_] = c;
      }
      ++nameLength_;
      return State::fieldName;
    case State::valueBlank:
      return isBlank(c) ? State::valueBlank : valueByte(c);
    case State::valueText:
      return valueByte(c);
    case State::valueLF:
      return c == '\n' ? State::valueEnd : State::failed;
    case State::valueEnd:
      return endLine(c);
    case State::endLF:
      return c == '\n' ? State::done : State::failed;
    case State::data:
    case State::done:
    case State::failed:
      break;
  }
  return State::failed;
}

// After the size or an extension: blanks and ";" begin the next extension, a CR ends the line.
ChunkedBody::State ChunkedBody::afterValue(char c) {
  if (isBlank(c)) {
    return State::extBlank;
  }
  if (c == ';') {
    return State::extSemicolon;
  }
  return c == '\r' ? State::sizeLF : State::failed;
}

ChunkedBody::State ChunkedBody::startField(char c) {
  if (c == '\r') {
    return State::endLF;
  }
  if (!isTokenChar(c)) {
    return State::failed;
  }
  name_[0] = c;
  nameLength_ = 1;
  return State::fieldName;
}

// At the ":" after a trailer's name: the fields that frame the message may not stand among
// trailers, and a Connection field is a list of tokens there as in the head.
ChunkedBody::State ChunkedBody::endName() {
  const std::string_view name(name_, std::min(nameLength_, nameKept));
  if (nameLength_ <= nameKept &&
      (equalFold(name, "content-length") || equalFold(name, "transfer-encoding"))) {
    return State::failed;
  }
  const bool connection = nameLength_ <= nameKept &&
                          (equalFold(name, "connection") || equalFold(name, "proxy-connection"));
  list_ = connection ? List::start : List::none;
  lineText_ = lineTrimmed_ = folded_ = 0;
  return State::valueBlank;
}

ChunkedBody::State ChunkedBody::valueByte(char c) {
  if (c == '\r') {
    return State::valueLF;
  }
  if (!isValueChar(c) || !listAccepts(c)) {
    return State::failed;
  }
  ++lineText_;
  if (!isBlank(c)) {
    lineTrimmed_ = lineText_;
  }
  return State::valueText;
}

// At the byte after a trailer line's CRLF. A blank makes the next line a continuation, joined
// to the value with one blank; once folded, the value is bounded.
ChunkedBody::State ChunkedBody::endLine(char c) {
  const bool continued = isBlank(c);
  if (folded_ > 0 && lineTrimmed_ > 0) {
    folded_ += 1 + lineTrimmed_;
  } else if (folded_ == 0 && continued) {
    folded_ = lineTrimmed_;
  }
  if (folded_ > maxFoldedValue) {
    return State::failed;
  }
  if (!continued) {
    return startField(c);
  }
  lineText_ = lineTrimmed_ = 0;
  listAccepts(' ');
  return State::valueBlank;
}

// Whether `c` may come next in a list of tokens: tokens with commas between them, blanks
// around the commas.
bool ChunkedBody::listAccepts(char c) {
  if (list_ == List::none) {
    return true;
  }
  if (c == ',') {
    list_ = List::start;
  } else if (isBlank(c)) {
    list_ = list_ == List::token ? List::afterToken : list_;
  } else if (isTokenChar(c) && list_ != List::afterToken) {
    list_ = List::token;
  } else {
    return false;
  }
  return true;
}

}  // namespace fenwarp::http
