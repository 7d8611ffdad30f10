#pragma once

#include <array>
#include <cassert>
#include <span>
#include <string>
#include <vector>

#include "http/limits.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace fenwarp::http {

// What the requests of a worker's connections use in turn: the bytes of a read that filled a
// connection's first buffer, the header lines and decoded path of the request being served, and
// its replies. Kept with their capacity, so that a request allocates none of them. Lent through
// a Lease to one connection at a time, for one call that never waits in between. One reply
// storage may leave with a reply held for its request's body, which waits with its connection:
// the next reply then starts a storage of its own.
class Scratch {
 public:
  class Lease;
  class LentRequest;

 private:
  std::array<char, scratchReadBytes> in_;
  std::vector<Field> fields_;
  std::string path_;
  ResponseWriter::Storage reply_;
  std::string out_;
  bool lent_ = false;
};

// The scratch space, lent for one call that never waits in between: no two connections can
// hold it at once. What it lends starts empty, and comes back on every way out, a throw included.
class Scratch::Lease {
 public:
  explicit Lease(Scratch& scratch) : s_(scratch) {
    assert(!s_.lent_ && "the scratch space is lent once at a time");
    s_.lent_ = true;
    s_.out_.clear();
  }
  ~Lease() { s_.lent_ = false; }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  std::span<char> in() { return s_.in_; }
  // The replies of this call, to be sent at its end.
  std::string& out() { return s_.out_; }

  // The storage of a reply, emptied: a reply that ended in a throw left it in no known state.
  ResponseWriter::Storage takeReply() {
    ResponseWriter::Storage storage = std::move(s_.reply_);
    storage.headers.clear();
    storage.body.clear();
    return storage;
  }
  void giveBack(ResponseWriter::Storage storage) { s_.reply_ = std::move(storage); }

 private:
  friend class LentRequest;
  Scratch& s_;
};

// A request whose header list and path storage are the scratch space's, for one handler call:
// nothing of it outlives this object, which is neither copied nor moved, and the list goes back
// with its capacity however the call ends.
class Scratch::LentRequest {
 public:
  explicit LentRequest(Lease& lease) : s_(lease.s_) {
    request_.headers.swap(s_.fields_);
    request_.headers.clear();
  }
  ~LentRequest() { s_.fields_.swap(request_.headers); }
  LentRequest(const LentRequest&) = delete;
  LentRequest& operator=(const LentRequest&) = delete;

  Request& operator*() { return request_; }
  Request* operator->() { return &request_; }
  // Where the decoded path is kept.
  std::string& pathStorage() { return s_.path_; }

 private:
  Scratch& s_;
  Request request_;
};

}  // namespace fenwarp::http
