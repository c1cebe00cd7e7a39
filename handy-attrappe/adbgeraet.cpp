/*
 * Emulates the device side of the adb wire protocol over one TCP connection. adbVerbindung creates
 * a shared Transport whose laufen starts the only writer coroutine and then runs the reader until
 * the connection ends. The reader checks each message and dispatches it: CNXN and AUTH form the
 * handshake, and OPEN spawns one strom coroutine per stream. Each stream connects to the API port
 * or the SOCKS port, sends its data upward one WRTE at a time and waits for OKAY, while zumZiel
 * writes incoming WRTE payloads to the target and acknowledges each one after writing it. Signals
 * wake waiting coroutines, and shared_ptr copies keep Transport and Strom alive while their
 * coroutines run.
 */
#include "adbgeraet.hpp"

#include "protokoll.hpp"
#include "werkzeug.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <deque>
#include <map>
#include <memory>
#include <random>

namespace attrappe {

using asio::ip::tcp;
using namespace std::chrono_literals;

namespace adb {

namespace {

// Appends the word least significant byte first, so 0x01020304 becomes the bytes 04 03 02 01.
void wort(std::vector<std::uint8_t>& aus, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) aus.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
}

std::uint32_t wortLesen(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

// Builds the six-word header: command, both arguments, payload length, the plain byte sum of the
// payload and the command XOR all-ones. For example, "ab" gives a sum of 97 + 98 = 195.
std::vector<std::uint8_t> nachricht(std::uint32_t befehl, std::uint32_t arg0, std::uint32_t arg1, std::string_view daten) {
  std::uint32_t summe = 0;
  for (unsigned char z : daten) summe += z;
  std::vector<std::uint8_t> aus;
  aus.reserve(kopfLaenge + daten.size());
  for (std::uint32_t w : {befehl, arg0, arg1, static_cast<std::uint32_t>(daten.size()), summe, befehl ^ 0xffffffffu})
    wort(aus, w);
  aus.insert(aus.end(), daten.begin(), daten.end());
  return aus;
}

std::optional<Kopf> kopfLesen(const std::array<std::uint8_t, kopfLaenge>& roh) {
  Kopf k{wortLesen(&roh[0]), wortLesen(&roh[4]), wortLesen(&roh[8]), wortLesen(&roh[12]), wortLesen(&roh[16])};
  // The last word must be the bitwise inverse of the command. Otherwise the header is rejected and
  // the reader drops the connection.
  if (wortLesen(&roh[20]) != (k.befehl ^ 0xffffffffu)) return {};
  return k;
}

std::optional<std::uint16_t> tcpDienst(std::string_view dienst) {
  while (!dienst.empty() && dienst.back() == '\0') dienst.remove_suffix(1);
  if (!dienst.starts_with("tcp:")) return {};
  dienst.remove_prefix(4);
  for (std::string_view host : {"localhost:", "127.0.0.1:"})
    if (dienst.starts_with(host)) dienst.remove_prefix(host.size());
  // Checking for at most five digits keeps std::stoul away from empty, signed or oversized text
  // before the range check.
  if (dienst.empty() || dienst.size() > 5 || !std::all_of(dienst.begin(), dienst.end(), [](char z) { return z >= '0' && z <= '9'; }))
    return {};
  unsigned port = std::stoul(std::string(dienst));
  if (port == 0 || port > 65535) return {};
  return static_cast<std::uint16_t>(port);
}

}  // namespace adb

namespace {

// One stream between a service on the phone and the adb server. The server sends one WRTE at
// a time and waits for our OKAY; we do the same in the other direction.
struct Strom {
  // eigen is the id this side assigns and fremd is the server's id. Each message for the stream
  // carries one in arg0 and the other in arg1.
  Strom(const asio::any_io_executor& ex, std::uint32_t eigen, std::uint32_t fremd)
      : eigen(eigen), fremd(fremd), ziel(ex), zielSignal(ex), okaySignal(ex) {}
  std::uint32_t eigen, fremd;
  tcp::socket ziel;
  std::deque<std::string> zumZiel;  // payloads of WRTE not yet written to the service
  Signal zielSignal, okaySignal;
  bool okay = false;    // our last WRTE was acknowledged
  bool hostZu = false;  // the server closed the stream (or the transport ended)
  bool zu = false;      // we closed it
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // von_ falls back to "?" when the peer's address cannot be read, so log lines still have
  // something to show.
  Transport(tcp::socket s, AdbEinstellung e) : sock_(std::move(s)), e_(std::move(e)), ausgangSignal_(sock_.get_executor()) {
    asio::error_code f;
    auto ep = sock_.remote_endpoint(f);
    von_ = f ? "?" : endpunktText(ep);
  }

