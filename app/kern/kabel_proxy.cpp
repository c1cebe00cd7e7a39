// The controller's side of the system proxy.
#include "kabel.hpp"
#include "systemproxy.hpp"

namespace velmora {

// Not built yet: the network service choice and networksetup.
void Kabel::proxyAn() {}

// Runs on q. Prefers the service this run set the proxy on, else the one stored under
// "proxy.dienst", and returns early when neither this run set the proxy nor a service is stored.
// The queue copy is cleared here, and the published flag later through main.
void Kabel::proxyWeg() {
  const auto gespeichert = einstellungen->text("proxy.dienst");
  if (!proxyGesetztIntern && !gespeichert) return;
  const std::string d = dienst ? *dienst : *gespeichert;
  SystemProxy::entfernen(*einstellungen, umgebung.werkzeuge, d);
  protokoll("System-Proxy entfernt von " + d);
  proxyGesetztIntern = false;
  main([this] { aendere([](Anzeige& a) { a.proxyGesetzt = false; }); });
}

// The choice is made on q when the block runs, from the queue copies as they stand then: switch
// off if set, switch on only once the path is proven, otherwise show a hint.
void Kabel::proxyUmschalten() {
  q.post([this] {
    if (proxyGesetztIntern) {
      proxyWeg();
    } else if (zuletztGueltig) {
      proxyAn();
    } else {
      main([this] { aendere([](Anzeige& a) { a.meldung = "Erst muss das Handy freigeben."; }); });
    }
  });
}

// Stores the value read back from the published property that aendere has just written.
void Kabel::setzeProxyAutomatisch(bool an) {
  aendere([&](Anzeige& a) { a.proxyAutomatisch = an; });
  einstellungen->setze("proxy.automatisch", anzeige_.proxyAutomatisch);
}

}  // namespace velmora
