// The main bundle's facts and the localized computer name.
#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>

#include "rechner.hpp"

namespace velmora::rechner {

namespace {

// Tolerates null. A failed conversion also yields an empty string, which callers map to their
// fallback.
std::string ausCf(CFStringRef s) {
  if (!s) return {};
  const CFIndex laenge = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
  std::string puffer(static_cast<std::size_t>(laenge), '\0');
  if (!CFStringGetCString(s, puffer.data(), laenge, kCFStringEncodingUTF8)) return {};
  puffer.resize(std::char_traits<char>::length(puffer.c_str()));
  return puffer;
}

// Reads a string from the main bundle's Info dictionary. A missing bundle, a missing key or a
// non-string value gives "?". The value follows the Get rule and is not released here.
std::string infoText(CFStringRef schluessel) {
  CFBundleRef bundle = CFBundleGetMainBundle();
  if (!bundle) return "?";
  CFTypeRef v = CFBundleGetValueForInfoDictionaryKey(bundle, schluessel);
  if (!v || CFGetTypeID(v) != CFStringGetTypeID()) return "?";
  return ausCf(static_cast<CFStringRef>(v));
}

}  // namespace

std::string name() {
  // The name is a copy, so it is released after conversion; a null or empty name becomes "Mac".
  CFStringRef n = SCDynamicStoreCopyComputerName(nullptr, nullptr);
  std::string s = ausCf(n);
  if (n) CFRelease(n);
  return s.empty() ? "Mac" : s;
}

std::string bundleKennung() {
  CFBundleRef bundle = CFBundleGetMainBundle();
  return bundle ? ausCf(CFBundleGetIdentifier(bundle)) : std::string();
}

std::string ressourcen() {
  CFBundleRef bundle = CFBundleGetMainBundle();
  if (!bundle) return {};
  CFURLRef url = CFBundleCopyResourcesDirectoryURL(bundle);
  if (!url) return {};
  // Made absolute before conversion because the resources URL may be relative to the bundle URL.
  // Each copy is released afterwards.
  CFURLRef absolut = CFURLCopyAbsoluteURL(url);
  CFStringRef pfad = CFURLCopyFileSystemPath(absolut, kCFURLPOSIXPathStyle);
  std::string s = ausCf(pfad);
  if (pfad) CFRelease(pfad);
  CFRelease(absolut);
  CFRelease(url);
  return s;
}

std::string versionKurz() { return infoText(CFSTR("CFBundleShortVersionString")); }
std::string versionBau() { return infoText(kCFBundleVersionKey); }

}  // namespace velmora::rechner
