// Fuzzes what outsiders send the helper: the front's greeting and request parsing, the frame
// reader, and the target text of log lines. The first byte picks the reader; the rest is the
// stream it gets.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include <datagram.hpp>
#include <socks.hpp>

namespace {

// A stream over a fixed byte sequence; writes are swallowed.
class Speicherstrom {
 public:
  using executor_type = asio::any_io_executor;
  // Only a view of the bytes is kept, so the input buffer must outlive the stream.
  Speicherstrom(executor_type ausfuehrer, std::span<const std::uint8_t> daten) : ausfuehrer_(ausfuehrer), rest_(daten) {}
  executor_type get_executor() { return ausfuehrer_; }

  template <typename Puffer, typename Token>
  auto async_read_some(const Puffer& puffer, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const Puffer& p) {
          // Copies as much as fits and advances past it.
          std::size_t n = asio::buffer_copy(p, asio::buffer(rest_.data(), rest_.size()));
          rest_ = rest_.subspan(n);
          std::error_code f;
          // EOF only when nothing is left and the buffer is non-empty; a zero-size read succeeds
          // with 0.
          if (n == 0 && asio::buffer_size(p) > 0) f = asio::error::eof;
          // The completion is posted, so the handler never runs inside the initiating call.
          asio::post(ausfuehrer_, [h = std::move(handler), f, n]() mutable { std::move(h)(f, n); });
        },
        token, puffer);
  }

  template <typename Puffer, typename Token>
  auto async_write_some(const Puffer& puffer, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const Puffer& p) {
          // Writes report their full size without storing anything.
          std::size_t n = asio::buffer_size(p);
          asio::post(ausfuehrer_, [h = std::move(handler), n]() mutable { std::move(h)(std::error_code{}, n); });
        },
        token, puffer);
  }

 private:
  executor_type ausfuehrer_;
  std::span<const std::uint8_t> rest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  // Empty input has no selector byte.
  if (groesse == 0) return 0;
  std::span<const std::uint8_t> strom(daten + 1, groesse - 1);
  asio::io_context io;
  Speicherstrom s(io.get_executor(), strom);
  // An even first byte runs the SOCKS request reader, an odd one the frame reader.
  if (daten[0] % 2 == 0) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      if (auto anfrage = co_await volltunnel::socksAnfrageLesen(s)) (void)volltunnel::zielText(anfrage->bytes);
    }, asio::detached);
  } else {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        // Frames are read until the reader reports an error, for example EOF at the end of the
        // bytes.
        auto d = co_await proto::ReadDatagram(s);
        if (d.fehler) break;
        // A payload over `maxDatagramm` traps, so the fuzzer records a crash.
        if (d.nutzlast.size() > proto::maxDatagramm) __builtin_trap();
      }
    }, asio::detached);
  }
  // The coroutines capture `s` by reference, and `s` lives until `run` returns.
  io.run();
  (void)volltunnel::zielText(strom);
  return 0;
}
