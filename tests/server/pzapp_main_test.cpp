// Black-box tests of the pzapp program in a fresh sandbox: banner and start-up, termination
// signals (SIGTERM exits 0 after closing the database, SIGSEGV ends by the signal, SIGHUP is
// logged and survived), the boot counter across starts, and the "-debug" console.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/server/server_test_util.h"

namespace {

using pztest::Child;
using pztest::Sandbox;

// The tests start the real program as a child process on a sandbox folder, wait for a line of its
// output, act on it by signal or console input, and then judge how it ended. The fixture gives
// each test a fresh sandbox with free ports, so stored settings and the database start out unused.
// Waiting for the start-up line before acting matters, because a signal sent earlier would test a
// half-started program. Exit codes are part of the contract: 0 after SIGTERM or SIGINT, 1 after
// leaving the console, 2 for a bad command line.
constexpr int kStartMs = 20000;  // start-up under sanitizers on a loaded machine
constexpr int kExitMs = 5000;    // a termination signal must end the process within this

class PzappTest : public ::testing::Test {
protected:
    // A missing program or a failed sandbox stops the test here with a readable reason, before a
    // child process is started.
    void SetUp() override
    {
        struct stat st {};
        ASSERT_EQ(stat(pztest::PzappPath().c_str(), &st), 0)
            << "build the pzapp target first: " << pztest::PzappPath();
        ASSERT_TRUE(box_.ok()) << "scripts/sandbox-init failed";
        // The first port is UDP for heartbeats, the other two are TCP, and the last of them is the
        // stream port. Free ports keep the test clear of whatever else listens on the machine.
        box_.SetPorts(pztest::FreePort(SOCK_DGRAM), pztest::FreePort(SOCK_STREAM),
                      pztest::FreePort(SOCK_STREAM));
    }
    std::vector<std::string> Args(bool debug = false) const
    {
        std::vector<std::string> a = {"--root", box_.dir()};
        if (debug) {
            a.push_back("-debug");
        }
        return a;
    }
    // The first number after the word bootcnt is taken, so a line like "option bootcnt '2'" gives
    // 2. A missing key or number gives -1, which no test expects as a count.
    int BootCount() const
    {
        std::string text = pztest::ReadFile(box_.path("/etc/config/system"));
        size_t p = text.find("bootcnt");
        if (p == std::string::npos) {
            return -1;
        }
        size_t q = text.find_first_of("0123456789", p);
        return q == std::string::npos ? -1 : atoi(text.c_str() + q);
    }
    // The GPS/event database was opened and then closed: SQLite removes the WAL file when the
    // last connection closes (a killed server leaves it behind).
    void ExpectDatabaseClosed() const
    {
        EXPECT_EQ(access(box_.path("/media/sda1/gps.db").c_str(), F_OK), 0);
        EXPECT_NE(access(box_.path("/media/sda1/gps.db-wal").c_str(), F_OK), 0)
            << "the database was not closed";
    }

