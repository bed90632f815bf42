// UCI files: parser/writer round trips, damaged input, keys, change lines, atomic commits
// (including a writer killed at random moments and two processes committing at once).
#include "foundation/uci_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "foundation/file_fixture.h"

namespace {

// Tests the UCI store first on strings in memory (parsing, writing, keys, change lines, applying
// changes) and then on real files. The fixture gives each file test its own temporary tree, with
// committed packages in one folder and staged changes in another. The file tests stage changes,
// which leaves the package file alone, and then commit, which folds them into it and empties the
// change file. Tests that fork share only those files with their children, so the parent judges
// the outcome by what is on disk.
class UciTemp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/pz_uci_store_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dirs_.config_dir = root_ + "/etc/config";
        dirs_.save_dir = root_ + "/tmp/.uci";
        // Only the config folder is made here; the tests stage changes without creating the save
        // folder first.
        ASSERT_EQ(system(("mkdir -p " + dirs_.config_dir).c_str()), 0);
        UciSetWarnSink([](const char*) {});
    }
    void TearDown() override
    {
        // The sink is set for the whole process, so it is reset rather than left in place for
        // later tests.
        UciSetWarnSink(nullptr);
        (void)system(("rm -rf " + root_).c_str());
    }
    std::string Conf(const std::string& pkg) const { return dirs_.config_dir + "/" + pkg; }
    // Reads the staged view: the load flag is true, so changes not yet committed are included.
    // List values are joined with '|', as in "TT01|TT02", and a missing section or option gives a
    // marker text so that a comparison fails readably.
    std::string Get(const std::string& pkg, const std::string& sec, const std::string& opt)
    {
        UciPackage p;
        EXPECT_EQ(UciLoad(dirs_, pkg, true, &p, nullptr), 1);
        const UciSection* s = UciFindSection(&p, sec);
        if (s == nullptr) {
            return "<no section>";
        }
        const UciOption* o = UciFindOption(s, opt);
        if (o == nullptr) {
            return "<no option>";
        }
        std::string out;
        for (const std::string& v : o->values) {
            out += (out.empty() ? "" : "|") + v;
        }
        return out;
    }
    std::string root_;
    UciDirs dirs_;
};

// A file in the canonical form is written back byte for byte.
TEST(UciFormat, CanonicalFixtureRoundTripsByteExact)
{
    // Canonical form puts an empty line before each section and one at the end, indents with a tab
    // and single-quotes the values. A quote inside a value closes the string, adds an escaped
    // quote and opens it again, so 'it'\''s' reads as it's.
    const std::string fixture =
        "\nconfig interface 'loopback'\n"
        "\toption ifname 'lo'\n"
        "\toption proto 'static'\n"
        "\toption ipaddr '127.0.0.1'\n"
        "\n"
        "config globals 'globals'\n"
        "\toption ula_prefix 'fd4c:9a3e:6d1b::/48'\n"
        "\n"
        "config zone\n"
        "\toption name 'lan'\n"
        "\tlist network 'lan'\n"
        "\tlist network 'guest'\n"
        "\toption note 'it'\\''s \"quoted\"'\n"
        "\n";
    UciPackage p;
    // Starts at -1 so that a parser that never sets the count fails the check for 0.
    int bad = -1;
    UciParse(fixture, "fixture", &p, &bad);
    EXPECT_EQ(bad, 0);
    ASSERT_EQ(p.sections.size(), 3u);
    EXPECT_TRUE(p.sections[2].anonymous);
    // A section without a name is addressed by its type and its position among sections of that
    // type, counted from 0.
    EXPECT_EQ(UciSectionRef(p, p.sections[2]), "@zone[0]");
    const UciOption* net = UciFindOption(&p.sections[2], "network");
    ASSERT_NE(net, nullptr);
    EXPECT_TRUE(net->is_list);
    EXPECT_EQ(net->values, (std::vector<std::string>{"lan", "guest"}));
    EXPECT_EQ(UciFindOption(&p.sections[2], "note")->values[0], "it's \"quoted\"");
    EXPECT_EQ(UciSerialize(p), fixture);
}

