#include "log/quote.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace fenwarp::log {
namespace {

#include "log/printable.inc"

// Whether the range table `table` (sorted, disjoint, inclusive pairs) contains `cp`.
template <typename T, std::size_t N>
bool inRanges(const T (&table)[N][2], char32_t cp) {
  // The first range whose upper end is not below cp is the only one that can hold it.
  const auto* it = std::lower_bound(std::begin(table), std::end(table), cp,
                                    [](const T(&range)[2], char32_t c) { return range[1] < c; });
  return it != std::end(table) && (*it)[0] <= cp;
}

bool isPrint(char32_t cp) {
  if (cp < 0x80) {
    return cp >= 0x20 && cp < 0x7F;
  }
  if (cp < 0x10000) {
    return inRanges(bmpPrintable, cp);
  }
  return inRanges(astralPrintable, cp);
}

// One decoded character: its code point and its length in bytes. `length` 0 marks a byte
// that does not start a valid UTF-8 sequence (the byte alone is to be escaped).
struct Decoded {
  char32_t cp;
  std::size_t length;
};

// Decodes the UTF-8 sequence at the start of `s` (not empty), rejecting overlong forms,
// surrogates and code points above U+10FFFF.
Decoded decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  std::size_t length;
  char32_t cp;
  // The bounds of the second byte narrow for E0 (overlong), ED (surrogates), F0 (overlong)
  // and F4 (above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) {
      lo = 0xA0;
    } else if (b0 == 0xED) {
      hi = 0x9F;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) {
      lo = 0x90;
    } else if (b0 == 0xF4) {
      hi = 0x8F;
    }
  } else {
    return {0, 0};
  }
  if (s.size() < length) {
    return {0, 0};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) {
      return {0, 0};
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, length};
}

// The letter of the escape for \a \b \t \n \v \f \r (U+0007 to U+000D), or 0.
char namedEscape(char32_t cp) {
  static constexpr char letters[] = "abtnvfr";
  return cp >= '\a' && cp <= '\r' ? letters[cp - '\a'] : 0;
}

void appendHex(std::string& out, char prefix, std::uint32_t value, int digits) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += hexDigits[(value >> shift) & 0xF];
  }
}

// Appends `text` escaped; with `quoted`, '"' and '\' get a backslash as well.
void appendEscaped(std::string& out, std::string_view text, bool quoted) {
  while (!text.empty()) {
    const Decoded d = decode(text);
    if (d.length == 0) {
      appendHex(out, 'x', static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const char32_t cp = d.cp;
    if (cp == '"' || cp == '\\') {
      if (quoted) {
        out += '\\';
      }
      out += static_cast<char>(cp);
    } else if (isPrint(cp)) {
      out.append(text.substr(0, d.length));
    } else if (const char letter = namedEscape(cp); letter != 0) {
      out += '\\';
      out += letter;
    } else if (cp < 0x20 || cp == 0x7F) {
      appendHex(out, 'x', cp, 2);
    } else if (cp < 0x10000) {
      appendHex(out, 'u', cp, 4);
    } else {
      appendHex(out, 'U', cp, 8);
    }
    text.remove_prefix(d.length);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  appendEscaped(out, text, true);
  out += '"';
  return out;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false);
  return out;
}

}  // namespace fenwarp::log
