#pragma once

#include "net/count.hpp"
#include "net/socket.hpp"
#include "net/worker.hpp"

namespace fenwarp::http {

class Server;

// Serves the requests of one accepted connection on `worker`, in order, until it closes or is
// handed over; `counted` keeps it among the server's connections until then. May be called on
// any thread.
void serveConnection(Server& server, net::Worker& worker, net::Socket socket,
                     net::Count::Guard counted);

}  // namespace fenwarp::http
