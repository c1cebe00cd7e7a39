#include "pipe.hpp"

#include <vector>

namespace proto::detail {
namespace {
// A few buffers per thread are kept for reuse; busy moments beyond that allocate and free.
constexpr std::size_t vorratHoechstens = 16;
thread_local std::vector<Puffer> vorrat;
}  // namespace

Puffer pufferLeihen() {
  if (vorrat.empty()) return Puffer{std::unique_ptr<char[]>(new char[Puffer::groesse])};
  Puffer p = std::move(vorrat.back());
  vorrat.pop_back();
  return p;
}

void pufferZurueck(Puffer p) {
  if (vorrat.size() < vorratHoechstens) vorrat.push_back(std::move(p));
}

}  // namespace proto::detail
