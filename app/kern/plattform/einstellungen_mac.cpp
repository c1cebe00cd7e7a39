// The user defaults of the app's own domain, through CFPreferences.
#include <CoreFoundation/CoreFoundation.h>

#include "einstellungen.hpp"

namespace velmora {

namespace {

// Converts to UTF-8 through a buffer sized for the worst case plus the terminator, then trims to
// the first NUL. A failed conversion gives an empty string.
std::string ausCf(CFStringRef s) {
  const CFIndex laenge = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
  std::string puffer(static_cast<std::size_t>(laenge), '\0');
  if (!CFStringGetCString(s, puffer.data(), laenge, kCFStringEncodingUTF8)) return {};
  puffer.resize(std::char_traits<char>::length(puffer.c_str()));
  return puffer;
}

// Follows the Create rule, so the caller owns the result and must release it.
CFStringRef alsCf(const std::string& s) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s.data()), static_cast<CFIndex>(s.size()),
                                 kCFStringEncodingUTF8, false);
}

// Accepts only CF numbers that are not floating point and that convert to a signed 64-bit value.
// Null, other types, floats and failed conversions give nullopt.
std::optional<std::int64_t> ganzzahl(CFTypeRef v) {
  if (!v || CFGetTypeID(v) != CFNumberGetTypeID() || CFNumberIsFloatType(static_cast<CFNumberRef>(v))) return std::nullopt;
  std::int64_t z = 0;
  if (!CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &z)) return std::nullopt;
  return z;
}

// Maps Wert values onto property-list types: booleans, strings, 64-bit integers, and dictionaries
// from string keys to integers.
class NutzerVorgaben : public Einstellungen {
 protected:
  std::optional<Wert> lesen(const std::string& schluessel) const override {
    CFStringRef k = alsCf(schluessel);
    // The copy is owned here and released once it has been converted.
    CFPropertyListRef v = CFPreferencesCopyAppValue(k, kCFPreferencesCurrentApplication);
    CFRelease(k);
    if (!v) return std::nullopt;
    std::optional<Wert> erg;
    const CFTypeID typ = CFGetTypeID(v);
    if (typ == CFBooleanGetTypeID()) {
      erg = Wert{CFBooleanGetValue(static_cast<CFBooleanRef>(v)) != 0};
    } else if (typ == CFStringGetTypeID()) {
      erg = Wert{ausCf(static_cast<CFStringRef>(v))};
    } else if (auto z = ganzzahl(v)) {
      erg = Wert{*z};
    } else if (typ == CFDictionaryGetTypeID()) {
      erg = woerterbuchAus(static_cast<CFDictionaryRef>(v));
    }
    CFRelease(v);
    return erg;
  }

  void schreiben(const std::string& schluessel, std::optional<Wert> wert) override {
    CFStringRef k = alsCf(schluessel);
    // An empty optional becomes null, which removes the key. Otherwise the cfWert overload for the
    // held alternative builds a CF value that this function owns.
    CFPropertyListRef v = wert ? std::visit([](const auto& x) { return cfWert(x); }, *wert) : nullptr;
    CFPreferencesSetAppValue(k, v, kCFPreferencesCurrentApplication);
    // Synchronizes after each write, so every change is persisted on its own.
    CFPreferencesAppSynchronize(kCFPreferencesCurrentApplication);
    if (v) CFRelease(v);
    CFRelease(k);
  }

 private:
  // All or nothing: one non-string key or one non-integer value makes the whole dictionary read as
  // absent. For example, {"a": 1, "b": 2.5} gives nullopt.
  static std::optional<Wert> woerterbuchAus(CFDictionaryRef d) {
    const CFIndex n = CFDictionaryGetCount(d);
    std::vector<const void*> schluessel(static_cast<std::size_t>(n)), werte(static_cast<std::size_t>(n));
    CFDictionaryGetKeysAndValues(d, schluessel.data(), werte.data());
    Woerterbuch w;
    for (CFIndex i = 0; i < n; ++i) {
      auto k = static_cast<CFTypeRef>(schluessel[static_cast<std::size_t>(i)]);
      auto z = ganzzahl(static_cast<CFTypeRef>(werte[static_cast<std::size_t>(i)]));
      if (CFGetTypeID(k) != CFStringGetTypeID() || !z) return std::nullopt;
      w[ausCf(static_cast<CFStringRef>(k))] = *z;
    }
    return Wert{std::move(w)};
  }

  // Retained, so the caller can release it just like the created values.
  static CFPropertyListRef cfWert(bool b) { return CFRetain(b ? kCFBooleanTrue : kCFBooleanFalse); }
  static CFPropertyListRef cfWert(const std::string& s) { return alsCf(s); }
  static CFPropertyListRef cfWert(std::int64_t z) { return CFNumberCreate(nullptr, kCFNumberSInt64Type, &z); }
  static CFPropertyListRef cfWert(const Woerterbuch& w) {
    // The CFType callbacks make the dictionary retain its keys and values, so the local references
    // are released right after each insertion.
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    for (const auto& [k, z] : w) {
      CFStringRef ks = alsCf(k);
      CFNumberRef zs = CFNumberCreate(nullptr, kCFNumberSInt64Type, &z);
      CFDictionarySetValue(d, ks, zs);
      CFRelease(ks);
      CFRelease(zs);
    }
    return d;
  }
};

}  // namespace

Einstellungen& Einstellungen::standard() {
  static NutzerVorgaben einstellungen;
  return einstellungen;
}

}  // namespace velmora
