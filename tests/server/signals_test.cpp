// The signal pipe in-process: handlers only leave a byte; the main-thread half logs SIGHUP,
// reports SIGINT/SIGTERM, and keeps errno as the interrupted code had it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <poll.h>

#include "foundation/log.h"
#include "server/signals.h"

namespace {

// Raises real signals in the test process and checks what the serving half returns and logs. Each
// test raises, polls the descriptor from ServerSignalFd, then calls ServerSignalsServe. SetUp
// installs the handlers and empties the pipe before it hooks the log, so leftovers reach neither a
// result nor log_; TearDown unhooks the log and restores the default actions.
class Signals : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ServerSignalsInstall(), 1);
        ServerSignalsServe();  // drop what earlier tests left
        LogSetTestHook([this](std::string_view line) {
            std::lock_guard<std::mutex> g(mu_);
            log_.append(line);
        });
    }
    void TearDown() override
    {
        LogSetTestHook(nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
    }
    bool PipeReadable()
    {
        struct pollfd p = {ServerSignalFd(), POLLIN, 0};
        return poll(&p, 1, 1000) == 1;
    }
    std::string Log()
    {
        std::lock_guard<std::mutex> g(mu_);
        return log_;
    }
    std::mutex mu_;
    std::string log_;
};

TEST_F(Signals, HupIsLoggedAndIsNoTermination)
{
    raise(SIGHUP);
    ASSERT_TRUE(PipeReadable());
    EXPECT_EQ(ServerSignalsServe(), 0);
    EXPECT_NE(Log().find("signal hup received!\n"), std::string::npos);
    // With an empty pipe the poll waits its full second and && skips the serve call; a leftover
    // byte is tolerated as long as serving it returns 0.
    EXPECT_FALSE(PipeReadable() && ServerSignalsServe() != 0);
}

TEST_F(Signals, TerminationSignalsAreReportedByNumber)
{
    for (int sig : {SIGTERM, SIGINT}) {
        raise(sig);
        ASSERT_TRUE(PipeReadable()) << sig;
        EXPECT_EQ(ServerSignalsServe(), sig);
    }
}

TEST_F(Signals, ServingKeepsTheCallersErrno)
{
    raise(SIGHUP);
    ASSERT_TRUE(PipeReadable());
    // Planted after the poll, which may itself change errno, so only the serve call lies between
    // setting and checking.
    errno = EINTR;
    ServerSignalsServe();
    EXPECT_EQ(errno, EINTR);
}

TEST_F(Signals, SeveralSignalsBeforeOneServeAreAllSeen)
{
    raise(SIGHUP);
    raise(SIGTERM);
    raise(SIGHUP);
    ASSERT_TRUE(PipeReadable());
    // SIGTERM sits between two hangups: serving must go on past it, or the second hangup line
    // would be missing below.
    EXPECT_EQ(ServerSignalsServe(), SIGTERM);
    std::string log = Log();
    size_t first = log.find("signal hup received!");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("signal hup received!", first + 1), std::string::npos);
}

}  // namespace
