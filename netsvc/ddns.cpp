// Dynamic DNS updater: the thread DdnsUpdateThd and one update (DdnsUpdateOnce).
//
// Threads: DdnsUpdateThd (created once by DdnsUpdateNow) runs every update; DdnsUpdateNow may
// be called from any thread and only raises the request flag and wakes the thread. gWakeMutex
// guards the flag and the quit request. The thread waits in poll on an eventfd with a 1 s bound:
// an update runs when requested or when 60 s (time of day, ClockNow) passed since the last one.
// Secrets: the account password and the MyOnlinePortal cookie are never logged; the request
// that carries the credentials is never logged either. The QORADNS client takes the account on
// its command line ("-u user:password"): it is started with separate arguments, never through
// a shell, and its command line is logged with the password masked.
// Not done here: the GnuDIP exchange itself (the external client does it).
#include "netsvc/ddns.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "foundation/base64.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/socket.h"
#include "foundation/thread.h"
#include "netsvc/wanip.h"

namespace {

constexpr int kIdleSec = 60;
constexpr int kWaitStepMs = 1000;
constexpr int kDdnsThreadPri = 2;
constexpr size_t kTextBytes = 128;
constexpr size_t kReplyMax = 512;
constexpr size_t kCookieMaxChars = 64;
constexpr int kKillBudgetMs = 5000;

constexpr const char* kServiceNames[3] = {"QORADNS", "NO-IP", "MyOnlinePortal"};

std::mutex gWakeMutex;
int gWakeFd = -1;              // eventfd: written by DdnsUpdateNow and DdnsQuit
bool gDdnsUpdateOnce = false;  // gWakeMutex
bool gQuit = false;            // gWakeMutex
bool gRunning = false;         // gWakeMutex
OSA_ThrHndl gThread;

std::string Setting(const char* key, const char* def)
{
    char buf[kTextBytes] = {};
    LIB_uci_get_str(key, buf, sizeof buf, def);
    return buf;
}

// Resolves name through dns0, then dns1, into ip (64 bytes). 1 on success.
int ResolveTwice(const char* name, char* ip, size_t size, const char* dns0, const char* dns1)
{
    snprintf(ip, size, "%s", name);
    if (NsLookUpCommand(ip, size, dns0) == 1) {
        return 1;
    }
    snprintf(ip, size, "%s", name);
    return NsLookUpCommand(ip, size, dns1);
}

bool IsHostName(const std::string& s)
{
    char host[kTextBytes];
    int port = 0;
    return s.find(':') == std::string::npos &&
           NetEndpointParse(s.c_str(), host, sizeof host, &port);
}

bool IsToken(const std::string& s)
{
    if (s.empty() || s.size() > kCookieMaxChars) {
        return false;
    }
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!ok) {
            return false;
        }
    }
    return true;
}

void UpdateQoradns(const std::string& server, const std::string& user, const std::string& pass,
                   const char* dns0, const char* dns1)
{
    std::string fqdn = user + Setting("network.ddns.qoradns_domain", ".qoradns.net");
    char ip[kTextBytes];
    if (!IsHostName(fqdn) || ResolveTwice(fqdn.c_str(), ip, sizeof ip, dns0, dns1) != 1) {
        PutLogs("**** <DDNS> QORADNS NsLookUpCommand [%s] failed\n", fqdn.c_str());
    } else if (strcmp(ip, gWanIp) == 0) {
        PutLogs("<DDNS> QORADNS real wan_ip[%s] == ip[%s] from FQDN[%s]\n", gWanIp, ip,
                fqdn.c_str());
        return;
    }
    std::string endpoint = Setting("network.ddns.qoradns_server", "update.qoradns.net");
    char host[kTextBytes];
    int port = 0;
    char upd[kTextBytes];
    if (!NetEndpointParse(endpoint.c_str(), host, sizeof host, &port) ||
        ResolveTwice(host, upd, sizeof upd, dns0, dns1) != 1) {
        PutLogs("**** <DDNS> QORADNS NsLookUpCommand [%s] failed\n", endpoint.c_str());
        return;
    }
    PutLogs("**** <DDNS> QORADNS real wan_ip[%s] != ip[%s] from NSLookup name[%s]\n", gWanIp, ip,
            fqdn.c_str());
    PlatformRunTool({"killall", "ez-ipupdate"}, true, kKillBudgetMs);
    std::string to = upd;
    if (endpoint.find(':') != std::string::npos) {
        to.push_back(':');
        to += std::to_string(port);
    }
    // The client takes its account only as "-u user:password" on its command line (the only
    // interface the server relies on), so the secret is passed there, never logged.
    std::vector<std::string> argv = {
        "ez-ipupdate",     "-i", "eth0", "-h", server, "-S", "gnudip", "-u",
        user + ":" + pass, "-a", gWanIp, "-s", to};
    int rc = PlatformRunTool(argv, false);
    PutLogs("<DDNS> QORADNS %s: ez-ipupdate -i eth0 -h %s -S gnudip -u %s:****** -a %s -s %s\n",
            rc == 0 ? "started" : "could not start", server.c_str(), user.c_str(), gWanIp,
            to.c_str());
}

