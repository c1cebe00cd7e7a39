#include "vpnstand.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

namespace volltunnel {

std::string rfc3339(std::time_t zeit) {
  std::tm lokal{};
  localtime_r(&zeit, &lokal);
  char puffer[40];
  std::strftime(puffer, sizeof puffer, "%Y-%m-%dT%H:%M:%S", &lokal);
  std::string r = puffer;
  long versatz = lokal.tm_gmtoff;
  if (versatz == 0) return r + "Z";
  char zone[32];
  long betrag = versatz < 0 ? -versatz : versatz;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", versatz < 0 ? '-' : '+', betrag / 3600, (betrag % 3600) / 60);
  return r + zone;
}

std::string vpnStandJson(std::vector<VpnStand> eintraege, std::time_t zeit) {
  std::sort(eintraege.begin(), eintraege.end(),
            [](const VpnStand& a, const VpnStand& b) { return a.dienst + a.server < b.dienst + b.server; });
  nlohmann::ordered_json vpns = nlohmann::ordered_json::array();
  for (const auto& e : eintraege) {
    nlohmann::ordered_json eintrag;
    eintrag["dienst"] = e.dienst;
    eintrag["server"] = e.server;
    vpns.push_back(std::move(eintrag));
  }
  nlohmann::ordered_json stand;
  stand["vpns"] = std::move(vpns);
  stand["zeit"] = rfc3339(zeit);
  return stand.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool schreibeOhneLink(const std::string& pfad, const std::string& inhalt) {
  auto strich = pfad.rfind('/');
  std::string ordner = strich == std::string::npos ? "." : (strich == 0 ? "/" : pfad.substr(0, strich));
  std::string name = strich == std::string::npos ? pfad : pfad.substr(strich + 1);
  if (name.empty()) return false;
  int dir = open(ordner.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  std::random_device zufall;
  std::string zwischen;
  int fd = -1;
  for (int versuch = 0; versuch < 8 && fd < 0; ++versuch) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(zufall()));
    zwischen = "." + name + suffix;
    // O_EXCL: a link planted under the temporary name makes the open fail instead of being followed.
    fd = openat(dir, zwischen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) { close(dir); return false; }
  bool ok = fchmod(fd, 0644) == 0;
  std::size_t geschrieben = 0;
  while (ok && geschrieben < inhalt.size()) {
    ssize_t n = write(fd, inhalt.data() + geschrieben, inhalt.size() - geschrieben);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else geschrieben += static_cast<std::size_t>(n);
  }
  ok = close(fd) == 0 && ok;
  // rename replaces whatever sits at the name, a link included, without following it.
  if (ok) ok = renameat(dir, zwischen.c_str(), dir, name.c_str()) == 0;
  if (!ok) unlinkat(dir, zwischen.c_str(), 0);
  close(dir);
  return ok;
}

}  // namespace volltunnel