// More files as the store's own tools write them (system, firewall and recorder packages).
TEST(UciFormat, MoreCanonicalFixturesRoundTrip)
{
    // Covers unnamed sections next to named ones, a section whose type equals its name, an empty
    // value, and a value full of commas. The last entry, a lone newline, is what a package with no
    // sections is written as.
    const char* fixtures[] = {
        "\nconfig system\n\toption hostname 'nvr'\n\toption timezone 'CST-8'\n"
        "\toption zonename 'Asia/Taipei'\n\nconfig timeserver 'ntp'\n"
        "\tlist server '0.pool.ntp.org'\n\tlist server '1.pool.ntp.org'\n"
        "\toption enabled '1'\n\n",
        "\nconfig defaults\n\toption syn_flood '1'\n\toption input 'ACCEPT'\n"
        "\nconfig zone\n\toption name 'wan'\n\tlist network 'wan'\n\tlist network 'wan6'\n"
        "\nconfig rule\n\toption name 'Allow-DHCP-Renew'\n\toption src 'wan'\n"
        "\toption family 'ipv4'\n\n",
        "\nconfig reg 'reg'\n\tlist id 'TT000001'\n\tlist id 'TT000002'\n"
        "\nconfig TT000001 'TT000001'\n\toption vehicleid 'Bus 12'\n\toption driver ''\n"
        "\toption gps '$GPRMC,092751.000,A,2404.7163,N,12033.4512,E,0.00,0.00,180226,,,A*6E'\n"
        "\n",
        "\n",
    };
    for (const char* f : fixtures) {
        SCOPED_TRACE(f);
        UciPackage p;
        int bad = -1;
        UciParse(f, "fixture", &p, &bad);
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(UciSerialize(p), f);
    }
}

// Other spellings of the syntax read to the same values; the written form reads back equal.
TEST(UciFormat, LooseSyntaxReadsAndNormalises)
{
    // Mixes double quotes, bare words, extra spaces, a CR LF ending and a value over two lines.
    // Adjacent quoted and bare parts form one word: ab'c d'"e" gives "abc de".
    const std::string text =
        "package network\n"
        "# top comment\n"
        "config  interface   lan   # trailing comment\n"
        "  option ifname \"eth0\"\n"
        "  option proto static\n"
        "  option dns \"8.8.8.8 \\\"x\\\"\"\n"
        "  option mixed ab'c d'\"e\"\n"
        "  option multi 'line one\nline two'\n"
        "  list  ports 1\n"
        "  list ports '2'\r\n"
        "config interface lan\n"
        "  option mtu 1500\n";
    UciPackage p;
    int bad = -1;
    UciParse(text, "loose", &p, &bad);
    EXPECT_EQ(bad, 0);
    ASSERT_EQ(p.sections.size(), 1u) << "a repeated named section merges";
    const UciSection& s = p.sections[0];
    auto val = [&](const char* o) { return UciFindOption(&s, o)->values[0]; };
    EXPECT_EQ(val("ifname"), "eth0");
    EXPECT_EQ(val("proto"), "static");
    EXPECT_EQ(val("dns"), "8.8.8.8 \"x\"");
    EXPECT_EQ(val("mixed"), "abc de");
    EXPECT_EQ(val("multi"), "line one\nline two");
    EXPECT_EQ(val("mtu"), "1500");
    // The first entry is bare and the second is quoted with a CR behind it; both must come out as
    // plain digits.
    EXPECT_EQ(UciFindOption(&s, "ports")->values, (std::vector<std::string>{"1", "2"}));
    // Only the comment on its own line is kept. The trailing comment is dropped, and the package
    // line is neither kept nor counted as bad.
    EXPECT_EQ(p.kept_lines, std::vector<std::string>{"# top comment"});

    UciPackage again;
    UciParse(UciSerialize(p), "again", &again, &bad);
    EXPECT_EQ(bad, 0);
    // The written text differs from the loose input, so the test compares the first writing with
    // the second: once normalised, the text must stop changing.
    EXPECT_EQ(UciSerialize(again), UciSerialize(p));
}

