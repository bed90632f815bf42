// The server's WAN address (gWanIp): the fixed address from the configuration, or the address
// a check web server sees, found through the configured DNS servers; and the name look-up
// (ping of the DNS server, then the system's look-up tool) shared with DDNS and the report.
//
// Threads: start-up and the DDNS updater call SystemGetWanIp; the status reporter calls
// NsLookUpCommand. gWanIp is written here without a lock and read as text by the command
// builders (a reader may see a half-written address only while it changes); the address is
// first composed in a local buffer and copied whole. Nothing here keeps state between calls.
// Tools run through the tool runner with separate arguments (never a shell); a DNS server is
// used only when it is a dotted address the outbound guard allows, a name only when it is a
// plain host name, so no configured text can become a tool option.
#include "netsvc/wanip.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/socket.h"

char gWanIp[20];

namespace {

constexpr size_t kAddressMaxChars = 15;  // "255.255.255.255"
constexpr size_t kAddressReadBytes = 64;
constexpr size_t kHostMaxChars = 63;
constexpr int kHttpPort = 80;
constexpr int kDnsPort = 53;
constexpr int kPingAttempts = 3;
constexpr int kPingDeadlineSec = 5;
constexpr int kPingRunBudgetMs = 7000;
constexpr int kLookUpRunBudgetMs = 20000;
constexpr size_t kLookUpOutputMax = 8192;
constexpr size_t kReplyBufferSize = 1024;
constexpr int kReplyReads = 21;
constexpr int kReplyReadWaitMs = 2000;
constexpr char kPhrase[] = "Current IP Address:";
constexpr size_t kPhraseLen = sizeof(kPhrase) - 1;

const char* const kCheckServerKeys[2] = {"network.wancheck.server0", "network.wancheck.server1"};
const char* const kCheckServerDefaults[2] = {"checkip.dyndns.org", "checkip.dyndns.com"};

enum class LookUp { kOk, kNoAddress, kDnsDown };

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool ValidAddress(const char* s)
{
    return strlen(s) <= kAddressMaxChars && CheckStrIsIp(s);
}

bool DnsAllowed(const char* dns)
{
    in_addr a{};
    if (!ValidAddress(dns) || inet_pton(AF_INET, dns, &a) != 1) {
        return false;
    }
    return PlatformOutboundAllowed(a.s_addr);
}

std::string Joined(const std::vector<std::string>& argv)
{
    std::string s;
    for (const std::string& a : argv) {
        if (!s.empty()) {
            s += ' ';
        }
        s += a;
    }
    return s;
}

bool PingDns(const char* dns)
{
    char deadline[8];
    snprintf(deadline, sizeof deadline, "%d", kPingDeadlineSec);
    std::vector<std::string> argv = {"ping", "-c", "1", "-W", deadline, dns};
    std::string cmd = Joined(argv);
    for (int attempt = 1; attempt <= kPingAttempts; attempt++) {
        PutLogs("<NsLooKUp> try cmd[%s] ... %d\n", cmd.c_str(), attempt);
        if (PlatformRunTool(argv, true, kPingRunBudgetMs) == 0) {
            return true;
        }
        PutLogs("**** <NsLooKUp> ping %s failed!\n", dns);
    }
    return false;
}

LookUp Resolve(char* name, size_t size, const char* dns)
{
    char host[kHostMaxChars + 1];
    int unused = 0;
    if (size < kAddressMaxChars + 1 || !NetEndpointParse(name, host, sizeof host, &unused) ||
        strchr(name, ':') != nullptr) {
        PutLogs("**** <NsLooKUp> [%.63s] is no host name\n", name);
        return LookUp::kNoAddress;
    }
    if (ValidAddress(host)) {
        return LookUp::kOk;  // already an address: nothing to ask
    }
    if (!DnsAllowed(dns)) {
        PutLogs("**** <NsLooKUp> DNS server [%.63s] not usable\n", dns);
        return LookUp::kDnsDown;
    }
    if (!PingDns(dns)) {
        return LookUp::kDnsDown;
    }
    int port = kDnsPort;
    LIB_uci_get_int("network.eth0.dns_port", &port, kDnsPort);
    if (port < 1 || port > 65535) {
        PutLogs("**** <NsLooKUp> network.eth0.dns_port %d out of range, using %d\n", port,
                kDnsPort);
        port = kDnsPort;
    }
    std::vector<std::string> argv = {"nslookup"};
    if (port != kDnsPort) {
        argv.push_back("-port=" + std::to_string(port));
    }
    argv.push_back(host);
    argv.push_back(dns);
    std::string cmd = Joined(argv);
    PutLogs("<NSLookUp> cmd[%s]\n", cmd.c_str());
    std::string out;
    int rc = PlatformRunToolOutput(argv, &out, kLookUpOutputMax, kLookUpRunBudgetMs);
    if (rc < 0) {
        PutLogs("**** popen failed [%s]\n", cmd.c_str());
        return LookUp::kDnsDown;
    }
    char addr[kAddressMaxChars + 1];
    if (!NsLookUpParseOutput(out.data(), out.size(), dns, addr)) {
        return LookUp::kNoAddress;
    }
    PutLogs("<NsLooKUp> [%s] -> [%s]\n", host, addr);
    snprintf(name, size, "%s", addr);
    return LookUp::kOk;
}

// One receive of at most n bytes, waiting at most wait_ms: bytes read, 0 on close or time-out,
// -1 on error.
int RecvOnce(int sock, char* buf, size_t n, int wait_ms)
{
    pollfd p{sock, POLLIN, 0};
    int r = poll(&p, 1, wait_ms);
    if (r == 0) {
        return 0;
    }
    if (r < 0) {
        return -1;
    }
    ssize_t got = recv(sock, buf, n, 0);
    return got < 0 ? -1 : int(got);
}

// Asks one check server (its name already resolved to ip). 1 with out filled.
int AskCheckServer(const char* name, const char* ip, int port, char* out)
{
    PutLogs("<GetWanIp> Connect to CheckIpServer [%s:%d]\n", ip, port);
    int sock = -1;
    if (SocketTcpOpenAndConnect(&sock, ip, port) != 1) {
        PutLogs("**** <GetWanIp> %s:%d Socket Connect Failed \n", ip, port);
        return 0;
    }
    char req[256];
    if (port == kHttpPort) {
        snprintf(req, sizeof req, "GET / HTTP/1.1\r\nHost: %s\r\nUser-Agent: Mozilla/5.0\r\n\r\n",
                 name);
    } else {
        snprintf(req, sizeof req,
                 "GET / HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: Mozilla/5.0\r\n\r\n", name, port);
    }
    if (SocketSendLen(sock, req, int(strlen(req))) != 1) {
        PutLogs("**** <GetWanIp> %s:%d Http Get Error!\n", ip, port);
        close(sock);
        return 0;
    }
    char buf[kReplyBufferSize];
    size_t have = 0;
    for (int i = 0; i < kReplyReads; i++) {
        if (have == sizeof buf) {
            // Full of text without the answer: keep the tail, where a phrase cut by the end
            // of the buffer begins.
            constexpr size_t kKeep = kPhraseLen + 32;
            memmove(buf, buf + have - kKeep, kKeep);
            have = kKeep;
        }
        int n = RecvOnce(sock, buf + have, sizeof buf - have, kReplyReadWaitMs);
        if (n <= 0) {
            PutLogs("**** <GetWanIp> %s:%d Recv Error. \n", ip, port);
            break;
        }
        have += size_t(n);
        char addr[kAddressMaxChars + 1];
        if (WanIpFromReply(buf, have, addr)) {
            snprintf(out, 20, "%s", addr);
            PutLogs("<GetWanIp> Wan Ip = [%s]\n", out);
            shutdown(sock, SHUT_RDWR);
            close(sock);
            return 1;
        }
    }
    close(sock);
    return 0;
}

}  // namespace

