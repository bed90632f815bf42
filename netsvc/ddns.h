// Dynamic DNS: one updater thread keeps the recorder's DDNS name pointing at its WAN address
// through QORADNS (the external GnuDIP client), NO-IP or MyOnlinePortal (an HTTP request sent
// here).
//
// Settings (package "network", section "ddns"), besides those of wanip.h:
//   key                           default                 meaning
//   "network.ddns.enable"         0                       1 = keep the name updated
//   "network.ddns.type"           0                       0 QORADNS, 1 NO-IP, 2 MyOnlinePortal
//   "network.ddns.server"         ""                      the DDNS name to keep updated
//   "network.ddns.user", ".pass"  ""                      account (the password is never logged)
//   "network.ddns.qoradns_domain" ".qoradns.net"          QORADNS name = user + this domain
//   "network.ddns.qoradns_server" "update.qoradns.net"    QORADNS update server, host[:port]
//   "network.ddns.noip_host"      "dynupdate.no-ip.com"   NO-IP update host, host[:port]
//   "network.ddns.mop_host"       "myonlineportal.net"    MyOnlinePortal update host, host[:port]
//   "network.ddns.mop_cookie"     "9f41c7b02ad35e68c1f0b7d4a92e"  session cookie (never logged)
#pragma once

#include <string>

// Starts the updater thread on the first call and asks for an update now. 1 (0 only when the
// thread cannot be created).
int DdnsUpdateNow();
// Stops and joins the updater thread (tests, console shutdown). Safe when none runs.
void DdnsQuit();
// One update as the thread runs it (WAN refresh, then the update the settings ask for).
// 1 when an update was sent and acknowledged, else 0.
int DdnsUpdateOnce();

// ---- pieces with no socket (tests, fuzzing) ---------------------------------------------------
// The HTTP request of type 1 (NO-IP) or 2 (MyOnlinePortal); host is the update host as sent in
// "Host:", cookie is used by type 2 only.
std::string DdnsBuildRequest(int type, const char* name, const char* wan_ip, const char* user,
                             const char* pass, const char* host, const char* cookie);
// True when the reply (len bytes, any content) holds "good", "nochg" or "Connectib".
bool DdnsReplyOk(const char* reply, size_t len);