int UpdateHttp(int type, const std::string& server, const std::string& user,
               const std::string& pass, const char* dns0, const char* dns1)
{
    const char* svc = kServiceNames[type];
    char ip[kTextBytes];
    if (!IsHostName(server) || ResolveTwice(server.c_str(), ip, sizeof ip, dns0, dns1) != 1) {
        PutLogs("**** <DDNS> %s, NsLookUpCommand [%s] failed\n", svc, server.c_str());
        return 0;
    }
    if (strcmp(ip, gWanIp) == 0) {
        PutLogs("<DDNS> %s, real wan_ip[%s] == ip[%s] from NSLookup name[%s]\n", svc, gWanIp, ip,
                server.c_str());
        return 0;
    }
    PutLogs("**** <DDNS> %s, wan_ip[%s] != ip[%s] from FQDN[%s]\n", svc, gWanIp, ip,
            server.c_str());
    std::string endpoint = type == 1 ? Setting("network.ddns.noip_host", "dynupdate.no-ip.com")
                                     : Setting("network.ddns.mop_host", "myonlineportal.net");
    char host[kTextBytes];
    int port = 0;
    char upd[kTextBytes];
    if (!NetEndpointParse(endpoint.c_str(), host, sizeof host, &port) ||
        ResolveTwice(host, upd, sizeof upd, dns0, dns1) != 1) {
        PutLogs("**** <DDNS> NO-IP, NsLookUpCommand [%s] failed\n", endpoint.c_str());
        return 0;
    }
    std::string cookie;
    if (type == 2) {
        cookie = Setting("network.ddns.mop_cookie", "9f41c7b02ad35e68c1f0b7d4a92e");
        if (!IsToken(cookie)) {
            // A cookie with other characters would add header lines; its value is not logged.
            PutLogs("**** <DDNS> %s, network.ddns.mop_cookie is not a token, no update\n", svc);
            return 0;
        }
    }
    int sock = -1;
    if (SocketTcpOpenAndConnect(&sock, upd, port) != 1) {
        PutLogs("**** <DDNS> %s, SocketTcpOpenAndConnect failed %d:%d\n", svc, sock, port);
        return 0;
    }
    std::string host_line = port == 80 ? std::string(host) : endpoint;
    std::string req = DdnsBuildRequest(type, server.c_str(), gWanIp, user.c_str(), pass.c_str(),
                                       host_line.c_str(), cookie.c_str());
    if (SocketSendLen(sock, req.data(), int(req.size())) != 1) {
        PutLogs("**** <DDNS> %s, send update to %s failed\n", svc, upd);
        close(sock);
        return 0;
    }
    char reply[kReplyMax];
    int n = SocketRecvLen(sock, reply, int(sizeof reply));
    close(sock);
    if (n <= 0) {
        PutLogs("**** <DDNS> %s, no reply from %s\n", svc, upd);
        return 0;
    }
    if (DdnsReplyOk(reply, size_t(n))) {
        PutLogs("<DDNS> %s, %s -> %s update ok\n", svc, server.c_str(), gWanIp);
        return 1;
    }
    PutLogs("**** <DDNS> %s, %s -> %s update failed\n", svc, server.c_str(), gWanIp);
    return 0;
}

void Wake()
{
    uint64_t one = 1;
    if (write(gWakeFd, &one, sizeof one) != sizeof one) {
        PutLogs("**** <DDNS> wake-up failed\n");
    }
}

bool TakeRequest(bool* quit)
{
    pollfd p{gWakeFd, POLLIN, 0};
    if (poll(&p, 1, kWaitStepMs) == 1) {
        uint64_t n = 0;
        (void)read(gWakeFd, &n, sizeof n);
    }
    std::lock_guard<std::mutex> lock(gWakeMutex);
    *quit = gQuit;
    bool req = gDdnsUpdateOnce;
    gDdnsUpdateOnce = false;
    return req;
}

