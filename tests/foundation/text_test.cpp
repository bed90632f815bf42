// Text and byte helpers: table of cases per helper, the hex-dump layout, the file loader.
#include "foundation/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/log.h"

TEST(ByteUtils, StrLenAndStrToInt)
{
    EXPECT_EQ(StrLen(nullptr), 0);
    EXPECT_EQ(StrLen(""), 0);
    EXPECT_EQ(StrLen("abc"), 3);
    // n limits how many characters are read: "0305" with 2 reads "03" and gives 3. Reading also
    // stops at a character that cannot belong to the number, text without digits gives 0, and a
    // value too large for int becomes 2147483647.
    struct Case {
        const char* text;
        int n;
        int want;
    };
    const Case cases[] = {
        {"2019", 4, 2019}, {"201903", 4, 2019}, {"0305", 2, 3},  {"ab", 2, 0},
        {"7x", 2, 7},      {"", 4, 0},          {"12", 10, 12},  {nullptr, 2, 0},
        {"99", 0, 0},      {"99", -5, 0},       {"99999999999999", 14, 2147483647},
        {"-12", 3, -12},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StrToInt(c.text, c.n), c.want) << (c.text ? c.text : "null") << " " << c.n;
    }
}

TEST(ByteUtils, FindStrFromBufBothDirections)
{
    const uint8_t sc[] = {0, 0, 0, 1};
    const uint8_t buf[] = {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0, 0};
    EXPECT_EQ(FindStrFromBuf(buf, sizeof buf, sc, 4, 0), 0);
    // The last argument picks the direction: 0 returns the first match and 1 the last, here at 5.
    // Positions count from the pointer passed in, so starting one byte later turns 5 into 4.
    EXPECT_EQ(FindStrFromBuf(buf, sizeof buf, sc, 4, 1), 5);
    EXPECT_EQ(FindStrFromBuf(buf + 1, sizeof buf - 1, sc, 4, 0), 4);
    EXPECT_EQ(FindStrFromBuf(buf, 3, sc, 4, 0), -1);  // pattern longer than the buffer
    EXPECT_EQ(FindStrFromBuf(buf, 3, sc, 4, 1), -1);
    EXPECT_EQ(FindStrFromBuf(buf + 10, 2, sc, 4, 0), -1);
    EXPECT_EQ(FindStrFromBuf(buf, sizeof buf, sc, 0, 0), -1);
    EXPECT_EQ(FindStrFromBuf(buf, -1, sc, 4, 0), -1);
    EXPECT_EQ(FindStrFromBuf(nullptr, 10, sc, 4, 0), -1);
    const uint8_t tail[] = {9, 9, 0, 0, 0, 1};  // match at the last possible position
    EXPECT_EQ(FindStrFromBuf(tail, sizeof tail, sc, 4, 0), 2);
    EXPECT_EQ(FindStrFromBuf(tail, sizeof tail, sc, 4, 1), 2);
}

TEST(ByteUtils, TrimUpperAndDigitTests)
{
    // line_end and len belong to StrTrimLineEnd, which takes off a single line end: "abc\n\n"
    // keeps one and returns 4. space_end belongs to StrTrimSpaceEnd, which takes off blanks but
    // never the first character, so three spaces become one.
    struct Case {
        const char* in;
        const char* line_end;
        int len;
        const char* space_end;
    };
    const Case cases[] = {
        {"abc\r\n", "abc", 3, "abc\r\n"}, {"abc\n", "abc", 3, "abc\n"},
        {"abc\r", "abc", 3, "abc\r"},     {"abc\n\n", "abc\n", 4, "abc\n\n"},
        {"ab  ", "ab  ", 4, "ab"},        {"   ", "   ", 3, " "},
        {"a", "a", 1, "a"},               {" ", " ", 1, " "},
        {"", "", 0, ""},                  {"a b ", "a b ", 4, "a b"},
    };
    for (const Case& c : cases) {
        std::string a = c.in;
        // Both helpers write into the text, so each gets its own writable copy with a terminator.
        std::vector<char> b(a.begin(), a.end());
        b.push_back('\0');
        EXPECT_EQ(StrTrimLineEnd(b.data()), c.len) << c.in;
        EXPECT_STREQ(b.data(), c.line_end);
        std::vector<char> d(a.begin(), a.end());
        d.push_back('\0');
        StrTrimSpaceEnd(d.data());
        EXPECT_STREQ(d.data(), c.space_end) << "[" << c.in << "]";
    }
    EXPECT_EQ(StrTrimLineEnd(nullptr), 0);
    StrTrimSpaceEnd(nullptr);
    char up[] = "abc-XYZ_09z";
    StrToUpper(up);
    EXPECT_STREQ(up, "ABC-XYZ_09Z");
    // Null and empty text count as digits, so a true result does not prove that there is a number.
    EXPECT_TRUE(StrIsDigital(nullptr));
    EXPECT_TRUE(StrIsDigital(""));
    EXPECT_TRUE(StrIsDigital("0123456789"));
    EXPECT_FALSE(StrIsDigital("12a"));
    EXPECT_FALSE(StrIsDigital("-1"));
    char dst[4];
    EXPECT_STREQ(StrCopyN(dst, "abcdef", sizeof dst), "abc");
    EXPECT_STREQ(StrCopyN(dst, nullptr, sizeof dst), "");
}

