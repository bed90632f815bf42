// LAN discovery responder: answers every "FSRC" query on UDP 55487 with one datagram that
// describes this recorder (MAC, host name, addresses, service ports, model).
//
// Item layout (query and reply):  0 "FSRC" | 4 code, u32 LE | 8 value text | LF after it.
//
// Settings: "system.info.mac_addr", "system.ini.hostname", "network.eth0.ip", ".netmask",
// ".gateway" (the reply's values); "network.searcher.reply_ip" (default "255.255.255.255", the
// reply's destination; loopback in the sandbox), "network.searcher.port" (default 55487, the
// port listened on), "network.searcher.reply_port" (default: the same port, the reply's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kSearcherPort = 55487;
constexpr size_t kSearcherItemHead = 8;
constexpr size_t kSearcherValueMax = 255;
constexpr uint32_t kSearcherCodeQuery = 3;

// Starts SearcherThd. 1 started, 0 failed.
int SearcherStart();
// Stops and joins it (tests). Safe when none runs.
void SearcherQuit();

// True when the datagram is a query (see the thread's rules in searcher.cpp).
bool SearcherIsQuery(const uint8_t* data, size_t len);
// Appends one item.
void SearcherPutItem(std::string* out, uint32_t code, const std::string& value);
// The reply items in their order, from the settings.
std::string SearcherBuildReply();
