/*
 * Reports the macOS VPN form for builds on this platform.
 */
#include "vpnwaechter.hpp"

namespace volltunnel {
VpnForm eigeneVpnForm() { return VpnForm::macOS; }
}  // namespace volltunnel