  // Once the reader returns, ende_ stops further sends. Closing the socket and waking the writer
  // lets schreiber leave its wait, and marking every stream host-closed lets their coroutines
  // finish.
  asio::awaitable<void> laufen() {
    asio::co_spawn(sock_.get_executor(), schreiber(shared_from_this()), asio::detached);
    co_await leser();
    ende_ = true;
    asio::error_code ignoriert;
    sock_.close(ignoriert);
    ausgangSignal_.wecken();
    for (auto& [id, strom] : stroeme_) hostGeschlossen(*strom);
    stroeme_.clear();
    if (verbunden_) protokoll("adb: Verbindung von " + von_ + " beendet");
  }

 private:
  // Only queues the message. After the transport has ended it is dropped silently, so callers need
  // no check of their own.
  void senden(std::uint32_t befehl, std::uint32_t a0, std::uint32_t a1, std::string_view daten = {}) {
    if (ende_) return;
    ausgang_.push_back(adb::nachricht(befehl, a0, a1, daten));
    ausgangSignal_.wecken();
  }

  // The only writer of the transport, so messages never interleave.
  static asio::awaitable<void> schreiber(std::shared_ptr<Transport> t) {
    while (!t->ende_) {
      if (t->ausgang_.empty()) {
        co_await t->ausgangSignal_.warten();
        continue;
      }
      // Writes the front message completely before popping it, so every message goes out whole and
      // in queue order.
      auto [f, n] = co_await asio::async_write(t->sock_, asio::buffer(t->ausgang_.front()), mitFehler);
      if (f) break;
      t->ausgang_.pop_front();
    }
    asio::error_code ignoriert;
    t->sock_.close(ignoriert);  // ends the reader too
  }

  asio::awaitable<void> leser() {
    std::array<std::uint8_t, adb::kopfLaenge> roh{};
    std::string daten;
    while (true) {
      // A failed read, including the close from schreiber or laufen, ends the reader without a log
      // line.
      auto [f1, n1] = co_await asio::async_read(sock_, asio::buffer(roh), mitFehler);
      if (f1) co_return;
      auto kopf = adb::kopfLesen(roh);
      // A header whose magic does not match, or whose length exceeds adb::maxdata, ends the
      // connection before the payload is read.
      if (!kopf || kopf->laenge > adb::maxdata) {
        protokoll("adb: " + von_ + " sendet Unsinn, Verbindung getrennt");
        co_return;
      }
      daten.resize(kopf->laenge);
      auto [f2, n2] = co_await asio::async_read(sock_, asio::buffer(daten), mitFehler);
      if (f2) co_return;
      verarbeiten(*kopf, daten);
    }
  }

  // CNXN and AUTH are handled before the connected check, because they are how a connection
  // becomes connected.
  void verarbeiten(const adb::Kopf& k, const std::string& daten) {
    switch (k.befehl) {
      case adb::CNXN: return verbinden(k);
      case adb::AUTH: return authBeantworten(k);
    }
    if (!verbunden_) return;  // nothing but the handshake before the device is accepted
    switch (k.befehl) {
      case adb::OPEN: return oeffnen(k.arg0, daten);
      case adb::OKAY:
        // In OKAY and CLSE the server's arg1 is our own id (eigen), which is the key of stroeme_.
        if (auto s = finden(k.arg1)) {
          s->okay = true;
          s->okaySignal.wecken();
        }
        return;
      case adb::WRTE:
        // WRTE for a stream this side already closed is discarded without an OKAY.
        if (auto s = finden(k.arg1); s && !s->zu) {
          s->zumZiel.push_back(daten);
          s->zielSignal.wecken();
        }
        return;
      case adb::CLSE:
        if (auto s = finden(k.arg1)) {
          hostGeschlossen(*s);
          stroeme_.erase(k.arg1);
        }
        return;
    }
  }

