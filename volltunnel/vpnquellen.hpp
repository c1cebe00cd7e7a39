// Readers for what the VPN watcher learns from the system's tools: WireGuard's endpoints, the
// OpenVPN sockets of lsof, host routes of the routing table (macOS netstat, Linux ip route),
// the system's VPN services (macOS scutil, Linux NetworkManager) and the targets file.
// All of it is outside input: every reader takes any bytes and never fails.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <functional>
#include <vector>

namespace volltunnel {

bool istIPv4(std::string_view text);
bool istIP(std::string_view text);  // IPv4 or IPv6
// "host:port" or "[v6]:port"; an empty result when the text has no port part.
std::pair<std::string, bool> hostAusEndpunkt(std::string_view endpunkt);
// Loopback or link-local unicast (IPv4 or IPv6); false for text that is no address.
bool istLokal(std::string_view adresse);
// A public IPv4 address: not loopback, link-local, private, unspecified, multicast, nor in
// 100.64.0.0/10, 198.18.0.0/15 or 0.0.0.0/8.
bool oeffentlich(std::string_view adresse);

std::vector<std::string_view> zeilen(std::string_view text);

struct WgEndpunkt {
  std::string schnittstelle;
  std::string adresse;  // IPv4 only
};
// "wg show all endpoints": interface, peer key, endpoint per line.
std::vector<WgEndpunkt> wireguardEndpunkte(std::string_view ausgabe);

// lsof -nP -a -c openvpn -i: the IPv4 peers of OpenVPN's sockets, in order, without duplicates.
std::vector<std::string> openvpnGegenstellen(std::string_view ausgabe);

// macOS netstat -rn -f inet: host routes to public addresses through the physical network or
// already through the tunnel gateway; in order, duplicates kept.
std::vector<std::string> vpnEndpunkteAusRouten(std::string_view ausgabe, std::string_view gegenstelle);
// The same from Linux "ip -4 route show"; `physisch` tells the physical interfaces.
std::vector<std::string> vpnEndpunkteAusIpRoute(std::string_view ausgabe, std::string_view gegenstelle,
                                                const std::function<bool(std::string_view)>& physisch);

// macOS "route -n get A": does the route for A already point at the gateway?
bool routeLiegtMac(std::string_view ausgabe, std::string_view adresse, std::string_view gegenstelle);
// Linux "ip -4 route show exact A/32": the same question.
bool routeLiegtLinux(std::string_view ausgabe, std::string_view adresse, std::string_view gegenstelle);

struct VpnDienst {
  std::string kennung;       // scutil's service ID, NetworkManager's UUID
  std::string beschreibung;  // the text the label starts with
};
// "scutil --nc list": the connected services.
std::vector<VpnDienst> scutilDienste(std::string_view ausgabe);
// "scutil --nc show ID": the configured servers (CommRemoteAddress, RemoteAddress, ServerAddress).
std::vector<std::string> scutilServer(std::string_view ausgabe);
// "nmcli -t -f UUID,TYPE,NAME connection show --active": the active VPN connections.
std::vector<VpnDienst> nmcliDienste(std::string_view ausgabe);
// "nmcli -g vpn.data connection show uuid U": the servers in the plugin's settings.
std::vector<std::string> nmcliServer(std::string_view ausgabe);

// The targets file: trimmed lines, no empty lines, no "#" comments, IPv4 addresses only;
// in file order without duplicates.
std::vector<std::string> zieleAusText(std::string_view text);

}  // namespace volltunnel