TEST(ByteUtils, HexDumpOfTwentyBytesHasRuleFullLineAndShortLine)
{
    std::vector<std::string> lines;
    // The hook refers to the local lines and outlives this call, so it is removed, and the debug
    // flag put back, before the first ASSERT can leave the test.
    LogSetTestHook([&](std::string_view l) { lines.emplace_back(l); });
    int saved = gLogDebugEnable;
    gLogDebugEnable = 0;
    uint8_t b[20];
    for (int i = 0; i < 20; ++i) {
        b[i] = uint8_t(0x20 + i);  // " !\"#$%&'()*+,-./0123"
    }
    // Two bytes outside the printable range, which the text column shows as dots.
    b[0] = 0x00;
    b[19] = 0x7F;
    HexDumpBytes(b, 20);
    HexDumpBytes(b, 0);  // nothing
    gLogDebugEnable = saved;
    LogSetTestHook(nullptr);
    ASSERT_EQ(lines.size(), 3u);
    for (std::string& l : lines) {
        l = l.substr(9);  // drop "hh:mm:ss "
    }
    EXPECT_EQ(lines[0], "--------------  -----------------------------------------------  "
                        "----------------\n");
    EXPECT_EQ(lines[1], "    0 00000000  00 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f   "
                        ".!\"#$%&'()*+,-./\n");
    // Four bytes remain after the first 16. The 12 absent ones are filled with three spaces each,
    // 36 in all, to keep the text column in line.
    EXPECT_EQ(lines[2], "   16 00000010  30 31 32 7f " + std::string(12 * 3, ' ') +
                            "  012.\n");
}

TEST(ByteUtils, FileLoadMemoryWholeFileOrNothing)
{
    char dir[] = "/tmp/pz_bytes_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/f.bin";
    {
        // The block closes the file, which flushes the bytes before the load. The zero byte in the
        // middle needs write with a length.
        std::ofstream f(path, std::ios::binary);
        f.write("ab\0cd", 5);
    }
    // Starting from -1 shows that the call sets size itself: 5 here, and 0 for the missing and the
    // empty file.
    long size = -1;
    char* data = FileLoadMemory(path.c_str(), &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(std::string(data, 5), std::string("ab\0cd", 5));
    free(data);
    size = -1;
    EXPECT_EQ(FileLoadMemory((std::string(dir) + "/missing").c_str(), &size), nullptr);
    EXPECT_EQ(size, 0);
    std::string empty = std::string(dir) + "/empty";
    { std::ofstream f(empty); }
    size = -1;
    EXPECT_EQ(FileLoadMemory(empty.c_str(), &size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(FileLoadMemory(dir, &size), nullptr);  // a folder
    EXPECT_EQ(FileLoadMemory(nullptr, &size), nullptr);
    unlink(path.c_str());
    unlink(empty.c_str());
    rmdir(dir);
}

// A file that cannot be read gives nothing, at once: a FIFO without a writer (an open that
// waits for one would never end) and a file its reader may not open.
TEST(ByteUtils, FileLoadMemoryOfUnreadableFilesReturnsAtOnce)
{
    char dir[] = "/tmp/pz_bytes_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // mkdtemp makes the folder with mode 0700. Opening it up lets the child in after its change of
    // user, so that the refusal comes from the file's own mode.
    chmod(dir, 0755);
    const std::string fifo = std::string(dir) + "/fifo";
    const std::string secret = std::string(dir) + "/secret";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    {
        std::ofstream f(secret);
        f << "key";
    }
    chmod(secret.c_str(), 0600);
    // The loads run in a child because a blocked open would hang the test itself, while a child
    // can be killed. Its exit code names the failed step: 1 for the FIFO, 2 for the change of
    // user, 3 for the secret file.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        long size = -1;
        if (FileLoadMemory(fifo.c_str(), &size) != nullptr || size != 0) {
            _exit(1);
        }
        // Root may open a file whatever its mode, so that right is given up first.
        if (geteuid() == 0 && setuid(65534) != 0) {
            _exit(2);
        }
        size = -1;
        _exit(FileLoadMemory(secret.c_str(), &size) == nullptr && size == 0 ? 0 : 3);
    }
    int status = -1;
    // WNOHANG returns 0 and leaves status at -1 while the child runs. 500 rounds of 10 ms make the
    // 5 s limit; a status still at -1 afterwards means the child has to be killed and reaped.
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "FileLoadMemory did not return within 5 s";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    unlink(fifo.c_str());
    unlink(secret.c_str());
    rmdir(dir);
}
