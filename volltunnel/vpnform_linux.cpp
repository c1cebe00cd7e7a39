/*
 * Reports the Linux VPN form for builds on this platform.
 */
#include "vpnwaechter.hpp"

namespace volltunnel {
VpnForm eigeneVpnForm() { return VpnForm::linuxOS; }
}  // namespace volltunnel