// Damaged files: what parses is loaded, every bad line is counted and written back verbatim.
TEST(UciFormat, DamagedLinesAreKeptAndCounted)
{
    struct Case {
        const char* name;
        std::string bad_line;
    };
    // Each entry must count as exactly one bad statement, even where it spans two lines. The NUL
    // entry passes a length because building the string from a plain char pointer would stop at
    // the first NUL. The overlong value exceeds the limit by 10 bytes.
    const Case cases[] = {
        {"unknown keyword", "frobnicate this"},
        {"unterminated quote", "\toption x \"open"},
        {"option without value", "\toption lonely"},
        {"invalid option name", "\toption bad-name 'v'"},
        {"invalid section name", "config t 'a.b'"},
        {"binary bytes", std::string("\toption bin 'a\x01\x02z'")},
        {"NUL byte", std::string("\toption nul a\0b", 16)},
        {"overlong value", "\toption big '" + std::string(kUciMaxValueBytes + 10, 'v') + "'"},
        {"too many words", "\toption a 'b' 'c'"},
        {"backslash before CR LF", "frob this \\\r"},  // the CR stays: no line continuation
        // A quoted value that spans lines up to a bad byte is one bad statement: what follows the
        // quote's first line is not read as statements of its own.
        {"bad byte on a later line of a quote", "\toption x \"a\nb\x01\""},
        {"bad byte on a later line of a quote", "\toption x 'a\nb\x01'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad line sits between two good options of the same section, so the checks show that
        // parsing resumes right behind it.
        std::string text = "\nconfig t 'one'\n\toption a '1'\n" + c.bad_line +
                           "\n\toption b '2'\n\nconfig t 'two'\n\toption c '3'\n";
        UciPackage p;
        int bad = 0;
        UciParse(text, "damaged", &p, &bad);
        EXPECT_EQ(bad, 1);
        // A config line with an invalid name must not open a section: the count stays at 2, and
        // option b still lands in 'one'.
        ASSERT_EQ(p.sections.size(), 2u);
        EXPECT_EQ(UciFindOption(&p.sections[0], "a")->values[0], "1");
        EXPECT_EQ(UciFindOption(&p.sections[0], "b")->values[0], "2");
        EXPECT_EQ(UciFindOption(&p.sections[1], "c")->values[0], "3");
        std::string out = UciSerialize(p);
        EXPECT_NE(out.find(c.bad_line), std::string::npos) << "bad line lost";
        UciPackage again;
        int bad2 = 0;
        UciParse(out, "again", &again, &bad2);
        // The kept line is still bad when read again, so the count stays 1 while the text no
        // longer changes.
        EXPECT_EQ(bad2, 1);
        EXPECT_EQ(UciSerialize(again), out);
    }
    // An option before any section is kept at the head.
    UciPackage p;
    int bad = 0;
    UciParse("option stray 'x'\nconfig t 'a'\n", "head", &p, &bad);
    EXPECT_EQ(bad, 1);
    // With no section open there is nowhere else to attach the line, so it goes to the package's
    // own list.
    EXPECT_EQ(p.kept_lines, std::vector<std::string>{"option stray 'x'"});
}

// Nothing behind the open quote closes it in the file as found, but the written form quotes
// every value: the kept line must not land where those quotes would close it and take in the
// sections behind it.
TEST(UciFormat, UnclosedQuoteNeverTakesInTheSectionsBehindIt)
{
    // In the input no quote follows this one, as 2, two and 3 are bare. Writing turns them into
    // '2', 'two' and '3', and the first of those quotes could close the open one if the bad line
    // stood before them.
    const std::string bad_line = "\toption a 'oops";
    const std::string text =
        "config t 'one'\n" + bad_line + "\n\toption b 2\nconfig t two\n\toption c 3\n";
    std::string out = text;
    // Round 0 reads the loose input; rounds 1 and 2 read what the round before wrote.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        UciPackage p;
        int bad = 0;
        UciParse(out, "open", &p, &bad);
        EXPECT_EQ(bad, 1);
        ASSERT_EQ(p.sections.size(), 2u);
        EXPECT_EQ(UciFindOption(&p.sections[0], "b")->values[0], "2");
        ASSERT_NE(UciFindOption(&p.sections[1], "c"), nullptr);
        EXPECT_EQ(UciFindOption(&p.sections[1], "c")->values[0], "3");
        std::string next = UciSerialize(p);
        EXPECT_NE(next.find(bad_line + "\n"), std::string::npos) << "bad line lost";
        // Round 0 may reorder and requote the text, so equality is only required from round 1 on.
        if (round > 0) {
            EXPECT_EQ(next, out);
        }
        out = next;
    }
}