  void verbinden(const adb::Kopf& k) {
    if (e_.unautorisiert) {
      protokoll("adb: " + von_ + " meldet sich an; Gerät nicht autorisiert (AUTH-Anfrage)");
      return authAnfrage();
    }
    // The payload size used for reads is the host's value, or 4096 if it sent 0, clamped between
    // 256 and adb::maxdata. For example, arg1 100 gives 256.
    maxdata_ = std::clamp<std::uint32_t>(k.arg1 ? k.arg1 : 4096, 256, adb::maxdata);
    std::string banner = "device::ro.product.name=attrappe;ro.product.model=" + e_.modell +
                         ";ro.product.device=attrappe;features=";
    // The reply uses the lower of the host's protocol version and our own.
    senden(adb::CNXN, std::min(k.arg0, adb::version), adb::maxdata, banner);
    // Logged only on the first CNXN, since a host may repeat the handshake.
    if (!verbunden_) protokoll("adb: Gerät verbunden mit " + von_ + " (Modell " + e_.modell + ")");
    verbunden_ = true;
  }

  // A token that no signature will ever satisfy: the phone's user never confirms this Mac.
  void authAnfrage() {
    // Twenty random bytes are drawn fresh for each request.
    std::random_device zufall;
    std::string token(20, '\0');
    for (auto& z : token) z = static_cast<char>(zufall() & 0xff);
    senden(adb::AUTH, 1, 0, token);
  }

  void authBeantworten(const adb::Kopf& k) {
    if (!e_.unautorisiert) return;
    // arg0 2 carries a signature, which is refused by asking again with a new token.
    if (k.arg0 == 2) authAnfrage();  // a signature: refused, ask again
    // A public key (3) would show the dialog on a phone; nobody answers it here.
  }

  std::shared_ptr<Strom> finden(std::uint32_t id) {
    auto it = stroeme_.find(id);
    return it == stroeme_.end() ? nullptr : it->second;
  }

  // Wakes both waiters of the stream so that neither strom nor zumZiel stays blocked after the
  // close.
  void hostGeschlossen(Strom& s) {
    s.hostZu = true;
    s.zielSignal.wecken();
    s.okaySignal.wecken();
  }

  void oeffnen(std::uint32_t fremd, const std::string& dienst) {
    // An OPEN with remote id 0 is ignored. Local ids start at 1 and only increase.
    if (fremd == 0) return;
    auto s = std::make_shared<Strom>(sock_.get_executor(), naechsteId_++, fremd);
    stroeme_[s->eigen] = s;
    asio::co_spawn(sock_.get_executor(), strom(shared_from_this(), s, dienst), asio::detached);
  }

  // Closes our side once; the server learns it with CLSE unless it closed first.
  void schliessen(Strom& s) {
    // The zu flag makes repeated calls from strom, zumZiel and shell harmless.
    if (s.zu) return;
    s.zu = true;
    if (!s.hostZu) senden(adb::CLSE, s.eigen, s.fremd);
    stroeme_.erase(s.eigen);
    s.zielSignal.wecken();
  }

  static asio::awaitable<void> strom(std::shared_ptr<Transport> t, std::shared_ptr<Strom> s, std::string dienst) {
    auto port = adb::tcpDienst(dienst);
    std::uint16_t wohin = 0;
    // Only phone ports 8080 and 1080 are mapped, to the configured API and SOCKS ports on e_.ziel.
    if (port == 8080) wohin = t->e_.apiPort;
    if (port == 1080) wohin = t->e_.socksPort;
    // A shell: service is served locally, before the port check refuses it.
    if (dienst.starts_with("shell:")) {
      co_await t->shell(s, dienst.substr(6));
      co_return;
    }
    if (!wohin) {
      // Nothing listens on that port of the phone.
      s->hostZu = true;  // a refused OPEN is answered with CLSE(0, …) and nothing else
      t->senden(adb::CLSE, 0, s->fremd);
      t->stroeme_.erase(s->eigen);
      co_return;
    }
    // The connect has a 5 s limit. An empty result from mitFrist is treated as a timeout.
    auto verbunden = co_await mitFrist(s->ziel.async_connect(tcp::endpoint(t->e_.ziel, wohin), mitFehler), 5s);
    asio::error_code f = verbunden ? std::get<0>(*verbunden) : asio::error::timed_out;
    // The server may have closed the stream while the connect was pending. In that case no CLSE is
    // sent, because the server already knows.
    if (f || s->hostZu) {
      if (!s->hostZu) t->senden(adb::CLSE, 0, s->fremd);
      s->hostZu = true;
      t->stroeme_.erase(s->eigen);
      co_return;
    }
    // OKAY with both ids tells the server the stream is open.
    t->senden(adb::OKAY, s->eigen, s->fremd);
    asio::co_spawn(t->sock_.get_executor(), zumZiel(t, s), asio::detached);
    // Each read is capped at the negotiated maxdata_, so no WRTE payload exceeds what the host
    // accepted.
    std::string puffer(t->maxdata_, '\0');
    while (!s->hostZu && !t->ende_) {
      auto [fl, n] = co_await s->ziel.async_read_some(asio::buffer(puffer), mitFehler);
      if (fl || s->hostZu) break;
      // Only one WRTE is outstanding at a time. The loop waits for the server's OKAY before
      // reading more from the target.
      s->okay = false;
      t->senden(adb::WRTE, s->eigen, s->fremd, std::string_view(puffer.data(), n));
      while (!s->okay && !s->hostZu && !t->ende_) co_await s->okaySignal.warten();
    }
    t->schliessen(*s);
  }

