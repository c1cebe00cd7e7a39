/*
 * Linux form of the network layer: one `Netz` built on first use and kept for the process, and
 * binding a socket to a named interface through SO_BINDTODEVICE.
 */
#include <sys/socket.h>

#include <cerrno>

#include "netz/netz.hpp"

namespace volltunnel::netz {

Netz& systemNetz() {
  static auto netz = linuxNetz();
  return *netz;
}

std::error_code anSchnittstelleBinden(int fd, const std::string& schnittstelle) {
  // The name is passed without its terminating zero, and a failure comes back as the errno of the
  // call.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, schnittstelle.c_str(),
                   static_cast<socklen_t>(schnittstelle.size())) != 0)
    return {errno, std::generic_category()};
  return {};
}

}  // namespace volltunnel::netz
