// Facts about this computer and this build of the app.
#pragma once
#include <string>

namespace velmora::rechner {

// The computer's name as a person knows it; "Mac" when the system gives none.
std::string name();

// The app bundle's identifier (the VPN edition's ends in "vpnhalvek"); empty when unknown.
std::string bundleKennung();

// The folder holding the app's resources (the helper program, an optional adb); empty when none.
std::string ressourcen();

// Short version and build version of the app; "?" when unknown.
std::string versionKurz();
std::string versionBau();

}  // namespace velmora::rechner