// A key is package, then optional section, then optional option, separated by dots. A section is
// either a name or @type[index], where the index may be negative, and an empty part between or
// after dots is refused.
TEST(UciFormat, KeysAcceptOnlyUciNames)
{
    struct Case {
        const char* text;
        bool ok;
        const char* section;
        const char* option;
    };
    const Case cases[] = {
        {"car.TT000001.fps", true, "TT000001", "fps"},
        {"fence.@regions[3].lat", true, "@regions[3]", "lat"},
        {"fence.@regions[-1].lat", true, "@regions[-1]", "lat"},
        {"protocol", true, "", ""},
        {"car.reg", true, "reg", ""},
        {"car.TT-01.fps", false, "", ""},       // '-' not allowed in a section name
        {"car.A.B.fps", false, "", ""},         // a dot in a device id adds a level
        {"car.a b.fps", false, "", ""},
        {"car.x'y.fps", false, "", ""},
        {"car..fps", false, "", ""},
        {"car.x.", false, "", ""},
        {"car.@[1].x", false, "", ""},
        {"car.@t[x].y", false, "", ""},
        {"car.x.y.z", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        UciKey k;
        ASSERT_EQ(UciParseKey(c.text, false, &k), c.ok);
        // The parts are compared only on success; a refused key promises nothing about what the
        // output holds.
        if (c.ok) {
            EXPECT_EQ(k.section, c.section);
            EXPECT_EQ(k.option, c.option);
        }
    }
    UciKey k;
    // The second argument allows a value behind the key. The split is at the first '=', so
    // "reg.id=a=b.c" gives option id and value "a=b.c", and the dot in the value adds no level.
    ASSERT_TRUE(UciParseKey("car.reg.id=a=b.c", true, &k));
    EXPECT_EQ(k.value, "a=b.c");
    // The same kind of text is refused when the caller does not ask for a value.
    EXPECT_FALSE(UciParseKey("car.reg.id=x", false, &k));
    EXPECT_FALSE(UciValidName(std::string(kUciMaxNameBytes + 1, 'a')));
}

// Golden change lines, both ways.
TEST(UciFormat, ChangeLinesGolden)
{
    struct Case {
        UciDelta d;
        const char* line;
    };
    // The leading character selects the command: '+' adds an unnamed section, '-' deletes, '|'
    // adds to a list, '~' removes from it, and none means a set or a named section. The last flag
    // says whether a value is present, which separates deleting a whole option, "-car.reg.id",
    // from deleting one entry, "-car.reg.id='2'".
    const Case cases[] = {
        {{UciCmd::kSection, "TT01", "", "TT01", true}, "car.TT01='TT01'"},
        {{UciCmd::kAddSection, "cfg03abcd", "", "regions", true}, "+car.cfg03abcd='regions'"},
        {{UciCmd::kSet, "TT01", "driver", "O'Neil", true}, "car.TT01.driver='O'\\''Neil'"},
        {{UciCmd::kDelete, "TT01", "", "", false}, "-car.TT01"},
        {{UciCmd::kDelete, "reg", "id", "", false}, "-car.reg.id"},
        {{UciCmd::kDelete, "reg", "id", "2", true}, "-car.reg.id='2'"},
        {{UciCmd::kListAdd, "reg", "id", "TT01", true}, "|car.reg.id='TT01'"},
        {{UciCmd::kListDel, "reg", "id", "TT01", true}, "~car.reg.id='TT01'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(UciDeltaLine("car", c.d), c.line);
        std::string pkg;
        UciDelta back;
        ASSERT_TRUE(UciParseDeltaLine(c.line, &pkg, &back));
        EXPECT_EQ(pkg, "car");
        EXPECT_EQ(back.cmd, c.d.cmd);
        EXPECT_EQ(back.section, c.d.section);
        EXPECT_EQ(back.option, c.d.option);
        EXPECT_EQ(back.value, c.d.value);
    }
    std::string pkg;
    UciDelta d;
    EXPECT_FALSE(UciParseDeltaLine("car.@t[0].x='1'", &pkg, &d)) << "changes name real sections";
    // A list change needs an option to act on.
    EXPECT_FALSE(UciParseDeltaLine("|car.reg='x'", &pkg, &d));
    // Without a leading sign the line is a set, which needs a value.
    EXPECT_FALSE(UciParseDeltaLine("car.reg.id", &pkg, &d));
}

TEST(UciFormat, ApplyListEditsAndAnonymousSections)
{
    UciPackage p;
    UciParse("config reg 'reg'\n\tlist id 'A'\n\tlist id 'B'\n\tlist id 'C'\n\tlist id 'B'\n"
             "config regions\n\toption lat '1'\nconfig regions\n\toption lat '2'\n",
             "t", &p, nullptr);
    // The value of a delete is a position counted from 0: in A, B, C, B position 1 is the first B,
    // which leaves A, C, B.
    EXPECT_TRUE(UciApply(&p, {UciCmd::kDelete, "reg", "id", "1", true}));  // first B by position
    EXPECT_EQ(UciFindOption(&p.sections[0], "id")->values,
              (std::vector<std::string>{"A", "C", "B"}));
    // Three entries are left, so the highest valid position is 2.
    EXPECT_FALSE(UciApply(&p, {UciCmd::kDelete, "reg", "id", "3", true}));
    // Negative positions count from the end in a section reference, but not in a list delete.
    EXPECT_FALSE(UciApply(&p, {UciCmd::kDelete, "reg", "id", "-1", true}));
    // This command goes by value, not by position, and takes out the remaining B.
    EXPECT_TRUE(UciApply(&p, {UciCmd::kListDel, "reg", "id", "B", true}));
    EXPECT_EQ(UciFindOption(&p.sections[0], "id")->values, (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(UciFindOption(UciFindSection(&p, "@regions[-1]"), "lat")->values[0], "2");
    EXPECT_EQ(UciFindSection(&p, "@regions[2]"), nullptr);
    // The new name must not clash with a section already in the package, or the add below would
    // hit that one.
    std::string name = UciNewAnonymousName(p, "regions");
    EXPECT_EQ(UciFindSection(&p, name), nullptr);
    EXPECT_TRUE(UciApply(&p, {UciCmd::kAddSection, name, "", "regions", true}));
    EXPECT_TRUE(UciApply(&p, {UciCmd::kSet, name, "lat", "3", true}));
    // This reference found nothing before the add; the new section is the third of its type, so
    // index 2 now reaches it.
    EXPECT_EQ(UciFindOption(UciFindSection(&p, "@regions[2]"), "lat")->values[0], "3");
    // A set does not create its section, so a section has to be added before its options are set.
    EXPECT_FALSE(UciApply(&p, {UciCmd::kSet, "missing", "x", "1", true}));
    // The generated name is not written out: the section stays anonymous in the file.
    EXPECT_NE(UciSerialize(p).find("\nconfig regions\n\toption lat '3'\n"), std::string::npos);
}

TEST_F(UciTemp, CommitAppliesStagedChangesAndKeepsUnparsedLines)
{
    WriteAll(Conf("car"), "\nconfig reg 'reg'\n\tlist id 'TT01'\nthis line is junk\n\n");
    // Order matters: the section TT02 has to come before the option set in it, since setting an
    // option in a missing section fails.
    ASSERT_EQ(UciStage(dirs_, "car",
                       {{UciCmd::kSection, "TT02", "", "TT02", true},
                        {UciCmd::kSet, "TT02", "fps", "7", true},
                        {UciCmd::kListAdd, "reg", "id", "TT02", true}}),
              1);
    EXPECT_EQ(Get("car", "reg", "id"), "TT01|TT02") << "staged view";
    UciPackage committed;
    UciLoad(dirs_, "car", false, &committed, nullptr);
    // With the flag false the load ignores staged changes, so the list still has its one committed
    // entry.
    EXPECT_EQ(UciFindOption(UciFindSection(&committed, "reg"), "id")->values.size(), 1u);

    ASSERT_EQ(UciCommit(dirs_, "car"), 0);
    // The new list entry goes in with the section's options, ahead of the junk line, which stays
    // in the section it was found in.
    EXPECT_EQ(ReadAll(Conf("car")),
              "\nconfig reg 'reg'\n\tlist id 'TT01'\n\tlist id 'TT02'\nthis line is junk\n"
              "\nconfig TT02 'TT02'\n\toption fps '7'\n\n");
    EXPECT_TRUE(UciReadDeltas(dirs_, "car").empty());
    EXPECT_TRUE(UciStagedPackages(dirs_).empty());
}

// The flash is not rewritten for nothing: no staged change, or a change that leaves the text.
TEST_F(UciTemp, CommitWithoutChangeWritesNothing)
{
    // Must be in canonical form, or a commit could change the text merely by normalising it.
    const std::string canonical = "\nconfig port 'port'\n\toption streaming '8900'\n\n";
    WriteAll(Conf("protocol"), canonical);
    struct stat before;
    ASSERT_EQ(stat(Conf("protocol").c_str(), &before), 0);
    EXPECT_EQ(UciCommit(dirs_, "protocol"), 0);  // no delta file at all
    ASSERT_EQ(UciStage(dirs_, "protocol", {{UciCmd::kSet, "port", "streaming", "8900", true}}), 1);
    EXPECT_EQ(UciCommit(dirs_, "protocol"), 0);  // a change to the same value
    EXPECT_EQ(UciCommit(dirs_, "protocol"), 0);  // an emptied delta file
    struct stat after;
    ASSERT_EQ(stat(Conf("protocol").c_str(), &after), 0);
    // The inode shows whether the file was replaced by a new one; the modification time shows
    // whether it was rewritten in place.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

TEST_F(UciTemp, FailedCommitKeepsChangesStaged)
{
    // A regular file where the config folder should be: nothing can be written there.
    dirs_.config_dir = root_ + "/notadir";
    // Opening a path below a regular file fails even for root, whom permission bits would not
    // stop.
    WriteAll(dirs_.config_dir, "x");
    ASSERT_EQ(UciStage(dirs_, "car", {{UciCmd::kSection, "reg", "", "reg", true}}), 1);
    EXPECT_EQ(UciCommit(dirs_, "car"), -1);
    EXPECT_EQ(UciReadDeltas(dirs_, "car").size(), 1u);
    // An unreadable (oversized) file is not overwritten.
    dirs_.config_dir = root_ + "/etc/config";
    // One byte over the size limit is enough to make the file unreadable to the store.
    std::string huge(kUciMaxFileBytes + 1, '#');
    WriteAll(Conf("car"), huge);
    // Writing here would replace the whole file with just the staged section, so the commit has to
    // fail instead.
    EXPECT_EQ(UciCommit(dirs_, "car"), -1);
    EXPECT_EQ(ReadAll(Conf("car")).size(), huge.size());
    UciPackage p;
    // A staged change for this package still exists, but it is not applied on top of a file that
    // could not be read.
    EXPECT_EQ(UciLoad(dirs_, "car", true, &p, nullptr), 0);
    EXPECT_TRUE(p.sections.empty());
}

// A package or change file that is a FIFO without a writer is unreadable, at once: loads give
// nothing, a commit fails and keeps its changes, the FIFO is not replaced, staging fails.
TEST_F(UciTemp, FifoInPlaceOfAPackageIsRefusedWithoutWaiting)
{
    ASSERT_EQ(mkfifo(Conf("car").c_str(), 0644), 0);
    ASSERT_EQ(UciStage(dirs_, "car", {{UciCmd::kSection, "reg", "", "reg", true}}), 1);
    // A plain open of a FIFO for reading waits for a writer. The store calls therefore run in a
    // child, so that a wait shows up as a timeout here and does not hang the whole test run.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        UciPackage p;
        if (UciLoad(dirs_, "car", true, &p, nullptr) != 0 || !p.sections.empty()) {
            // The exit codes 1 to 4 tell which step failed. _exit is used so that the child does
            // not run the test program's own exit handlers.
            _exit(1);
        }
        if (UciCommit(dirs_, "car") != -1) {
            _exit(2);
        }
        // A FIFO as the change file of another package: staging fails, it does not wait.
        if (mkfifo((dirs_.save_dir + "/sys").c_str(), 0600) != 0) {
            _exit(3);
        }
        // Staging reports failure as 0, so 0 is the expected result and code 4 means it went
        // through.
        _exit(UciStage(dirs_, "sys", {{UciCmd::kSection, "a", "", "a", true}}) == 0 ? 0 : 4);
    }
    int status = -1;
    // Waits at most about 5 s, 500 times 10 ms. While the child runs, waitpid returns 0 and status
    // keeps its -1, which the check below takes as the timeout.
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        usleep(10000);
    }
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the store waited on the FIFO";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat sb;
    ASSERT_EQ(stat(Conf("car").c_str(), &sb), 0);
    // A commit that wrote a new file and renamed it over the path would have left a regular file
    // here.
    EXPECT_TRUE(S_ISFIFO(sb.st_mode));
    EXPECT_EQ(UciReadDeltas(dirs_, "car").size(), 1u);
}

// A writer killed at any moment leaves the old file or the new one, never a torn one.
TEST_F(UciTemp, KilledWriterLeavesOldOrNewFile)
{
    const std::string pad(20000, 'p');  // big enough that writing takes several calls
    WriteAll(Conf("system"), "\nconfig info 'info'\n\toption n '0'\n\toption pad '" + pad +
                                 "'\n\n");
    // The fixed seed repeats the same delays on each run, though where the kill lands still
    // depends on scheduling.
    std::mt19937 rng(12345);
    int last = 0;
    for (int round = 0; round < 15; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Has no end of its own; the child runs until it is killed. Values only rise, so the
            // parent can tell whether an older state came back.
            for (int n = last + 1;; ++n) {
                UciStage(dirs_, "system", {{UciCmd::kSet, "info", "n", std::to_string(n), true}});
                UciCommit(dirs_, "system");
            }
        }
        // Between 2 ms and just under 32 ms, so kills fall at different points of the stage and
        // commit cycle.
        usleep(2000 + rng() % 30000);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        UciPackage p;
        int bad = -1;
        // Read and parsed directly rather than through UciLoad, so that staged leftovers cannot
        // hide what the package file itself holds.
        std::string text = ReadAll(Conf("system"));
        UciParse(text, "after kill", &p, &bad);
        ASSERT_EQ(bad, 0) << "torn file in round " << round;
        const UciSection* s = UciFindSection(&p, "info");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(UciFindOption(s, "pad")->values[0], pad);
        int n = std::atoi(UciFindOption(s, "n")->values[0].c_str());
        // Equal is allowed: the child may be killed before its first commit of the round is in
        // place.
        ASSERT_GE(n, last);
        last = n;
        // The killed child may have staged a value without committing it; dropping that makes the
        // next round start from the committed file.
        UciRevert(dirs_, "system");
    }
    // Without this the test would also pass if no commit had ever succeeded.
    EXPECT_GT(last, 0);
    // The next commit clears temporary files that killed writers left behind.
    ASSERT_EQ(UciStage(dirs_, "system", {{UciCmd::kSet, "info", "n", "final", true}}), 1);
    ASSERT_EQ(UciCommit(dirs_, "system"), 0);
    // The listing goes to a file outside the config folder so that it does not list itself; -A
    // also shows names that start with a dot.
    ASSERT_EQ(system(("ls -A " + dirs_.config_dir + " > " + root_ + "/ls.txt").c_str()), 0);
    EXPECT_EQ(ReadAll(root_ + "/ls.txt"), "system\n");
}

// Two processes staging and committing the same package: no change is lost.
TEST_F(UciTemp, TwoProcessesCommittingSamePackageLoseNothing)
{
    constexpr int kPerProcess = 40;
    WriteAll(Conf("car"), "\nconfig reg 'reg'\n\n");
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            for (int i = 0; i < kPerProcess; ++i) {
                // Names are unique across both children, from p0_0 to p1_39, so a lost change
                // shows up as a missing option or list entry.
                std::string opt = "p" + std::to_string(k) + "_" + std::to_string(i);
                // One child's commit may already take in what the other has just staged. The other
                // then finds nothing to commit, which returns 0 and counts as success.
                if (!UciStage(dirs_, "car", {{UciCmd::kSet, "reg", opt, "v", true},
                                            {UciCmd::kListAdd, "reg", "id", opt, true}}) ||
                    UciCommit(dirs_, "car") != 0) {
                    _exit(1);
                }
            }
            _exit(0);
        }
    }
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    UciPackage p;
    ASSERT_EQ(UciLoad(dirs_, "car", false, &p, nullptr), 1);
    const UciSection* s = UciFindSection(&p, "reg");
    ASSERT_NE(s, nullptr);
    // The 80 set options plus one: id is a single option however many values its list holds.
    EXPECT_EQ(s->options.size(), 2u * kPerProcess + 1);
    EXPECT_EQ(UciFindOption(s, "id")->values.size(), 2u * kPerProcess);
}

}  // namespace
