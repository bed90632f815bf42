// The server's WAN address (which vehicles are told to stream to).
#pragma once

extern char gWanIp[20];

// Refreshes gWanIp: fixed address from "network.eth0.server_ip" when
// "network.eth0.enable_server_ip" is set (returns 0: not discovered), else the look-up path.
int SystemGetWanIp();
inline int StartSystem() { return SystemGetWanIp(); }
