/*
 * Home folder from a non-empty HOME, else the user's password entry, else root.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "pfade.hpp"

namespace velmora::pfade {

std::string heim() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace velmora::pfade
