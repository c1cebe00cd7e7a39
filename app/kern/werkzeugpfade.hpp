// The external tools the app runs, by absolute path. The defaults are the macOS tools;
// tests hand in fake programs that print recorded output and record their arguments.
#pragma once
#include <string>

namespace velmora {

struct Werkzeugpfade {
  std::string route = "/sbin/route";
  std::string networksetup = "/usr/sbin/networksetup";
  std::string ifconfig = "/sbin/ifconfig";
  std::string netstat = "/usr/sbin/netstat";
  std::string scutil = "/usr/sbin/scutil";
  std::string lsof = "/usr/sbin/lsof";
  std::string pgrep = "/usr/bin/pgrep";
  std::string mdfind = "/usr/bin/mdfind";
  std::string open = "/usr/bin/open";
  std::string osascript = "/usr/bin/osascript";
};

}  // namespace velmora
