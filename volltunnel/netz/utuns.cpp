/*
 * Collects the names of the system's interfaces that start with "utun" into a sorted set without
 * duplicates.
 */
#include <net/if.h>

#include "netz/netz.hpp"

namespace volltunnel::netz {

std::set<std::string> utuns() {
  std::set<std::string> namen;
  if (struct if_nameindex* liste = ::if_nameindex()) {
    // The list ends with an entry of index 0 and a null name; either one stops the walk.
    for (auto* i = liste; i->if_index != 0 && i->if_name; ++i) {
      std::string_view name = i->if_name;
      if (name.starts_with("utun")) namen.emplace(name);
    }
    ::if_freenameindex(liste);
  }
  return namen;
}

}  // namespace volltunnel::netz
