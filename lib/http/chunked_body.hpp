#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fenwarp::http {

// Reads a chunked request body as it arrives, to discard it: chunk-size lines (a hexadecimal
// size, then extensions `;name`, `;name=token` or `;name="quoted"`, with blanks around ";" and
// "=" but not at the end of the line), each chunk's data and the CRLF after it, the last chunk
// `0`, its trailer lines (a line that starts with a blank continues the one before), and the
// final empty line. Every line of the framing ends with CRLF: a bare CR or LF anywhere in it, a
// LF inside a quoted extension included, is an error. Trailers follow the rules of header
// fields: a Connection or Proxy-Connection trailer is a list of tokens, and Content-Length or
// Transfer-Encoding may not stand there.
//
// Neither the body nor a line of its framing is kept, so the verdict is the same however the
// bytes are split between calls. A byte that no valid body can have where it stands fails the
// body at once: the client is answered without waiting for the rest.
class ChunkedBody {
 public:
  // Reads `bytes`, those that follow the ones given before, and returns how many of them it
  // used: all, unless the body ends within them (then done()) or they break the framing (then
  // failed(), and the count ends at the first wrong byte).
  std::size_t feed(std::string_view bytes);

  bool done() const { return state_ == State::done; }
  bool failed() const { return state_ == State::failed; }
  // The bytes of chunk data read so far, without the framing.
  std::uint64_t dataBytes() const { return dataBytes_; }

 private:
  enum class State : std::uint8_t {
    sizeFirst,     // the first digit of a chunk size
    size,          // more digits, or what follows them
    extBlank,      // blanks before a ";"
    extSemicolon,  // after a ";": blanks, then an extension's name
    extName,
    extNameBlank,  // blanks after a name: a ";" or "=" follows
    extEquals,     // after a "=": blanks, then a value
    extToken,
    extQuoted,
    extEscape,  // after a backslash in a quoted value
    extEnd,     // after a quoted value
    sizeLF,     // the LF that ends a chunk-size line
    data,
    dataCR,  // the CRLF after a chunk's data
    dataLF,
    fieldStart,  // the start of a trailer line, or of the final empty line
    fieldName,
    valueBlank,  // blanks before a value, or before the text of a continuation line
    valueText,
    valueLF,
    valueEnd,  // the byte after a trailer line: a blank continues the line
    endLF,     // the LF of the final empty line
    done,
    failed,
  };
  // How a Connection or Proxy-Connection trailer's value stands as a list of tokens.
  enum class List : std::uint8_t { none, start, token, afterToken };

  State next(char c);
  State afterValue(char c);
  State startField(char c);
  State endName();
  State valueByte(char c);
  State endLine(char c);
  bool listAccepts(char c);

  State state_ = State::sizeFirst;
  std::uint64_t chunkLeft_ = 0;  // the chunk size being read, then its data bytes not yet read
  std::uint64_t dataBytes_ = 0;
  // The trailer being read: the start of its name, the length of its text on this line so far
  // (from the first non-blank, and to the last one), and for a folded value its length joined
  // with one blank per fold.
  static constexpr std::size_t nameKept = 17;  // the longest name with a rule of its own
  char name_[nameKept] = {};
  std::size_t nameLength_ = 0;
  std::uint64_t lineText_ = 0;
  std::uint64_t lineTrimmed_ = 0;
  std::uint64_t folded_ = 0;  // 0 while the value has no continuation
  List list_ = List::none;
};

}  // namespace fenwarp::http
