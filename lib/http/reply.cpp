#include "http/reply.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <type_traits>

#include <ostream>  // needed by Beast's string_view before its own headers include it

#include <boost/beast/http/status.hpp>

#include "http/limits.hpp"
#include "http/request.hpp"

namespace fenwarp::http {
namespace {

bool hasHeader(const HeaderList& headers, std::string_view canonicalName) {
  for (const auto& [name, value] : headers) {
    if (name == canonicalName) {
      return true;
    }
  }
  return false;
}

void appendNumber(std::string& out, unsigned long long n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

void appendHex(std::string& out, unsigned long long n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n, 16).ptr);
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  // One size check for the line, then plain copies.
  const std::size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* p = std::copy(name.begin(), name.end(), out.data() + at);
  *p++ = ':';
  *p++ = ' ';
  p = std::copy(value.begin(), value.end(), p);
  *p++ = '\r';
  *p = '\n';
}

// The status lines ("HTTP/1.1 404 Not Found\r\n") of the statuses with a standard reason
// phrase, made once: a reply copies its line whole. Nothing here has a destructor, so the
// workers may go on replying while the process exits.
class StatusLines {
 public:
  StatusLines() {
    std::size_t used = 0;
    std::string line;
    for (unsigned status = 100; status < places_.size(); ++status) {
      if (boost::beast::http::int_to_status(status) == boost::beast::http::status::unknown) {
        continue;
      }
      line.clear();
      appendLine(line, status);
      if (used + line.size() <= text_.size()) {
        places_[status] = {static_cast<std::uint16_t>(used),
                           static_cast<std::uint8_t>(line.size())};
        used = std::copy(line.begin(), line.end(), text_.begin() + used) - text_.begin();
      }
    }
  }

  void append(std::string& out, unsigned status) const {
    if (status < places_.size() && places_[status].length != 0) {
      out.append(text_.data() + places_[status].at, places_[status].length);
    } else {
      appendLine(out, status);
    }
  }

 private:
  static void appendLine(std::string& out, unsigned status) {
    out += "HTTP/1.1 ";
    appendNumber(out, status);
    out += ' ';
    out += reasonPhrase(status);
    out += "\r\n";
  }

  struct Place {
    std::uint16_t at = 0;
    std::uint8_t length = 0;  // 0: no line made
  };
  std::array<Place, 600> places_{};
  std::array<char, 4096> text_{};  // the lines of the 60-odd known statuses, one after another
};
static_assert(std::is_trivially_destructible_v<StatusLines>);

// `closing`: the connection closes after this reply, which says so in place of any
// "Connection" header the handler set.
void appendHead(std::string& out, unsigned status, const HeaderList& headers, bool closing) {
  static const StatusLines statusLines;
  statusLines.append(out, status);
  for (const auto& [name, value] : headers) {
    if (closing && name == "Connection") {
      continue;
    }
    appendHeader(out, name, value);
  }
  if (!hasHeader(headers, "Date")) {
    appendHeader(out, "Date", httpDate());
  }
}

// Replies with these codes have no body and no framing headers.
bool bodyAllowed(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

}  // namespace

std::string_view reasonPhrase(unsigned status) {
  namespace http = boost::beast::http;
  http::status known = http::int_to_status(status);
  return known == http::status::unknown ? "Unknown Status" : http::obsolete_reason(known);
}

std::string_view httpDate() {
  thread_local std::time_t formatted = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != formatted) {
    static constexpr char days[][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr char months[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    gmtime_r(&now, &t);
    int n =
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday],
                      t.tm_mday, months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    formatted = now;
  }
  return {text, length};
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  canonicalizeHeaderName(out);
  return out;
}

void canonicalizeHeaderName(std::string& name) {
  if (!isToken(name)) {
    return;
  }
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
}

void serializeHead(std::string& out, unsigned status, const HeaderList& headers) {
  appendHead(out, status, headers, false);
  out += "\r\n";
}

bool serializeReply(std::string& out, unsigned status, const HeaderList& headers,
                    std::string_view body, const ReplyFraming& framing) {
  const bool withBody = bodyAllowed(status);
  const bool longBody = withBody && body.size() > heldBodyBytes;
  const bool chunked = longBody && framing.version >= 11;
  // An HTTP/1.0 client learns where a long body ends from the connection closing.
  const bool keepAlive = framing.keepAlive && !(longBody && !chunked);
  appendHead(out, status, headers, !keepAlive);
  if (chunked) {
    appendHeader(out, "Transfer-Encoding", "chunked");
  } else if (withBody && !longBody && !(framing.head && body.empty())) {
    out += "Content-Length: ";
    appendNumber(out, body.size());
    out += "\r\n";
  }
  if (!keepAlive && framing.version >= 11) {
    appendHeader(out, "Connection", "close");
  } else if (keepAlive && framing.version < 11) {
    appendHeader(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  if (framing.head || !withBody) {
    return keepAlive;
  }
  if (!chunked) {
    out += body;
    return keepAlive;
  }
  appendHex(out, body.size());
  out += "\r\n";
  out += body;
  out += "\r\n0\r\n\r\n";
  return keepAlive;
}

}  // namespace fenwarp::http
