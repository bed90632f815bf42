// LIB_uci_* together with the project's `uci` tool on one sandboxed store: defaults, cuts,
// lists, sections made on set, anonymous sections, refused names, no-op sets and commits,
// the cached view following outside edits, and staged changes shared by library and tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "foundation/file_fixture.h"
#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"

namespace {

// The library runs in this process and the tool as a separate one, both on the same sandboxed
// store. Conf names a package's committed file and Delta its staged changes, so the tests can tell
// what was staged from what was written.
class UciLib : public StoreSandbox {
protected:
    void SetUp() override
    {
        StoreSandbox::SetUp();
        PlatformSetToolDir(std::string(PZ_BINARY_DIR) + "/tools");
    }
    // Staging creates this file and a commit empties it, so its absence shows that nothing was
    // staged.
    std::string Delta(const std::string& pkg) const { return root_ + "/tmp/.uci/" + pkg; }
    // Runs the uci tool on the library's store; returns its exit status, output in *out.
    int Tool(const std::vector<std::string>& args, std::string* out = nullptr)
    {
        // -100 cannot be mistaken for the tool's own 0 or 1.
        if (PlatformFindTool("uci").empty()) {
            return -100;
        }
        // The library supplies the start of the command line, which points the tool at the
        // sandbox; the test's arguments follow it.
        std::vector<std::string> argv = LIB_uci_tool_argv();
        argv.insert(argv.end(), args.begin(), args.end());
        std::string o;
        int rc = PlatformRunToolOutput(argv, &o, 65536, 10000);
        if (out != nullptr) {
            *out = o;
        }
        return rc;
    }
};

// A macro, because FAIL returns from the function it stands in; inside a helper it would leave
// only the helper, and the test would go on. The do/while makes it one statement.
#define NEED_TOOL()                                                        \
    do {                                                                   \
        if (PlatformFindTool("uci").empty()) {                             \
            FAIL() << "uci tool not built in " << PZ_BINARY_DIR;           \
        }                                                                  \
    } while (0)

TEST_F(UciLib, ReadsWithDefaultsCutsAndLists)
{
    WriteAll(Conf("protocol"),
             "config port 'port'\n\toption heartbeat '13579'\n\toption streaming 'abc'\n"
             "\toption big '99999999999'\n\toption spaced ' 42 '\n"
             "config reg 'reg'\n\tlist id 'TT000001'\n\tlist id 'TT000002'\n"
             "\toption name 'Drivon'\n");
    // The default is -7, a value not in the file, so seeing it proves the fallback was taken.
    // Text, a number too large for int, and a missing option, section or package all give -1 with
    // the default; spaces around a number are accepted.
    struct IntCase {
        const char* key;
        int want;
        int rc;
    };
    const IntCase ints[] = {
        {"protocol.port.heartbeat", 13579, 0}, {"protocol.port.streaming", -7, -1},
        {"protocol.port.big", -7, -1},         {"protocol.port.spaced", 42, 0},
        {"protocol.port.missing", -7, -1},     {"protocol.nosec.x", -7, -1},
        {"nopkg.port.heartbeat", -7, -1},
    };
    for (const IntCase& c : ints) {
        SCOPED_TRACE(c.key);
        int v = 0;
        EXPECT_EQ(LIB_uci_get_int(c.key, &v, -7), c.rc);
        EXPECT_EQ(v, c.want);
    }
    char buf[8];
    EXPECT_EQ(LIB_uci_get_str("protocol.reg.name", buf, sizeof buf, "x"), 0);
    EXPECT_STREQ(buf, "Drivon");
    // With room for 4 bytes the value is cut to "Dri" and its terminator, and the call still
    // reports success.
    EXPECT_EQ(LIB_uci_get_str("protocol.reg.name", buf, 4, "x"), 0);
    EXPECT_STREQ(buf, "Dri");
    // The default is cut to the buffer in the same way, but -1 tells that the key was missing.
    EXPECT_EQ(LIB_uci_get_str("protocol.reg.none", buf, 4, "default"), -1);
    EXPECT_STREQ(buf, "def");
    EXPECT_EQ(LIB_uci_get_str("protocol.reg", buf, sizeof buf, ""), 0);
    EXPECT_STREQ(buf, "reg") << "a section reads as its type";
    char list[64];
    EXPECT_EQ(LIB_uci_get_list("protocol.reg.id", list, sizeof list), 0);
    EXPECT_STREQ(list, "TT000001 TT000002");
    EXPECT_EQ(LIB_uci_get_list("protocol.reg.none", list, sizeof list), -1);
    // A missing list empties the buffer, which still held the ids of the previous call.
    EXPECT_STREQ(list, "");
}

TEST_F(UciLib, SetCreatesSectionsAndCommitWrites)
{
    // A key without an option sets the section itself, and the value is its type.
    ASSERT_EQ(LIB_uci_set_str("car.TT000001", "TT000001"), 0);
    ASSERT_EQ(LIB_uci_set_int("car.TT000001.fps", 7), 0);
    ASSERT_EQ(LIB_uci_set_int("car.TT000002.fps", 5), 0) << "a missing section is made";
    int v = 0;
    EXPECT_EQ(LIB_uci_get_int("car.TT000002.fps", &v, 0), 0);
    EXPECT_EQ(v, 5) << "staged values read back before the commit";
    // The config file does not exist before the commit, so the value just read came from the
    // staged changes.
    EXPECT_FALSE(access(Conf("car").c_str(), F_OK) == 0);
    ASSERT_EQ(LIB_uci_commit("car"), 0);
    // The section made on the way to an option gets its own name as its type, the same form as the
    // one set explicitly.
    EXPECT_EQ(ReadAll(Conf("car")),
              "\nconfig TT000001 'TT000001'\n\toption fps '7'\n"
              "\nconfig TT000002 'TT000002'\n\toption fps '5'\n\n");
    EXPECT_EQ(ReadAll(Delta("car")), "");
}

// The heartbeat path sets and commits often: an unchanged value stages and writes nothing.
TEST_F(UciLib, UnchangedSetStagesNothingAndCommitWritesNothing)
{
    WriteAll(Conf("car"), "\nconfig TT01 'TT01'\n\toption voltage '120'\n\n");
    ASSERT_EQ(LIB_uci_set_int("car.TT01.voltage", 120), 0);
    // Setting a section to the type it already has counts as unchanged too.
    ASSERT_EQ(LIB_uci_set_str("car.TT01", "TT01"), 0);
    EXPECT_NE(access(Delta("car").c_str(), F_OK), 0) << "no change file was made";
    struct stat before;
    ASSERT_EQ(stat(Conf("car").c_str(), &before), 0);
    EXPECT_EQ(LIB_uci_commit("car"), 0);
    struct stat after;
    ASSERT_EQ(stat(Conf("car").c_str(), &after), 0);
    // A file replaced by a new one would have another inode, and one rewritten in place another
    // modification time; neither may change.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(UciLib, AnonymousSectionsByTypeAndIndex)
{
    WriteAll(Conf("fence"), "config regions\n\toption lat '1.5'\nconfig regions\n"
                            "\toption lat '2.5'\nconfig other 'x'\n");
    char buf[16];
    LIB_uci_get_str("fence.@regions[1].lat", buf, sizeof buf, "");
    EXPECT_STREQ(buf, "2.5");
    // Negative indexes count from the end, so with two regions -1 is the same section as 1.
    LIB_uci_get_str("fence.@regions[-1].lat", buf, sizeof buf, "");
    EXPECT_STREQ(buf, "2.5");
    EXPECT_EQ(LIB_uci_set_str("fence.@regions[0].lat", "9"), 0);
    // An anonymous section has no name to create it under, unlike the missing named sections that
    // a set makes.
    EXPECT_EQ(LIB_uci_set_str("fence.@regions[5].lat", "9"), -1) << "cannot make by index";
    ASSERT_EQ(LIB_uci_commit("fence"), 0);
    // The sections keep their order, and the anonymous ones remain without a name after the file
    // is rewritten.
    EXPECT_EQ(ReadAll(Conf("fence")), "\nconfig regions\n\toption lat '9'\n"
                                      "\nconfig regions\n\toption lat '2.5'\n"
                                      "\nconfig other 'x'\n\n");
}

// Keys built from outside input ("car.%s.fps" with a device id) cannot reach other settings.
TEST_F(UciLib, KeysWithInvalidNamesAreRefusedAndLogged)
{
    WriteAll(Conf("car"), "config a 'a'\n\toption b '5'\n");
    // "a.b" is the telling one: it turns the key into car.a.b.fps, with a real option as its
    // start. The others bring in blanks, quotes, line breaks, an index or a path, or leave the
    // name empty.
    const char* ids[] = {"a.b",   "TT 01",  "TT'01", "x=1", "", "../../etc",
                         "TT-01", "@a[0]x", "TT\n1"};
    for (const char* id : ids) {
        SCOPED_TRACE(id);
        std::string key = std::string("car.") + id + ".fps";
        EXPECT_EQ(LIB_uci_set_int(key.c_str(), 1), -1);
        int v = 0;
        // A refused read still fills in the default, so the caller never sees an unset value.
        EXPECT_EQ(LIB_uci_get_int(key.c_str(), &v, 33), -1);
        EXPECT_EQ(v, 33);
    }
    EXPECT_EQ(LIB_uci_set_str("car.a.b", "bell\x07"), -1) << "control byte in a value";
    // The length of a value is limited as well.
    EXPECT_EQ(LIB_uci_set_str("car.a.b", std::string(70000, 'v').c_str()), -1);
    EXPECT_NE(access(Delta("car").c_str(), F_OK), 0) << "nothing staged";
    EXPECT_NE(Log().find("**** <uci> set refused, invalid key [car.a.b.fps]"), std::string::npos);
    // The package name becomes part of a file name, so it is checked too; this one would lead out
    // of the config folder.
    EXPECT_EQ(LIB_uci_commit("../car"), -1);
    EXPECT_FALSE(LIB_uci_valid_name("TT-01"));
    EXPECT_TRUE(LIB_uci_valid_name("TT000001"));
}

// A damaged file through the library: good lines read, every bad one logged with its place,
// and a commit writes the bad lines back instead of dropping them.
TEST_F(UciLib, DamagedFileReadsWhatItCanLogsAndCommitKeepsTheRest)
{
    const std::string binary = std::string("\toption bin 'a\x01\xff'");
    const std::string junk = "frobnicate this";
    WriteAll(Conf("protocol"), "config port 'port'\n\toption heartbeat '13579'\n" + binary +
                                   "\n" + junk + "\n\toption streaming '8900'\n");
    int v = 0;
    EXPECT_EQ(LIB_uci_get_int("protocol.port.heartbeat", &v, 0), 0);
    EXPECT_EQ(v, 13579);
    EXPECT_EQ(LIB_uci_get_int("protocol.port.streaming", &v, 0), 0);
    EXPECT_EQ(v, 8900);
    // The damaged option behaves like a missing one and does not disturb its neighbours.
    EXPECT_EQ(LIB_uci_get_int("protocol.port.bin", &v, 5), -1);
    EXPECT_EQ(v, 5);
    const std::string log = Log();
    EXPECT_NE(log.find("protocol:3: "), std::string::npos) << log;
    EXPECT_NE(log.find("protocol:4: "), std::string::npos) << log;
    ASSERT_EQ(LIB_uci_set_int("protocol.port.streaming", 8901), 0);
    ASSERT_EQ(LIB_uci_commit("protocol"), 0);
    const std::string out = ReadAll(Conf("protocol"));
    // The bad lines have to come back byte for byte, although the commit rewrites the file to
    // change another option.
    EXPECT_NE(out.find(binary + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(junk + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\toption streaming '8901'\n"), std::string::npos) << out;
}

TEST_F(UciLib, MissingConfigFolderGivesDefaultsAndLogs)
{
    // The root now points to a folder that does not exist, so there is no config folder to read.
    PlatformSetRoot(root_ + "/nowhere");
    int v = 0;
    EXPECT_EQ(LIB_uci_get_int("protocol.port.streaming", &v, 8900), -1);
    EXPECT_EQ(v, 8900);
    EXPECT_NE(Log().find("config folder"), std::string::npos);
    // Sets still stage and a commit makes the folder.
    EXPECT_EQ(LIB_uci_set_int("protocol.port.streaming", 8901), 0);
    EXPECT_EQ(LIB_uci_commit("protocol"), 0);
    EXPECT_EQ(ReadAll(root_ + "/nowhere/etc/config/protocol"),
              "\nconfig port 'port'\n\toption streaming '8901'\n\n");
}

// The cached view follows edits made by another process (the tool), staged and committed.
TEST_F(UciLib, ViewFollowsToolEdits)
{
    NEED_TOOL();
    WriteAll(Conf("protocol"), "config port 'port'\n\toption streaming '8900'\n");
    int v = 0;
    // This first read fills the cached view; without it the later reads could not show that the
    // view is refreshed.
    LIB_uci_get_int("protocol.port.streaming", &v, 0);
    ASSERT_EQ(v, 8900);
    ASSERT_EQ(Tool({"set", "protocol.port.streaming=8902"}), 0);
    LIB_uci_get_int("protocol.port.streaming", &v, 0);
    EXPECT_EQ(v, 8902) << "staged by the tool";
    ASSERT_EQ(Tool({"commit", "protocol"}), 0);
    LIB_uci_get_int("protocol.port.streaming", &v, 0);
    EXPECT_EQ(v, 8902);
    // The revert drops only the staged 8903, so the committed 8902 must reappear in the library.
    ASSERT_EQ(Tool({"set", "protocol.port.streaming=8903"}), 0);
    ASSERT_EQ(Tool({"revert", "protocol"}), 0);
    LIB_uci_get_int("protocol.port.streaming", &v, 0);
    EXPECT_EQ(v, 8902) << "reverted";
    std::string out;
    ASSERT_EQ(Tool({"get", "protocol.port.streaming"}, &out), 0);
    EXPECT_EQ(out, "8902\n");
}

// Registering a vehicle: library sets, the tool's list edit, one library commit lands all;
// unregistering deletes the list entry by position and the section.
TEST_F(UciLib, LibraryAndToolShareStagedChanges)
{
    NEED_TOOL();
    WriteAll(Conf("car"), "\nconfig reg 'reg'\n\tlist id 'TT000001'\n\tlist id 'TT000002'\n\n");
    ASSERT_EQ(LIB_uci_set_str("car.TT000003", "TT000003"), 0);
    ASSERT_EQ(LIB_uci_set_int("car.TT000003.fps", 7), 0);
    ASSERT_EQ(Tool({"add_list", "car.reg.id=TT000003"}), 0);
    std::string out;
    ASSERT_EQ(Tool({"changes", "car"}, &out), 0);
    // The changes stand in the order they were made, whichever side made them: two from the
    // library, then the list entry from the tool.
    EXPECT_EQ(out, "car.TT000003='TT000003'\ncar.TT000003.fps='7'\ncar.reg.id+='TT000003'\n");
    char list[128];
    // The library merges the tool's staged entry behind the two committed ones before anything is
    // written.
    LIB_uci_get_list("car.reg.id", list, sizeof list);
    EXPECT_STREQ(list, "TT000001 TT000002 TT000003");
    ASSERT_EQ(LIB_uci_commit("car"), 0);
    EXPECT_EQ(ReadAll(Conf("car")),
              "\nconfig reg 'reg'\n\tlist id 'TT000001'\n\tlist id 'TT000002'\n"
              "\tlist id 'TT000003'\n\nconfig TT000003 'TT000003'\n\toption fps '7'\n\n");

    ASSERT_EQ(Tool({"delete", "car.reg.id=1"}), 0);  // TT000002 by its 0-based position
    ASSERT_EQ(Tool({"delete", "car.TT000003"}), 0);
    // One entry is left staged for deletion; position 7 is out of range, so the tool exits with 1
    // and the earlier deletions still stand.
    EXPECT_EQ(Tool({"delete", "car.reg.id=7"}), 1);
    ASSERT_EQ(LIB_uci_commit("car"), 0);
    LIB_uci_get_list("car.reg.id", list, sizeof list);
    EXPECT_STREQ(list, "TT000001 TT000003");
    int v = 0;
    EXPECT_EQ(LIB_uci_get_int("car.TT000003.fps", &v, -1), -1);
    ASSERT_EQ(Tool({"show", "car"}, &out), 0);
    // Deleting the section does not touch the list: TT000003 stays there until its own entry is
    // removed.
    EXPECT_EQ(out, "car.reg=reg\ncar.reg.id='TT000001' 'TT000003'\n");
}

// Threads setting, reading and committing at once (the bind manager, command service and
// monitors do): every thread's last value is what the file holds in the end.
TEST_F(UciLib, ConcurrentSetsGetsAndCommits)
{
    // Each thread has a key of its own, so a value read back must be the one just set, even while
    // other threads commit the same package.
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    std::vector<std::thread> threads;
    std::atomic<int> errors{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; errors is
        // shared by reference and outlives them, as they are joined below.
        threads.emplace_back([t, &errors] {
            std::string key = "car.TT00000" + std::to_string(t) + ".voltage";
            for (int i = 1; i <= kRounds; ++i) {
                if (LIB_uci_set_int(key.c_str(), i) != 0) {
                    ++errors;
                }
                int v = 0;
                if (LIB_uci_get_int(key.c_str(), &v, -1) != 0 || v != i) {
                    ++errors;
                }
                // The last such round is 56, so the values of rounds 57 to 60 may still be only
                // staged when the threads finish.
                if (i % 7 == 0 && LIB_uci_commit("car") != 0) {
                    ++errors;
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    // Writes whatever the threads left staged; it has to follow the joins, or a later set could be
    // missed.
    ASSERT_EQ(LIB_uci_commit("car"), 0);
    EXPECT_EQ(errors.load(), 0);
    std::string text = ReadAll(Conf("car"));
    for (int t = 0; t < kThreads; ++t) {
        // The whole section is compared, so a lost update, or a section damaged by interleaved
        // writes, fails here.
        std::string want = "config TT00000" + std::to_string(t) + " 'TT00000" +
                           std::to_string(t) + "'\n\toption voltage '" +
                           std::to_string(kRounds) + "'\n";
        EXPECT_NE(text.find(want), std::string::npos) << text;
    }
}

TEST_F(UciLib, ToolCommandsAndErrors)
{
    NEED_TOOL();
    // Two quoted pieces side by side join into one value, so the title reads as its, without a
    // quote.
    WriteAll(Conf("fence"), "config regions\n\toption title 'it''s'\nconfig regions\n");
    std::string out;
    struct Case {
        std::vector<std::string> args;
        int rc;
        const char* out;
    };
    // The cases run in order on one store, and later ones rely on earlier ones: the show prints
    // the title and list staged just before it, and the get after the commit reads them from the
    // file. A quote inside a value is shown shell-style, closed, escaped and reopened, while get
    // prints it plain. Failures exit with 1 and print nothing in the captured output.
    const Case cases[] = {
        {{"get", "fence.@regions[0].title"}, 0, "its\n"},
        {{"get", "fence.@regions[0]"}, 0, "regions\n"},
        {{"get", "fence.@regions[9].title"}, 1, ""},
        {{"get", "fence.nosuch.x"}, 1, ""},
        {{"get", "fence.bad-name.x"}, 1, ""},
        {{"set", "fence.@regions[1].title=a 'b' c"}, 0, ""},
        {{"set", "fence.nosuch.x=1"}, 1, ""},
        {{"add_list", "fence.@regions[1].dev=TT01"}, 0, ""},
        {{"add_list", "fence.@regions[1].dev=TT02"}, 0, ""},
        {{"del_list", "fence.@regions[1].dev=TT01"}, 0, ""},
        {{"show", "fence.@regions[1]"}, 0,
         "fence.@regions[1]=regions\nfence.@regions[1].title='a '\\''b'\\'' c'\n"
         "fence.@regions[1].dev='TT02'\n"},
        {{"commit"}, 0, ""},
        {{"get", "fence.@regions[1].title"}, 0, "a 'b' c\n"},
        {{"bogus"}, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        EXPECT_EQ(Tool(c.args, &out), c.rc);
        EXPECT_EQ(out, c.out);
    }
    ASSERT_EQ(Tool({"add", "fence", "regions"}, &out), 0);
    // The tool prints the generated name and a newline; the newline must go before the name can be
    // part of a key.
    std::string name = out.substr(0, out.size() - 1);
    ASSERT_EQ(Tool({"set", "fence." + name + ".title=third"}), 0);
    char buf[16];
    // The new section is the third of its type, so it has index 2, and the library sees it before
    // any commit.
    LIB_uci_get_str("fence.@regions[2].title", buf, sizeof buf, "");
    EXPECT_STREQ(buf, "third");
}

}  // namespace

// A module's table of integer settings: the stored value inside the range, the default when
// missing, not a number or out of range; only the out-of-range value is logged, with its key.
TEST_F(UciLib, IntSettingTableUsesDefaultOutsideRangeAndLogsTheKey)
{
    WriteAll(Conf("system"), "config storage 'storage'\n\toption a '7'\n\toption b '-3'\n"
                             "\toption c 'x'\n\toption d '0'\n\toption e '100'\n");
    std::mutex mu;
    std::vector<std::string> lines;
    // The hook refers to the local mutex and vector, so it is cleared at the end of the test. The
    // mutex covers log lines arriving from other threads.
    LogSetTestHook([&](std::string_view l) {
        std::lock_guard<std::mutex> g(mu);
        lines.emplace_back(l);
    });
    // Both ends of the range are allowed: 0 passes for 0..1, while 100 is just above 0..99.
    // Missing and non-numeric values fall back silently.
    struct Case {
        ConfigIntSetting s;
        int want;
        const char* log;  // nullptr: nothing logged
    } cases[] = {
        {{"system.storage.a", 5, 0, 10}, 7, nullptr},
        {{"system.storage.b", 5, 0, 10}, 5,
         "**** <Test> setting [system.storage.b] = -3 out of range 0..10, 5 used\n"},
        {{"system.storage.c", 5, 0, 10}, 5, nullptr},
        {{"system.storage.missing", 5, 0, 10}, 5, nullptr},
        {{"system.storage.d", 1, 0, 1}, 0, nullptr},
        {{"system.storage.e", 1, 0, 99}, 1,
         "**** <Test> setting [system.storage.e] = 100 out of range 0..99, 1 used\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.s.key);
        {
            std::lock_guard<std::mutex> g(mu);
            lines.clear();
        }
        EXPECT_EQ(ConfigReadInt(c.s, "Test"), c.want);
        // Taken only after the read, since the hook locks the same mutex while the setting is
        // being logged; holding it across the call would block the test.
        std::lock_guard<std::mutex> g(mu);
        if (c.log == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];  // after the stamp
        }
    }
    LogSetTestHook(nullptr);
}
