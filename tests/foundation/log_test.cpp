// Logging: daily file that changes at midnight (moved clock), line cut, the UDP sinks on
// loopback, secret masking.
#include "foundation/log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "foundation/clock.h"
#include "foundation/file_fixture.h"
#include "foundation/platform.h"

namespace {

// Descriptors of this process open on path.
int OpenCount(const std::string& path)
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    // -1 keeps an unreadable folder apart from a count of 0, so a test expecting 0 cannot pass by
    // accident.
    if (d == nullptr) {
        return -1;
    }
    while (dirent* e = readdir(d)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no terminator, hence the byte kept back for it. Entries that are not
        // links, such as "." and "..", make it fail and are passed over below.
        ssize_t r = readlink(link.c_str(), target, sizeof target - 1);
        if (r > 0) {
            target[r] = '\0';
            // Linux appends " (deleted)" to the link of a removed file, so a descriptor left on an
            // unlinked file does not count for its old path.
            if (path == target) {
                ++n;
            }
        }
    }
    closedir(d);
    return n;
}

// A UDP socket bound on 127.0.0.1 (port 0 = any); its port in *port.
int BoundUdp(int want_port, int* port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(want_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A taken port gives -1, which lets callers that need a fixed port skip instead of fail. On
    // success the caller owns the socket and closes it.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    // With port 0 the kernel picks a free port at bind time, so the number has to be read back
    // from the socket.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// Takes one datagram per call and waits no longer than the time-out, so a line that never arrives
// shows up as an empty string and not as a hung test.
std::string RecvDatagram(int s, int timeout_ms)
{
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) {
        return "";
    }
    char buf[8192];
    ssize_t r = recv(s, buf, sizeof buf, 0);
    return r > 0 ? std::string(buf, size_t(r)) : "";
}

// Points the logger at a temporary root with a fixed time zone and a quiet console. The logger's
// state is process-wide, so TearDown has to put all of it back for the next test.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/pz_log_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        PlatformSetRoot(root_);
        const char* tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        // The text is copied because setenv may invalidate the pointer from getenv. had_tz_
        // separates a variable that was unset from one that was empty.
        saved_tz_ = tz ? tz : "";
        // File names and stamps depend on local time; with UTC the expected texts hold on any
        // machine.
        setenv("TZ", "UTC0", 1);
        tzset();
        ConsolePutEnable(0);
    }
    void TearDown() override
    {
        // Sinks are switched off and the file closed before the folder is removed, so nothing logs
        // into a root that is going away.
        ConsoleLogEnable(0);
        RemoteLogInit("", 0, 0);
        initHddLogClient(0);
        CloseLog();
        ConsolePutEnable(1);
        // The hooks capture locals of the test body by reference, and those are gone by now; a
        // line logged with the hook still set would use dead objects.
        LogSetTestHook(nullptr);
        ClockReset();
        PlatformSetRoot("");
        if (had_tz_) {
            setenv("TZ", saved_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        std::string cmd_dir = root_;
        // Remove the files this test made (no shell).
        for (const char* sub : {"/log/20261218.log", "/log/20261219.log"}) {
            unlink((cmd_dir + sub).c_str());
        }
        // rmdir only removes an empty folder, so the files go first and log goes before its
        // parent.
        rmdir((cmd_dir + "/log").c_str());
        rmdir(cmd_dir.c_str());
    }
    std::string root_;
    std::string saved_tz_;
    bool had_tz_ = false;
};

}  // namespace

