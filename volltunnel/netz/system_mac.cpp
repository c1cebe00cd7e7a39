/*
 * macOS form of the network layer: one `Netz` built on first use and kept, and binding a socket to
 * an interface by its index through IP_BOUND_IF.
 */
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "netz/netz.hpp"

namespace volltunnel::netz {

Netz& systemNetz() {
  static auto netz = macNetz();
  return *netz;
}

std::error_code anSchnittstelleBinden(int fd, const std::string& schnittstelle) {
  unsigned index = ::if_nametoindex(schnittstelle.c_str());
  // if_nametoindex gives 0 for an unknown name; when errno is still zero, ENXIO is used so the
  // result always counts as an error.
  if (index == 0) return {errno ? errno : ENXIO, std::generic_category()};
  if (::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &index, sizeof index) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace volltunnel::netz
