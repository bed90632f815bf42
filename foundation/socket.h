// Socket helpers with fixed time budgets. Every wait is one poll on the single socket; a
// budget is shared by all waits of one call. The helpers never close the socket they are
// given (except SocketTcpOpenAndConnect on a failed connect).
#pragma once

#include <cstddef>
#include <cstdint>

int SocketSendLen(int sock, const void* data, int len);   // 1 all sent, 0 otherwise
// The one send-all loop. Sends len bytes in order and returns how many went out.
//   budget_ms > 0: non-blocking sends, waiting for write readiness up to budget_ms in all;
//   budget_ms = 0: only what the socket takes at once (never waits);
//   budget_ms < 0: the socket's own blocking sends (its send time limit bounds them).
// *failed (may be null) is set when a send failed or the peer went away, not when time ran out.
size_t SocketSendAll(int sock, const void* data, size_t len, int budget_ms,
                     bool* failed = nullptr);
// The same for a head and a body sent back to back without copying them together.
size_t SocketSendAll2(int sock, const void* head, size_t head_len, const void* body,
                      size_t body_len, int budget_ms, bool* failed = nullptr);
// Turns off the delay of small segments (live media: a reply followed by media must not wait
// for the peer's delayed acknowledgement).
void SocketSetNoDelay(int sock);
int SocketSend(int sock, const void* data, int len);      // bytes sent or -1
int SocketRecvLen(int sock, void* buf, int size);         // budget 1 s
int SocketRecvLenTimeout(int sock, void* buf, int size, int sec, int usec);
int IsSocketConnectIn(int listen_sock);                   // 1 pending connection, else 0
int SocketSetTimeout(int sock, int recv_sec, int send_sec);  // 0
void SocketSetBlock(int* sock);
void SocketSetNonBlocking(int sock);
void SocketSetReuse(int sock);
// TCP connect with 5 s send/receive limits; 1 connected (socket in *sock), 0 failed.
// In the sandbox a destination outside loopback is refused unless allowed (platform layer).
int SocketTcpOpenAndConnect(int* sock, const char* ip, int port);
// Waits up to timeout_us for sock to become writable: 1 ready, 0 time-out, -1 error.
int SocketWaitWritable(int sock, int timeout_us);
// Waits up to timeout_us for sock to become readable: 1 ready, 0 time-out, -1 error.
int SocketWaitReadable(int sock, int timeout_us);
// sendto through the outbound guard; returns sendto's result (-1 with EPERM when refused).
long SocketSendTo(int sock, const void* data, size_t len, const void* sockaddr_in_dest);
bool CheckStrIsIp(const char* text);
bool CheckStrIsIpRegExp(const char* text);