TEST_F(LogTest, DailyFileChangesAtMidnight)
{
    ConsoleLogEnable(1);
    ClockSet(1797638399);  // 2026-12-18 23:59:59 UTC
    PutLogs("<Test> last of the day\n");
    std::string day1 = root_ + "/log/20261218.log";
    std::string day2 = root_ + "/log/20261219.log";
    EXPECT_EQ(ReadAll(day1), "23:59:59 <Test> last of the day\n");
    // The logger keeps the file open between lines, so exactly one descriptor is expected.
    EXPECT_EQ(OpenCount(day1), 1);
    // One second moves 23:59:59 to 00:00:00 of the next day, the smallest step that needs a new
    // file.
    ClockAdvanceMs(1000);
    PutLogs("<Test> first of the next\n");
    EXPECT_EQ(ReadAll(day2), "00:00:00 <Test> first of the next\n");
    EXPECT_EQ(OpenCount(day1), 0);  // the old file was closed
    EXPECT_EQ(OpenCount(day2), 1);
    // PutLogs0 writes the text without a time stamp, as the expected file content below shows.
    PutLogs0("raw %d\n", 5);
    EXPECT_EQ(ReadAll(day2), "00:00:00 <Test> first of the next\nraw 5\n");
    // The file removed under the logger is made again.
    unlink(day2.c_str());
    // An unlinked file lives on while a descriptor is open, so writing through the old one would
    // succeed and lose the line. The new file holds this line alone.
    PutLogs("<Test> again\n");
    EXPECT_EQ(ReadAll(day2), "00:00:00 <Test> again\n");
}

TEST_F(LogTest, LongTextIsCutToTheLineBuffer)
{
    std::vector<std::string> lines;
    // The view is copied into a string because the line it refers to need not outlive the call.
    LogSetTestHook([&](std::string_view l) { lines.emplace_back(l); });
    std::string text(5000, 'x');
    PutLogs("%s", text.c_str());
    PutLogs0("%s", text.c_str());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 4095u);  // 9 stamp characters + 4086 of text
    // The stamp HH:MM:SS fills positions 0 to 7, the blank is at 8 and the text starts at 9.
    EXPECT_EQ(lines[0].substr(8, 2), " x");
    // With no stamp, all 4095 characters are text.
    EXPECT_EQ(lines[1].size(), 4095u);
}

TEST_F(LogTest, RemoteSinkSendsWholeLinesAndBadPortFallsBack)
{
    int port = 0;
    int rx = BoundUdp(0, &port);
    ASSERT_GE(rx, 0);
    RemoteLogInit("127.0.0.1", port, 1);
    EXPECT_EQ(gLogEnable, 1);
    ClockSet(1797638399);
    PutLogs("<Test> %s\n", "to the receiver");
    EXPECT_EQ(RecvDatagram(rx, 2000), "23:59:59 <Test> to the receiver\n");
    RemoteLogInit("127.0.0.1", port, 0);
    PutLogs("<Test> not sent\n");
    // Switched on again: the next datagram is the line logged after it, not the one before.
    RemoteLogInit("127.0.0.1", port, 1);
    PutLogs("<Test> marker\n");
    // Had the switched-off line been sent, it would be first in the queue and be read here. This
    // proves its absence without waiting for a time-out.
    EXPECT_EQ(RecvDatagram(rx, 2000), "23:59:59 <Test> marker\n");
    RemoteLogInit("127.0.0.1", port, 0);
    close(rx);

    // A port above 65535 sends to 55555 (skipped when that port is taken on this machine).
    int fallback = BoundUdp(55555, &port);
    // The checks above have already run by now; only the fallback part is left out.
    if (fallback < 0) {
        GTEST_SKIP() << "port 55555 busy";
    }
    // 70000 does not fit in 16 bits; plain truncation would give 70000 - 65536 = 4464, and nothing
    // would arrive at 55555.
    RemoteLogInit("127.0.0.1", 70000, 1);
    PutLogs("<Test> fallback\n");
    EXPECT_NE(RecvDatagram(fallback, 2000).find("<Test> fallback"), std::string::npos);
    close(fallback);
}

TEST_F(LogTest, RemoteSinkStaysOffForAnAddressThatIsNotOne)
{
    // "127.100.100.1001" is no address, though its first 15 characters are one: no line may go
    // to that other receiver.
    for (const char* bad : {"127.100.100.1001", "localhost", ""}) {
        SCOPED_TRACE(bad);
        RemoteLogInit(bad, 40000, 1);
        // The sink must stay off even though the last argument asks for it to be on.
        EXPECT_EQ(gLogEnable, 0);
    }
}

