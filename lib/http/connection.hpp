#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace fenwarp::http {

class Server;
class Worker;

// Serves the requests of one accepted connection, in order, until it closes or is handed over.
boost::asio::awaitable<void> serveConnection(Server& server, Worker& worker,
                                             boost::asio::ip::tcp::socket socket);

}  // namespace fenwarp::http