void* DdnsUpdateThd(void*)
{
    time_t last = ClockNow();
    for (;;) {
        bool quit = false;
        bool requested = TakeRequest(&quit);
        if (quit) {
            return nullptr;
        }
        time_t now = ClockNow();
        if (now < last) {
            last = now;  // the clock was set back: the idle minute starts again
        }
        if (requested || now - last >= kIdleSec) {
            last = now;  // the idle minute counts from the start of an update
            DdnsUpdateOnce();
        }
    }
}

}  // namespace

std::string DdnsBuildRequest(int type, const char* name, const char* wan_ip, const char* user,
                             const char* pass, const char* host, const char* cookie)
{
    std::string cred = std::string(user) + ":" + pass;
    std::string b64 = Base64Encode(reinterpret_cast<const uint8_t*>(cred.data()), cred.size());
    std::string r;
    const char* accept =
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8\r\n";
    if (type == 1) {
        r += std::string("GET /nic/update?hostname=") + name + "&myip=" + wan_ip + " HTTP/1.1\r\n";
    } else {
        r += std::string("GET /updateddns?hostname=") + name + "&ip=" + wan_ip + " HTTP/1.1\r\n";
    }
    r += std::string("Host: ") + host + "\r\n";
    r += "Connection: keep-alive\r\n";
    r += "Authorization: Basic " + b64 + "\r\n";
    r += accept;
    if (type == 1) {
        r += "User-Agent: Mozilla/5.0 (Windows NT 6.1) AppleWebKit/536.5 (KHTML, like Gecko) "
             "Chrome/19.0.1084.56 Safari/536.5\r\n";
        r += "Accept-Encoding: gzip,deflate,sdch\r\n";
        r += "Accept-Language: zh-TW,zh;q=0.8,en-US;q=0.6,en;q=0.4\r\n";
    } else {
        r += "User-Agent: Mozilla/5.0 (Windows NT 6.2; WOW64) AppleWebKit/537.36 (KHTML, like "
             "Gecko) Chrome/39.0.2171.71 Safari/537.36\r\n";
        r += "Accept-Encoding: gzip, deflate, sdch\r\n";
        r += "Accept-Language: zh-TW,zh;q=0.8,en-US;q=0.6,en;q=0.4\r\n";
        r += std::string("Cookie: JSESSIONID=") + cookie + "\r\n";
    }
    r += "\r\n";
    return r;
}

bool DdnsReplyOk(const char* reply, size_t len)
{
    std::string_view s(reply, len);
    return s.find("good") != std::string_view::npos || s.find("nochg") != std::string_view::npos ||
           s.find("Connectib") != std::string_view::npos;
}

int DdnsUpdateOnce()
{
    int got = SystemGetWanIp();
    int enable = 0;
    LIB_uci_get_int("network.ddns.enable", &enable, 0);
    if (enable == 0) {
        return 0;
    }
    if (got != 1) {
        PutLogs("**** <DDNS> Get WanIP failed\n");
        return 0;
    }
    int type = 0;
    LIB_uci_get_int("network.ddns.type", &type, 0);
    std::string server = Setting("network.ddns.server", "");
    std::string user = Setting("network.ddns.user", "");
    std::string pass = Setting("network.ddns.pass", "");
    std::string dns0 = Setting("network.eth0.dns0", "8.8.8.8");
    std::string dns1 = Setting("network.eth0.dns1", "168.95.1.1");
    PutLogs("<DDNS> enable[%d] type[%d] server[%s] user[%s]\n", enable, type, server.c_str(),
            user.c_str());
    switch (type) {
        case 0:
            UpdateQoradns(server, user, pass, dns0.c_str(), dns1.c_str());
            return 0;
        case 1:
        case 2:
            return UpdateHttp(type, server, user, pass, dns0.c_str(), dns1.c_str());
        default:
            PutLogs("<DDNS> type [%d] error\n", type);
            return 0;
    }
}

int DdnsUpdateNow()
{
    std::lock_guard<std::mutex> lock(gWakeMutex);
    if (!gRunning) {
        gQuit = false;
        if (gWakeFd < 0) {
            gWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        }
        if (gWakeFd < 0 ||
            OSA_thrCreate(&gThread, DdnsUpdateThd, kDdnsThreadPri, 0, nullptr) != 0) {
            PutLogs("**** <DDNS> Create DDNS Thread Failed\n");
            return 0;
        }
        gRunning = true;
    }
    gDdnsUpdateOnce = true;
    Wake();
    return 1;
}

void DdnsQuit()
{
    {
        std::lock_guard<std::mutex> lock(gWakeMutex);
        if (!gRunning) {
            return;
        }
        gQuit = true;
        Wake();
    }
    pthread_join(gThread.hndl, nullptr);
    std::lock_guard<std::mutex> lock(gWakeMutex);
    gRunning = false;
    gQuit = false;
    gDdnsUpdateOnce = false;
}
