#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenwarp::http {

// The standard reason phrase of a status code ("Not Found"), or "Unknown Status".
std::string_view reasonPhrase(unsigned status);

// The current time in the HTTP date format ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted at
// most once a second per thread.
std::string_view httpDate();

// `name` in canonical form: the first letter and each letter after a hyphen in upper case, the
// rest in lower case ("sec-websocket-accept" gives "Sec-Websocket-Accept"). A name holding a
// byte that is not a token character stays as it is.
std::string canonicalHeaderName(std::string_view name);
// Puts `name` into canonical form in place.
void canonicalizeHeaderName(std::string& name);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How a finished reply is framed for the request it answers.
struct ReplyFraming {
  bool head = false;      // the request's method was HEAD: headers only
  int version = 11;       // the request's version: 10 or 11
  bool keepAlive = true;  // whether the connection may stay open after this reply
};

// Appends the whole reply to `out`: status line, headers, Date, framing headers and body.
// Returns whether the connection stays open after it: `framing.keepAlive`, unless the framing
// needs the connection's end to mark the end of the body.
bool serializeReply(std::string& out, unsigned status, const HeaderList& headers,
                    std::string_view body, const ReplyFraming& framing);

// Appends a status line, the headers and Date, without framing or body: the head of a reply
// after which the connection is handed over.
void serializeHead(std::string& out, unsigned status, const HeaderList& headers);

}  // namespace fenwarp::http