TEST_F(LogTest, CollectorSinkSendsToPort9033)
{
    int port = 0;
    // The collector port is fixed, so the receiver has to hold it before the sink is started.
    int rx = BoundUdp(9033, &port);
    if (rx < 0) {
        GTEST_SKIP() << "port 9033 busy";
    }
    EXPECT_EQ(initHddLogClient(1), 0);
    EXPECT_EQ(gHddLogEnable, 1);
    EXPECT_GE(gHddLogSockfd, 0);
    PutLogs("<Test> collector\n");
    // The clock is not set in this test, so the stamp varies and only the text is looked for.
    EXPECT_NE(RecvDatagram(rx, 2000).find("<Test> collector"), std::string::npos);
    EXPECT_EQ(initHddLogClient(0), 0);
    EXPECT_EQ(gHddLogEnable, 0);
    close(rx);
}

// Runs in a child process: limits descriptors so that no socket can be made, and checks that
// each line retries the collector socket and that the sink comes back once sockets can be made.
static int CollectorRetryChild()
{
    int out[2];
    if (pipe(out) != 0 || initHddLogClient(1) != 0) {
        // 2 means the setup failed and 1 that a check failed; the parent accepts only 0.
        return 2;
    }
    // Standard output goes into the pipe so that the logger's own messages can be read back. The
    // same process writes first and reads later, which works because the few lines fit in the
    // pipe's buffer.
    dup2(out[1], 1);
    close(gHddLogSockfd);
    gHddLogSockfd = -1;  // as after a failed send
    // dup returns the lowest free number, which is just what the next socket would get.
    int lowest = dup(0);
    close(lowest);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    // The limit is one more than the highest number allowed. If 6 is the lowest free, a limit of 6
    // makes a new socket fail while descriptors already open keep working. Only the soft limit
    // changes, so it can be raised again without privileges.
    tight.rlim_cur = rlim_t(lowest);
    setrlimit(RLIMIT_NOFILE, &tight);
    PutLogs("<Test> one\n");
    PutLogs("<Test> two\n");
    setrlimit(RLIMIT_NOFILE, &saved);
    PutLogs("<Test> three\n");
    // Output to a pipe is buffered in full, so it must be flushed while descriptor 1 is still
    // open.
    fflush(stdout);
    // Both write ends, 1 and out[1], must be closed, or the read loop below would never see the
    // end of the data and would block.
    close(1);
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t r; (r = read(out[0], buf, sizeof buf)) > 0;) {
        text.append(buf, size_t(r));
    }
    size_t failures = 0;
    for (size_t at = 0; (at = text.find("<initHddLogClient> get socket failed!", at)) !=
                        std::string::npos;
         ++at) {
        ++failures;
    }
    // Exactly two failures: one for each line logged under the limit, none for the third line,
    // which reopens the socket.
    bool ok = failures == 2 && text.find("<HddLog> Enable OK") != std::string::npos &&
              gHddLogEnable == 1 && gHddLogSockfd >= 0;
    return ok ? 0 : 1;
}

TEST(LogCollectorDeathTest, EveryLineRetriesTheSocketWhileNoneCanBeMade)
{
    // In this style the child runs the test program afresh, so the lowered limit and the
    // redirected output never touch the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(CollectorRetryChild()), ::testing::ExitedWithCode(0), "");
}

TEST(LogMask, SecretsNeverShowTheirText)
{
    // Seven characters become six stars, so the mask does not give away the length of the secret.
    EXPECT_STREQ(LogMaskSecret("hunter2"), "******");
    EXPECT_STREQ(LogMaskSecret(""), "");
    EXPECT_STREQ(LogMaskSecret(nullptr), "");
}