  // Writes what the server sent to the service, acknowledging each WRTE only once it is
  // written, so a slow service slows the server down instead of piling up data here. Data
  // still queued when either side closes is written before the service's connection closes.
  static asio::awaitable<void> zumZiel(std::shared_ptr<Transport> t, std::shared_ptr<Strom> s) {
    while (true) {
      if (s->zumZiel.empty()) {
        // Breaks only once the queue is empty, so payloads that arrived before a close are still
        // written.
        if (s->zu || s->hostZu) break;
        co_await s->zielSignal.warten();
        continue;
      }
      auto [f, n] = co_await asio::async_write(s->ziel, asio::buffer(s->zumZiel.front()), mitFehler);
      if (f) break;
      s->zumZiel.pop_front();
      // The OKAY goes out only after the write, which is what throttles a fast host against a slow
      // service.
      if (!s->zu && !s->hostZu) t->senden(adb::OKAY, s->eigen, s->fremd);
    }
    t->schliessen(*s);
    asio::error_code ignoriert;
    s->ziel.shutdown(tcp::socket::shutdown_both, ignoriert);
    s->ziel.close(ignoriert);
  }

  // Just enough of a shell for the questions a host may ask a device about itself.
  asio::awaitable<void> shell(std::shared_ptr<Strom> s, std::string befehl) {
    while (!befehl.empty() && befehl.back() == '\0') befehl.pop_back();
    // A fixed property table answers getprop, either for all keys or for one.
    std::map<std::string, std::string> eigenschaften{{"ro.product.model", e_.modell},
                                                     {"ro.product.name", "attrappe"},
                                                     {"ro.product.device", "attrappe"},
                                                     {"ro.product.manufacturer", "Velmora"},
                                                     {"ro.build.version.sdk", "34"},
                                                     {"ro.build.version.release", "14"}};
    std::string ausgabe;
    if (befehl == "getprop") {
      for (auto& [k, v] : eigenschaften) ausgabe += "[" + k + "]: [" + v + "]\n";
    } else if (befehl.starts_with("getprop ")) {
      auto it = eigenschaften.find(befehl.substr(8));
      // An unknown key gives a single empty line.
      ausgabe = (it == eigenschaften.end() ? "" : it->second) + "\n";
    } else {
      ausgabe = "/system/bin/sh: " + befehl + ": inaccessible or not found\n";
    }
    // OKAY opens the stream before the single WRTE carrying the whole output. The stream is closed
    // after its acknowledgement or after a close.
    senden(adb::OKAY, s->eigen, s->fremd);
    s->okay = false;
    senden(adb::WRTE, s->eigen, s->fremd, ausgabe);
    while (!s->okay && !s->hostZu && !ende_) co_await s->okaySignal.warten();
    schliessen(*s);
  }

  tcp::socket sock_;
  AdbEinstellung e_;
  std::string von_;
  // Each entry is one complete encoded message, consumed only by schreiber.
  std::deque<std::vector<std::uint8_t>> ausgang_;
  Signal ausgangSignal_;
  bool ende_ = false;
  bool verbunden_ = false;
  // Used until a CNXN sets the negotiated value.
  std::uint32_t maxdata_ = 4096;
  std::uint32_t naechsteId_ = 1;
  // Ordered by our id. An erased id is never reused, because naechsteId_ only grows.
  std::map<std::uint32_t, std::shared_ptr<Strom>> stroeme_;
};

}  // namespace

asio::awaitable<void> adbVerbindung(tcp::socket verbindung, AdbEinstellung einstellung) {
  // The Transport lives in a shared_ptr because schreiber and every stream coroutine keep their
  // own copy and may outlive laufen.
  auto t = std::make_shared<Transport>(std::move(verbindung), std::move(einstellung));
  co_await t->laufen();
}

}  // namespace attrappe
