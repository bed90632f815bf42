// The server's WAN address (which vehicles are told to stream to) and the name look-up that
// the WAN check, the DDNS updater and the status report share.
//
// Settings (package "network"):
//   key                          default                meaning
//   "network.eth0.enable_server_ip" 0                   1 = the WAN address is fixed
//   "network.eth0.server_ip"     ""                     the fixed address
//   "network.eth0.wanip"         (written)              the address last found
//   "network.eth0.dns0"          "8.8.8.8"              first DNS server
//   "network.eth0.dns1"          "168.95.1.1"           second DNS server
//   "network.eth0.dns_port"      53                     UDP port of the DNS servers (1-65535)
//   "network.wancheck.server0"   "checkip.dyndns.org"   first WAN check web server, host[:port]
//   "network.wancheck.server1"   "checkip.dyndns.com"   second one
// An endpoint "host[:port]" takes port 80 when none is given; a host that is already a dotted
// IPv4 address is used as it is (no look-up).
#pragma once

#include <cstddef>

extern char gWanIp[20];

// Refreshes gWanIp: fixed address from "network.eth0.server_ip" when
// "network.eth0.enable_server_ip" is set (returns 0: not discovered), else ToolsGetWanIp through
// dns0, then dns1 (1 when an address was discovered).
int SystemGetWanIp();
inline int StartSystem()
{
    return SystemGetWanIp();
}

// Asks the two check servers for the address; out (20 bytes) receives it. 1 on success.
int ToolsGetWanIp(char* out, const char* dns);

// Replaces the host name in name (size bytes, at least 16) by its IPv4 address as answered by
// DNS server dns (pinged first, three attempts). 1 when name then holds a dotted address.
int NsLookUpCommand(char* name, size_t size, const char* dns);

// ---- pieces with no socket or tool (tests, fuzzing) ------------------------------------------
// Splits "host[:port]" (port 1-65535, default 80). False for an empty or malformed text, a host
// of more than 63 characters or with characters outside [A-Za-z0-9.-] (or a leading '-').
bool NetEndpointParse(const char* text, char* host, size_t host_size, int* port);
// The address in a check server's reply: after "Current IP Address:" and before the next '<',
// from the first digit the run of digits and dots; at most 15 characters, a valid address
// other than 0.0.0.0. out: 16 bytes. False when the reply holds none.
bool WanIpFromReply(const char* buf, size_t len, char* out);
// The first address of an "Address" line of the look-up tool's output that differs from dns.
// out: 16 bytes. False when there is none.
bool NsLookUpParseOutput(const char* text, size_t len, const char* dns, char* out);
