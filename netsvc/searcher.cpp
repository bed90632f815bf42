// Discovery responder (SearcherThd): one UDP socket on the discovery port; each query gets one
// reply datagram sent from a second, broadcast-enabled socket to the configured destination.
//
// Thread: SearcherThd only (reads the configuration store); gQuit is the stop request (tests,
// shutdown), set together with the service's wake event. The thread sleeps on its socket and
// the wake event (udp_service.h): a query is answered as it arrives, an idle responder does not
// wake, and a stop is seen at once. A datagram is read into a 1024-byte buffer
// and examined only within the bytes received. The reply goes through the outbound guard (in
// the sandbox a broadcast is refused unless outbound is allowed).
#include "netsvc/searcher.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/bytes.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/log.h"
#include "foundation/socket.h"
#include "foundation/thread.h"
#include "netsvc/udp_service.h"

namespace {

constexpr size_t kRecvMax = 1024;
static_assert(kRecvMax <= kUdpServiceRecvMax);
constexpr int kSearcherPri = 2;

std::atomic<bool> gQuit{false};
std::atomic<bool> gRunning{false};
UdpService gService;
int gListenPort = kSearcherPort;
OSA_ThrHndl gThread;

int ListenPort()
{
    int port = kSearcherPort;
    LIB_uci_get_int("network.searcher.port", &port, kSearcherPort);
    if (port < 1 || port > 65535) {
        PutLogs("**** <Searcher> network.searcher.port %d out of range, using %d\n", port,
                kSearcherPort);
        port = kSearcherPort;
    }
    return port;
}

std::string Setting(const char* key, int max_chars)
{
    char buf[64] = {};
    LIB_uci_get_str(key, buf, max_chars + 1, "");
    return buf;
}

// The offset of the line feed ending the value that starts at from, or 0 when none lies
// within len and within kSearcherValueMax characters.
size_t ValueEnd(const uint8_t* d, size_t len, size_t from)
{
    for (size_t i = from; i < len && i <= from + kSearcherValueMax; i++) {
        if (d[i] == '\n') {
            return i;
        }
    }
    return 0;
}

void Reply(int port)
{
    PutLogs("<Searcher> ReplyCommand -> REPLAY_CMD_QUERY\n");
    std::string reply = SearcherBuildReply();
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        PutLogs("**** <Searcher> socket failed\n");
        return;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    char ip[32] = {};
    LIB_uci_get_str("network.searcher.reply_ip", ip, sizeof ip, "255.255.255.255");
    int reply_port = port;
    LIB_uci_get_int("network.searcher.reply_port", &reply_port, port);
    if (reply_port < 1 || reply_port > 65535) {
        reply_port = port;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(reply_port));
    if (inet_pton(AF_INET, ip, &to.sin_addr) != 1 ||
        SocketSendTo(s, reply.data(), reply.size(), &to) < 0) {
        PutLogs("**** <Seacher> Reply, sendto error!\n");
    }
    close(s);
}

void Serve(const uint8_t* d, size_t n, const sockaddr_in*)
{
    if (SearcherIsQuery(d, n)) {
        Reply(gListenPort);
    }
}

void* SearcherThd(void*)
{
    pthread_setname_np(pthread_self(), "SearcherThd");
    int port = ListenPort();
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        PutLogs("**** <Bind> socket failed\n");
        return nullptr;
    }
    SocketSetReuse(s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Any address, not PlatformListenAddress(): queries arrive as broadcasts, which a socket
    // bound to one address never receives. The reply goes through the outbound guard.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        PutLogs("**** <Seacher> bind KELO Socket failed!\n");
        PutLogs("**** <Searcher> bind port %d: %s\n", port, strerror(errno));
        close(s);
        return nullptr;
    }
    gListenPort = port;
    gService.sock = s;
    UdpServiceRun(&gService, "Searcher", "responder", kRecvMax, 0, Serve);
    return nullptr;
}

}  // namespace

bool SearcherIsQuery(const uint8_t* d, size_t len)
{
    if (d == nullptr || len <= kSearcherItemHead) {
        return false;
    }
    size_t lf1 = ValueEnd(d, len, kSearcherItemHead);
    if (lf1 == 0) {
        return false;
    }
    size_t second = lf1 + 1;
    if (len - second <= kSearcherItemHead) {
        return false;
    }
    if (GetU32LE(d + second + 4) != kSearcherCodeQuery) {
        return false;
    }
    return ValueEnd(d, len, second + kSearcherItemHead) != 0;
}

void SearcherPutItem(std::string* out, uint32_t code, const std::string& value)
{
    uint8_t head[kSearcherItemHead] = {'F', 'S', 'R', 'C'};
    PutU32LE(head + 4, code);
    out->append(reinterpret_cast<const char*>(head), sizeof head);
    out->append(value);
    out->push_back('\n');
}

std::string SearcherBuildReply()
{
    std::string host = Setting("system.ini.hostname", 63);
    for (char& c : host) {
        c = char(toupper(static_cast<unsigned char>(c)));
    }
    const struct {
        uint32_t code;
        std::string value;
    } items[] = {
        {2, "215a8014"},
        {4, ""},
        {609, Setting("system.info.mac_addr", 63)},
        {601, host},
        {602, Setting("network.eth0.ip", 15)},
        {606, Setting("network.eth0.netmask", 15)},
        {605, Setting("network.eth0.gateway", 15)},
        {607, ""},
        {608, ""},
        {603, "80"},
        {604, "554"},
        {610, ""},
        {611, "ZN_PT410"},
        {612, "16"},
        {613, ""},
    };
    std::string out;
    for (const auto& it : items) {
        // A value with a line feed would end its item early and shift every later one.
        std::string v = it.value;
        for (char& c : v) {
            if (c == '\n') {
                c = ' ';
            }
        }
        SearcherPutItem(&out, it.code, v);
    }
    return out;
}

int SearcherStart()
{
    if (gRunning.load()) {
        return 1;
    }
    if (UdpServiceOpen(&gService, &gQuit) != 1 ||
        OSA_thrCreate(&gThread, SearcherThd, kSearcherPri, 0, nullptr) != 0) {
        PutLogs("**** <Searcher> Create Search Thread Failed\n");
        UdpServiceClose(&gService);
        return 0;
    }
    gRunning = true;
    PutLogs("<Searcher> Init ok\n");
    return 1;
}

void SearcherQuit()
{
    if (!gRunning.load()) {
        return;
    }
    UdpServiceWake(&gService);
    pthread_join(gThread.hndl, nullptr);
    UdpServiceClose(&gService);  // the socket, when the thread had bound one
    gRunning = false;
}
