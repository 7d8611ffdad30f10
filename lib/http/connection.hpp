#pragma once

#include <boost/asio/awaitable.hpp>
#include "http/socket.hpp"

namespace fenwarp::http {

class Server;
class Worker;

// Serves the requests of one accepted connection, in order, until it closes or is handed over.
boost::asio::awaitable<void> serveConnection(Server& server, Worker& worker, Socket socket);

}  // namespace fenwarp::http