bool NetEndpointParse(const char* text, char* host, size_t host_size, int* port)
{
    if (text == nullptr || host == nullptr || host_size == 0) {
        return false;
    }
    const char* colon = strchr(text, ':');
    size_t hlen = colon != nullptr ? size_t(colon - text) : strlen(text);
    if (hlen == 0 || hlen > kHostMaxChars || hlen >= host_size || text[0] == '-') {
        return false;
    }
    for (size_t i = 0; i < hlen; i++) {
        char c = text[i];
        bool ok =
            IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
        if (!ok) {
            return false;
        }
    }
    int p = kHttpPort;
    if (colon != nullptr) {
        const char* s = colon + 1;
        if (*s == '\0' || strlen(s) > 5) {
            return false;
        }
        p = 0;
        for (; *s != '\0'; s++) {
            if (!IsDigit(*s)) {
                return false;
            }
            p = p * 10 + (*s - '0');
        }
        if (p < 1 || p > 65535) {
            return false;
        }
    }
    memcpy(host, text, hlen);
    host[hlen] = '\0';
    *port = p;
    return true;
}

bool WanIpFromReply(const char* buf, size_t len, char* out)
{
    std::string_view text(buf, len);
    size_t at = text.find(kPhrase);
    if (at == std::string_view::npos) {
        return false;
    }
    size_t from = at + kPhraseLen;
    size_t end = text.find('<', from);
    if (end == std::string_view::npos) {
        return false;
    }
    while (from < end && !IsDigit(text[from])) {
        from++;
    }
    size_t run = from;
    while (run < end && (IsDigit(text[run]) || text[run] == '.')) {
        run++;
    }
    size_t n = run - from;
    if (n == 0 || n > kAddressMaxChars) {
        return false;
    }
    char addr[kAddressMaxChars + 1];
    memcpy(addr, text.data() + from, n);
    addr[n] = '\0';
    if (!CheckStrIsIp(addr) || strcmp(addr, "0.0.0.0") == 0) {
        return false;
    }
    memcpy(out, addr, n + 1);
    return true;
}

