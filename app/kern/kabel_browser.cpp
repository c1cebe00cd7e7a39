// The controller's side of the browser hint.
#include "kabel.hpp"

namespace velmora {

void Kabel::zeltrixHinzufuegen(const Browser::Fund& fund) {
  q.post([fund] { Browser::hinzufuegen(fund); });
}

void Kabel::setzeBrowserHinweisWeg(bool weg) {
  aendere([&](Anzeige& a) { a.browserHinweisWeg = weg; });
  einstellungen->setze("browser.hinweisWeg", weg);
}

}  // namespace velmora
