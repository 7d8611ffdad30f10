#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/chunked_body.hpp"
#include "http/limits.hpp"
#include "http/request.hpp"

namespace fenwarp::http {

// Finds where a request head ends while its bytes arrive, without parsing it. Rejects early
// what can never become a valid head (bare CR or LF line endings, folded header lines), so that a
// client sending such bytes is refused at once instead of waiting for the limit.
class HeadScanner {
 public:
  enum class Result { incomplete, complete, malformed, tooLarge };

  // Scans `data`, all bytes of the head received so far. On `complete`, length() is the size
  // of the head including its final empty line.
  Result scan(std::string_view data);
  std::size_t length() const { return length_; }

 private:
  // Whether a CR in data[checked_, end) is not followed by a LF.
  bool bareCarriageReturn(std::string_view data, std::size_t end);

  std::size_t next_ = 0;     // where the next unexamined line begins
  std::size_t checked_ = 0;  // bytes already checked for a bare CR
  std::size_t length_ = 0;
};

// The body that follows a parsed head, read as it arrives only to be dropped: a value of its
// own, so that it outlives the request whose head announced it.
class RequestBody {
 public:
  enum class Result { needMore, done, error };

  // Feeds received bytes of the body; sets `used` to how many of them belonged to it. Until
  // the body ends, that is all of them.
  Result discard(std::string_view data, std::size_t& used);

  bool chunked() const { return chunked_; }
  // The bytes of a Content-Length body not yet seen.
  std::uint64_t lengthRemaining() const { return lengthRemaining_; }
  // The bytes of body seen so far, without chunk framing.
  std::uint64_t bytes() const { return chunked_ ? chunkedBody_.dataBytes() : lengthRead_; }

 private:
  friend class RequestParser;

  bool chunked_ = false;
  std::uint64_t lengthRemaining_ = 0;
  std::uint64_t lengthRead_ = 0;
  ChunkedBody chunkedBody_;
};

// How the layer answers a head: passed on to the handler, or refused with a status.
struct HeadVerdict {
  unsigned status = 0;     // 0: a valid request; else the refusal's status
  std::string_view cause;  // why it was refused, for the refusal's body
};

// Parses one request head into a Request, and tells the body that follows it. The fields of
// the Request point into the bytes given to parseHead() (for a head of a later HTTP/1 minor
// version, into a copy the parser holds) and into `pathStorage`: they stay valid while both,
// and the parser, live.
class RequestParser : private boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& request, std::string& pathStorage);

  // Parses a complete head, as found by HeadScanner. Validates framing, host and target.
  HeadVerdict parseHead(std::string_view head);

  bool keepAlive() const { return basic_parser::keep_alive() && !connectionClose_; }
  bool expectsContinue() const { return expectContinue_; }
  // True when a body follows the head (a non-zero Content-Length, or chunked).
  bool hasBody() const { return !basic_parser::is_done(); }
  bool chunked() const { return basic_parser::chunked(); }
  // The bytes of a Content-Length body.
  std::uint64_t lengthRemaining() const { return lengthRemaining_; }
  // The body that follows the head, none of it read yet.
  RequestBody body() const;

 private:
  using error_code = boost::beast::error_code;
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;
  using string_view = boost::beast::string_view;

  // Beast parses the head only: a body is read by RequestBody, so the body callbacks never run.
  void on_request_impl(verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view, error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view, error_code&) override { return 0; }
  void on_finish_impl(error_code&) override {}

  HeadVerdict validate();

  Request& request_;
  std::string& pathStorage_;
  std::size_t hosts_ = 0;
  bool transferEncoding_ = false;
  bool onlyChunked_ = true;  // every coding of Transfer-Encoding is "chunked"
  std::size_t codings_ = 0;
  bool expectContinue_ = false;
  std::uint64_t lengthRemaining_ = 0;
  bool connectionClose_ = false;  // "close" among the Connection tokens, whatever the version
  std::string_view laterProto_;   // the protocol text of a head parsed as HTTP/1.1
  std::string rewritten_;
};

}  // namespace fenwarp::http
