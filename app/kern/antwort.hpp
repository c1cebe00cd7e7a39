// The phone's JSON answer and its parts. Filled in with the phone client.
#pragma once

namespace velmora {

struct Antwort {};

}  // namespace velmora
