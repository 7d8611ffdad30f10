#pragma once

#include <boost/asio/awaitable.hpp>

#include "net/count.hpp"
#include "net/socket.hpp"
#include "net/worker.hpp"

namespace fenwarp::http {

class Server;

// Serves the requests of one accepted connection, in order, until it closes or is handed over.
// `counted` keeps it among the server's connections until then.
boost::asio::awaitable<void> serveConnection(Server& server, net::Worker& worker,
                                             net::Socket socket, net::Count::Guard counted);

}  // namespace fenwarp::http