    // The sandbox outlives the Child objects, which are local to the test bodies, so its folder
    // remains until they are gone.
    Sandbox box_;
};

TEST_F(PzappTest, StartsWithBannerAndExitsZeroOnSigterm)
{
    const std::string status_file = box_.path("/tmp/record-and-stream-status.json");
    // The marker stands for the status of an earlier run and has to be gone or replaced after the
    // start.
    pztest::WriteFile(status_file, "stale");
    // Relative paths (the daily log folder) belong to the sandbox, not to the working folder.
    const std::string cwd = box_.path("/work-cwd");
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    Child app(Args(), cwd);
    ASSERT_TRUE(app.WaitFor("start-up done, supervising", kStartMs)) << app.out() << app.err();
    EXPECT_NE(app.out().find("\t\tDrivon Server    \n"), std::string::npos);
    EXPECT_NE(app.out().find("==============================================="), std::string::npos);
    EXPECT_NE(app.out().find("Port Listen, HeartBeat["), std::string::npos);
    EXPECT_NE(app.out().find("outbound loopback only"), std::string::npos);

    kill(app.pid(), SIGTERM);
    int status = 0;
    ASSERT_TRUE(app.WaitExit(kExitMs, &status)) << "no exit within bound after SIGTERM";
    // WEXITSTATUS has a meaning only for a normal exit, so death by a signal has to be ruled out
    // first.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(app.out().find("[handleTerm] Terminate !"), std::string::npos) << app.out();
    // A status file of an earlier run never survives the start.
    EXPECT_NE(pztest::ReadFile(status_file), "stale");
    // rmdir succeeds only on an empty folder, so this proves that nothing was written to the
    // relative path.
    EXPECT_EQ(rmdir(cwd.c_str()), 0) << "pzapp wrote into its working folder";
    ExpectDatabaseClosed();
}

TEST_F(PzappTest, SigintExitsZeroAndSighupIsSurvived)
{
    Child app(Args());
    ASSERT_TRUE(app.WaitFor("start-up done, supervising", kStartMs)) << app.out() << app.err();
    kill(app.pid(), SIGHUP);
    // SIGHUP ends a process by default. Waiting for its log line shows that it was handled, and
    // keeps it apart from the SIGINT that follows.
    ASSERT_TRUE(app.WaitFor("signal hup received!", kExitMs)) << app.out();
    kill(app.pid(), SIGINT);
    int status = 0;
    ASSERT_TRUE(app.WaitExit(kExitMs, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PzappTest, SegvEndsByTheSignalAfterItsLine)
{
    Child app(Args());
    ASSERT_TRUE(app.WaitFor("start-up done, supervising", kStartMs)) << app.out() << app.err();
    kill(app.pid(), SIGSEGV);
    int status = 0;
    ASSERT_TRUE(app.WaitExit(kExitMs, &status));
    // The wait status reports a signal only if the process really died from it, so a handler that
    // logs and then calls exit would fail here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "a crash must not look like success, status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    // On a crash the line is expected on standard error, whereas the SIGTERM test looks for it on
    // standard output.
    EXPECT_NE(app.err().find("[handleTerm] Terminate !"), std::string::npos) << app.err();
}

TEST_F(PzappTest, BootCounterCountsEachStart)
{
    EXPECT_EQ(BootCount(), 0);
    // Both starts use the same sandbox, so the second continues from the stored count. The first
    // process has to exit before the next one starts, because they also share the ports.
    for (int expected = 1; expected <= 2; expected++) {
        Child app(Args());
        ASSERT_TRUE(app.WaitFor("start-up done, supervising", kStartMs)) << app.out();
        // The count is read while the program still runs, so it has to be stored by the end of
        // start-up and not at shutdown.
        EXPECT_EQ(BootCount(), expected);
        kill(app.pid(), SIGTERM);
        int status = 0;
        ASSERT_TRUE(app.WaitExit(kExitMs, &status));
    }
}

TEST_F(PzappTest, ConsoleKeysThenQuitShutDownInOrderWithOne)
{
    Child app(Args(true));
    ASSERT_TRUE(app.WaitFor("Press 'q' to quit...\n", kStartMs)) << app.out() << app.err();
    // With the console active, the supervising line has not appeared by the time of the prompt, so
    // the tests of this mode wait for the prompt instead.
    EXPECT_EQ(app.out().find("start-up done, supervising"), std::string::npos);
    // The line break after each key is the character the console discards. The x is an unknown key
    // and must not disturb the ones around it.
    app.Send("b\ng\ns\nt\nx\n");
    app.Send("q\n");
    int status = 0;
    // Shutdown announces three waits of 2 s, about 6 s together, which is more than kExitMs
    // allows.
    ASSERT_TRUE(app.WaitExit(15000, &status)) << app.out();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string& out = app.out();
    size_t bind = out.find("Sleep 2 Sec for Bind Manager Quit ...");
    size_t appq = out.find("Sleep 2 Sec for App Manager Quit ...");
    size_t stream = out.find("Sleep 2 Sec for Stream Manager Quit ...");
    ASSERT_NE(bind, std::string::npos) << out;
    ASSERT_NE(appq, std::string::npos);
    ASSERT_NE(stream, std::string::npos);
    EXPECT_LT(bind, appq);
    EXPECT_LT(appq, stream);
    // No vehicle is connected, so the printed list is empty.
    EXPECT_NE(out.find("\"streamList\":[\n]}"), std::string::npos) << "'t' prints the list";
    size_t event = out.find("<Event> Quit ok");
    EXPECT_NE(event, std::string::npos);
    // The event part has to quit after the stream manager, which completes the order bind, app,
    // stream, event.
    EXPECT_LT(stream, event);
    ExpectDatabaseClosed();
}

TEST_F(PzappTest, ConsoleEndsOnClosedInput)
{
    Child app(Args(true));
    ASSERT_TRUE(app.WaitFor("Press 'q' to quit...\n", kStartMs)) << app.out() << app.err();
    // End of input counts as quitting, so a console whose terminal went away ends with 1 just as
    // 'q' does.
    app.CloseInput();
    int status = 0;
    ASSERT_TRUE(app.WaitExit(15000, &status)) << app.out();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(PzappTest, StreamPortZeroIsRepairedInTheStoredFile)
{
    const std::string uci = std::string(PZ_BINARY_DIR) + "/tools/uci";
    struct stat st {};
    ASSERT_EQ(stat(uci.c_str(), &st), 0) << "build the uci target first: " << uci;
    // This replaces the ports chosen in SetUp and stores 0 as the stream port, the value the
    // program has to repair.
    box_.SetPorts(pztest::FreePort(SOCK_DGRAM), pztest::FreePort(SOCK_STREAM), 0);
    Child app(Args());
    // The repair is committed before any listener starts, so the check does not depend on
    // port 8900 being free on this machine.
    ASSERT_TRUE(app.WaitFor("Port Listen, HeartBeat[", kStartMs)) << app.out() << app.err();
    EXPECT_NE(app.out().find("**** Stream port error, set to 8900\n"), std::string::npos);
    EXPECT_NE(app.out().find("Stream[8900]"), std::string::npos);
    // SIGKILL leaves no chance to write at exit, so the value found afterwards must have been
    // stored during start-up.
    kill(app.pid(), SIGKILL);
    int status = 0;
    app.WaitExit(kExitMs, &status);

    std::string cmd =
        "'" + uci + "' -c '" + box_.path("/etc/config") + "' get protocol.port.streaming";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof(line), p), nullptr);
    pclose(p);
    // fgets keeps the line break, so it is part of the expected text.
    EXPECT_STREQ(line, "8900\n");
}

TEST_F(PzappTest, RootWithoutFolderIsRefused)
{
    Child app({"--root"});
    int status = 0;
    ASSERT_TRUE(app.WaitExit(kExitMs, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(app.err().find("usage"), std::string::npos);
}

}  // namespace