bool NsLookUpParseOutput(const char* text, size_t len, const char* dns, char* out)
{
    std::string_view all(text, len);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        std::string_view line =
            all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? all.size() : nl + 1;
        if (line.substr(0, 7) != "Address") {
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        size_t from = colon + 1;
        while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) {
            from++;
        }
        size_t run = from;
        while (run < line.size() && (IsDigit(line[run]) || line[run] == '.')) {
            run++;
        }
        size_t n = run - from;
        if (n == 0 || n > kAddressMaxChars) {
            continue;
        }
        char addr[kAddressMaxChars + 1];
        memcpy(addr, line.data() + from, n);
        addr[n] = '\0';
        if (!CheckStrIsIp(addr) || (dns != nullptr && strcmp(addr, dns) == 0)) {
            continue;
        }
        memcpy(out, addr, n + 1);
        return true;
    }
    return false;
}

int NsLookUpCommand(char* name, size_t size, const char* dns)
{
    if (name == nullptr || dns == nullptr) {
        return 0;
    }
    Resolve(name, size, dns);
    return ValidAddress(name) && CheckStrIsIpRegExp(name) ? 1 : 0;
}

int ToolsGetWanIp(char* out, const char* dns)
{
    for (int i = 0; i < 2; i++) {
        char endpoint[kAddressReadBytes + 8] = {};
        LIB_uci_get_str(kCheckServerKeys[i], endpoint, sizeof endpoint, kCheckServerDefaults[i]);
        char host[kHostMaxChars + 1];
        int port = kHttpPort;
        if (!NetEndpointParse(endpoint, host, sizeof host, &port)) {
            PutLogs("**** <GetWanIp> %s [%.63s] is no host[:port]\n", kCheckServerKeys[i],
                    endpoint);
            continue;
        }
        char ip[kHostMaxChars + 1];
        snprintf(ip, sizeof ip, "%s", host);
        LookUp r = Resolve(ip, sizeof ip, dns);
        if (r == LookUp::kDnsDown) {
            return 0;
        }
        if (r != LookUp::kOk || !ValidAddress(ip)) {
            PutLogs("**** <GetWanIp> [%s] isn't ip\n", ip);
            continue;
        }
        if (AskCheckServer(host, ip, port, out) == 1) {
            return 1;
        }
    }
    PutLogs("**** <GetWanIp> Failed\n");
    return 0;
}

int SystemGetWanIp()
{
    int fixed = 0;
    LIB_uci_get_int("network.eth0.enable_server_ip", &fixed, 0);
    // Read beyond the 15 characters of an address: a longer text is refused whole, never cut
    // into another, valid address.
    char ip[kAddressReadBytes] = {};
    if (fixed != 0) {
        LIB_uci_get_str("network.eth0.server_ip", ip, sizeof ip, "");
        if (!ValidAddress(ip)) {
            PutLogs("**** <%s> server_ip[%s] format is wrong\n", "SystemGetWanIp", ip);
            return 0;
        }
        memcpy(gWanIp, ip, kAddressMaxChars + 1);
        LIB_uci_set_str("network.eth0.wanip", gWanIp);
        if (LIB_uci_commit("network") != 0) {
            PutLogs("**** <%s> commit network failed\n", "SystemGetWanIp");
        }
        return 0;
    }
    char dns0[kAddressReadBytes] = {};
    char dns1[kAddressReadBytes] = {};
    LIB_uci_get_str("network.eth0.dns0", dns0, sizeof dns0, "8.8.8.8");
    LIB_uci_get_str("network.eth0.dns1", dns1, sizeof dns1, "168.95.1.1");
    char found[20] = {};
    int ok = ToolsGetWanIp(found, dns0);
    if (ok != 1) {
        ok = ToolsGetWanIp(found, dns1);
    }
    if (ok == 1) {
        memcpy(gWanIp, found, sizeof gWanIp);
    } else if (gWanIp[0] == '\0') {
        // Nothing learned yet in this process: the address last stored stands.
        LIB_uci_get_str("network.eth0.wanip", ip, sizeof ip, "");
        if (ValidAddress(ip)) {
            memcpy(gWanIp, ip, kAddressMaxChars + 1);
        }
    }
    // The address last known is stored in either case (unchanged after a failure).
    LIB_uci_set_str("network.eth0.wanip", gWanIp);
    if (LIB_uci_commit("network") != 0) {
        PutLogs("**** <%s> commit network failed\n", "SystemGetWanIp");
    }
    return ok == 1 ? 1 : 0;
}
