#include "net/spawn.hpp"

#include <string>

#include "log/log.hpp"

namespace fenwarp::net {

void logEscaped(const char* what, std::exception_ptr e) {
  std::string line = what;
  line += ": ";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    line += x.what();
  } catch (...) {
    line += "unknown exception";
  }
  log::print(line);
}

}  // namespace fenwarp::net
