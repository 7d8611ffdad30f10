#include "http/redirect.hpp"

#include <string>

namespace fenwarp::http {
namespace {

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

void redirect(ResponseWriter& w, const Request& r, std::string_view url, unsigned status) {
  w.setHeader("Location", url);
  const bool get = r.method == "GET";
  if (get || r.method == "HEAD") {
    w.setHeader("Content-Type", "text/html; charset=utf-8");
  }
  w.writeHeader(status);
  if (get) {
    std::string body = "<a href=\"";
    body += htmlEscape(url);
    body += "\">";
    body += reasonPhrase(status);
    body += "</a>.\n\n";
    w.write(body);
  }
}

}  // namespace fenwarp::http
