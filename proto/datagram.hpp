// Datagram frames on a byte stream: a 2-byte big-endian length, then that many bytes of payload
// (0 to 65535). The UDP bridge carries one UDP datagram per frame, the DNS forwarder one message;
// the layout is that of DNS over TCP.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

namespace proto {

inline constexpr std::size_t maxDatagramm = 65535;

enum class Fehler {
  datagrammZuGross = 1,  // "datagramm zu groß": payload beyond 65535 bytes, nothing written
  unerwartetesEnde,      // the stream ended inside a frame
};
const std::error_category& fehlerKategorie();
std::error_code make_error_code(Fehler f);

}  // namespace proto

template <>
struct std::is_error_code_enum<proto::Fehler> : std::true_type {};

namespace proto {

// One frame read: the payload (possibly empty) or the error that ended the read.
struct Datagramm {
  std::vector<std::uint8_t> nutzlast;
  std::error_code fehler;
};

// Frame header plus payload in one buffer, or the "too big" error.
std::error_code rahmenBauen(std::span<const std::uint8_t> nutzlast, std::vector<std::uint8_t>& rahmen);

namespace detail {
inline constexpr auto alsTupel = asio::experimental::as_tuple(asio::use_awaitable);
}

// Writes the payload as one frame with a single write call, so that writers serialised by a lock
// never interleave frames. Takes no lock itself.
template <typename Schreiber>
asio::awaitable<std::error_code> WriteDatagram(Schreiber& schreiber, std::span<const std::uint8_t> nutzlast) {
  std::vector<std::uint8_t> rahmen;
  if (auto fehler = rahmenBauen(nutzlast, rahmen)) co_return fehler;
  auto [fehler, n] = co_await asio::async_write(schreiber, asio::buffer(rahmen), detail::alsTupel);
  (void)n;
  co_return fehler;
}

// Reads one frame. End of stream before the first byte is reported as asio::error::eof; an end
// after the first length byte or inside the payload as Fehler::unerwartetesEnde. One reader per
// stream only.
template <typename Leser>
asio::awaitable<Datagramm> ReadDatagram(Leser& leser) {
  std::uint8_t kopf[2];
  auto [fehler, n] = co_await asio::async_read(leser, asio::buffer(kopf), detail::alsTupel);
  if (fehler) {
    if (fehler == asio::error::eof && n > 0) fehler = make_error_code(Fehler::unerwartetesEnde);
    co_return Datagramm{{}, fehler};
  }
  Datagramm d;
  d.nutzlast.resize(std::size_t{kopf[0]} << 8 | kopf[1]);
  if (d.nutzlast.empty()) co_return d;
  auto [f2, n2] = co_await asio::async_read(leser, asio::buffer(d.nutzlast), detail::alsTupel);
  (void)n2;
  if (f2) {
    d.nutzlast.clear();
    d.fehler = f2 == asio::error::eof ? make_error_code(Fehler::unerwartetesEnde) : f2;
  }
  co_return d;
}

}  // namespace proto

