/*
 * Tests how the edition is chosen and shown. The corporate bundle check, the current variant, the
 * title and the administrator reason are derived from the stored "profil" text and the b2b flag.
 * With the KabelTest fixture, it also checks that profile and expert changes are written to the
 * settings store and reach the object's work queue. It also checks how profilUebernehmen applies
 * the stored tunnel switches.
 */
#include "variante.hpp"

#include <gtest/gtest.h>

#include "kabel_fixture.hpp"

namespace velmora {
namespace {

using pruefung::KabelTest;

TEST(Variante, BundleKennungDerFirmenausgabe) {
  // Only the exact identifier counts: a longer identifier with the same prefix and the empty
  // string are rejected.
  EXPECT_TRUE(Variante::istB2BKennung("de.velmora.vpnhalvek"));
  EXPECT_FALSE(Variante::istB2BKennung("de.velmora.fennrik"));
  EXPECT_FALSE(Variante::istB2BKennung("de.velmora.vpnhalvek.hilfe"));
  EXPECT_FALSE(Variante::istB2BKennung(""));
}

TEST(Variante, AktuellTitelUndAdminGrund) {
  const std::string vpnGrund =
      " braucht einmal Administratorrechte: Er legt eine Netzwerkschnittstelle an und leitet den Verkehr des Mac — "
      "auch Ihren VPN — über das Handy, das WLAN und Mobilfunk bündelt. Beim Abstecken wird alles zurückgebaut.";
  const std::string reiseGrund =
      "Velmora Fennrik braucht einmal Administratorrechte für den Volltunnel: Netzwerkschnittstelle anlegen, Routen "
      "und DNS setzen. Beim Abstecken wird alles zurückgebaut.";
  struct Fall {
    const char* was;
    bool b2b;
    std::optional<std::string> profil;
    Variante aktuell;
    std::string titel, grund;
  };
  // Only the exact stored text "vpn" picks vpn. Other text, including "Vpn", falls back to reise
  // even in the corporate edition, and nothing stored lets the edition decide. The travel edition
  // with vpn gets " · VPN" in its title, and the vpn reason begins with that title.
  const Fall faelle[] = {
      {"corporate edition, nothing stored", true, std::nullopt, Variante::vpn, "Velmora VPN-Halvek",
       "Velmora VPN-Halvek" + vpnGrund},
      {"travel edition, nothing stored", false, std::nullopt, Variante::reise, "Velmora Fennrik", reiseGrund},
      {"travel edition with vpn stored", false, "vpn", Variante::vpn, "Velmora Fennrik · VPN",
       "Velmora Fennrik · VPN" + vpnGrund},
      {"letter case differs: reise", false, "Vpn", Variante::reise, "Velmora Fennrik", reiseGrund},
      {"unknown text: reise", true, "firma", Variante::reise, "Velmora VPN-Halvek", reiseGrund},
  };
  for (const auto& f : faelle) {
    // A fresh store per case keeps an earlier case's profile from leaking into the next.
    SpeicherEinstellungen e;
    if (f.profil) e.setze("profil", *f.profil);
    EXPECT_EQ(Variante::aktuell(e, f.b2b), f.aktuell) << f.was;
    EXPECT_EQ(Variante::titel(e, f.b2b), f.titel) << f.was;
    EXPECT_EQ(Variante::adminGrund(e, f.b2b), f.grund) << f.was;
  }
}

TEST_F(KabelTest, ProfilWechselSpeichertUndLaesstDieTunnelSchalterStehen) {
  auto k = baue();
  EXPECT_EQ(k->variante(), Variante::reise);
  // The profile goes straight to the store, and variante() reads it back from there; none of the
  // three tunnel switches is turned on by the change.
  k->setzeProfil("vpn");
  EXPECT_EQ(einstellungen->text("profil"), "vpn");
  EXPECT_EQ(k->variante(), Variante::vpn) << "read from the store on every access";
  EXPECT_FALSE(k->anzeige().volltunnelAn);
  EXPECT_FALSE(k->anzeige().vpnDurch);
  EXPECT_FALSE(k->anzeige().nurVPN);
}

TEST_F(KabelTest, ExperteSpeichertUndErreichtDieArbeitsschlange) {
  auto k = baue();
  k->setzeExperte(true);
  EXPECT_EQ(einstellungen->wahrheit("experte"), true);
  // aufQ runs the check on the object's work queue, so it sees the internal copy only after the
  // change has been passed there.
  aufQ(*k, [&] { EXPECT_TRUE(k->experteIntern); });
  k->setzeExperte(false);
  aufQ(*k, [&] { EXPECT_FALSE(k->experteIntern); });
}

TEST_F(KabelTest, ProfilUebernehmenOhneGespeicherteSchalterSchaltetSieAus) {
  // Without stored switches, profilUebernehmen turns all three off, both on display and in the
  // internal copies, and writes the kept profile back to the store.
  auto k = baue(true);  // corporate edition: all three start on
  ASSERT_TRUE(k->anzeige().volltunnelAn && k->anzeige().vpnDurch && k->anzeige().nurVPN);
  k->profilUebernehmen();
  EXPECT_FALSE(k->anzeige().volltunnelAn);
  EXPECT_FALSE(k->anzeige().vpnDurch);
  EXPECT_FALSE(k->anzeige().nurVPN);
  EXPECT_EQ(k->anzeige().profil, "vpn");
  EXPECT_EQ(einstellungen->text("profil"), "vpn") << "the kept profile is stored again";
  // The internal copies live on the work queue, so they are read there.
  aufQ(*k, [&] {
    EXPECT_FALSE(k->volltunnelAnIntern);
    EXPECT_FALSE(k->vpnDurchIntern);
    EXPECT_FALSE(k->nurVPNIntern);
  });
}

TEST_F(KabelTest, ProfilUebernehmenNachDerErstenFrage) {
  auto k = baue();
  // What the first-start question stores for "Ja, VPN schützen".
  einstellungen->setze("profil", "vpn");
  // With all three switches stored as true, profilUebernehmen takes them over instead of clearing
  // them.
  einstellungen->setze("volltunnel", true);
  einstellungen->setze("vpnDurch", true);
  einstellungen->setze("nurVPN", true);
  k->profilUebernehmen();
  EXPECT_EQ(k->anzeige().profil, "vpn");
  EXPECT_TRUE(k->anzeige().volltunnelAn);
  EXPECT_TRUE(k->anzeige().vpnDurch);
  EXPECT_TRUE(k->anzeige().nurVPN);
}

}  // namespace
}  // namespace velmora