TEST(LogMask, EverySecretParameterIsMaskedWhateverItsCase)
{
    // A secret name may follow a separator, as in new_password, but not a letter, as in bypass. A
    // plain value ends at a blank or separator, while an Authorization value is hidden up to the
    // end of its line.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"GET /video.cgi?deviceid=A&user=u&password=hunter2&channel=1",
         "GET /video.cgi?deviceid=A&user=u&password=******&channel=1"},
        {"?Password=hunter2", "?Password=******"},
        {"?PASSWORD=x&pass=y&pwd=z&passwd=w", "?PASSWORD=******&pass=******&pwd=******&passwd=******"},
        {"new_password=abc; old-pwd=def", "new_password=******; old-pwd=******"},
        {"pass: secret here", "pass: ****** here"},
        {"Authorization: Basic YWRtaW46YWRtaW4=\r\nCSeq: 2", "Authorization: ******\r\nCSeq: 2"},
        {"authorization:Digest a=b, c=d", "authorization:******"},
        {"password=&user=u", "password=&user=u"},                 // nothing to hide
        {"bypass=1&compass=2&passive=3", "bypass=1&compass=2&passive=3"},   // not secrets
        {"user[u] pwd[]", "user[u] pwd[]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogMaskSecrets(c.in), c.out) << c.in;
    }
}

TEST(LogPeer, ControlBytesAreEscaped)
{
    EXPECT_STREQ(LogPeerText("TT000001").c_str(), "TT000001");
    EXPECT_STREQ(LogPeerText("TT\n09:00:00 <Bind> forged").c_str(),
                 "TT\\x0a09:00:00 <Bind> forged");
    // The backslash itself is doubled, so a peer that sends the four characters \x0a cannot be
    // confused with one that sends a real newline.
    EXPECT_STREQ(LogPeerText("a\\x0a\x1b[2J\x7f\t").c_str(), "a\\\\x0a\\x1b[2J\\x7f\\x09");
    EXPECT_STREQ(LogPeerText(nullptr).c_str(), "");
    EXPECT_STREQ(LogPeerText("abcdef", 3).c_str(), "abc");
    std::string longer(1000, '\n');
    // The cut applies to the input before escaping: each newline kept grows to four characters,
    // hence the factor of 4.
    EXPECT_EQ(std::string(LogPeerText(longer.c_str()).c_str()).size(), kLogPeerTextMax * 4);
    // The explicit length is needed because a zero byte would end a plain C string after the x.
    EXPECT_EQ(LogEscapePeerText(std::string_view("x\0y", 3)), "x\\x00y");
}

// A secret in any line reaches no sink: not the daily file, not the remote receiver, not the
// console, not the test hook.
TEST_F(LogTest, NoSecretReachesAnySink)
{
    int port = 0;
    int rx = BoundUdp(0, &port);
    ASSERT_GE(rx, 0);
    RemoteLogInit("127.0.0.1", port, 1);
    ConsoleLogEnable(1);
    ClockSet(1797638399);
    std::string hooked;
    LogSetTestHook([&](std::string_view l) { hooked += std::string(l); });
    // Capture starts before the console is switched on and ends after it is switched off, so the
    // console lines land in the captured text.
    testing::internal::CaptureStdout();
    ConsolePutEnable(1);
    // The secret comes in as an argument, so masking the format string alone would miss it.
    PutLogs("<Test> url[/video.cgi?user=a&Password=%s&channel=1]\n", "hunter2");
    PutLogs("<Test> pwd=%s pass=%s\n", "hunter3", "hunter4");
    PutLogs0("Authorization: Basic %s\n", "aHVudGVyNQ==");
    ConsolePutEnable(0);
    std::string console = testing::internal::GetCapturedStdout();
    std::string remote = RecvDatagram(rx, 2000) + RecvDatagram(rx, 2000);
    CloseLog();
    std::ifstream f(root_ + "/log/20261218.log");
    std::stringstream file;
    file << f.rdbuf();
    for (const std::string& sink : {console, remote, file.str(), hooked}) {
        // The stars prove that the sink received something; without this check an empty sink would
        // pass the search below.
        EXPECT_NE(sink.find("******"), std::string::npos) << sink;
        // The last entry leaves out the trailing == so that a value stripped only of its padding
        // is still found.
        for (const char* secret : {"hunter2", "hunter3", "hunter4", "aHVudGVyNQ"}) {
            EXPECT_EQ(sink.find(secret), std::string::npos) << secret << " in " << sink;
        }
    }
    close(rx);
}
