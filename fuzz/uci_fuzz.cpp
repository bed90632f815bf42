// Fuzzes the UCI file parser and the change-line parser: any bytes must load without a crash,
// and the written form must read back to the same text (kept lines included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/log.h"
#include "foundation/uci_store.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gLogDebugEnable = 0;
    UciSetWarnSink([](const char*) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    UciPackage pkg;
    pkg.name = "fuzz";
    int bad = 0;
    UciParse(text, "fuzz", &pkg, &bad);
    std::string once = UciSerialize(pkg);
    UciPackage again;
    again.name = "fuzz";
    UciParse(once, "fuzz", &again, &bad);
    // Kept lines may be read differently once moved, so compare a third round with the second.
    std::string twice = UciSerialize(again);
    UciPackage third;
    UciParse(twice, "fuzz", &third, &bad);
    if (UciSerialize(third) != twice) {
        abort();
    }
    for (const UciSection& s : pkg.sections) {
        UciSectionRef(pkg, s);
        UciFindSection(&pkg, "@" + s.type + "[-1]");
    }
    std::string p;
    UciDelta d;
    if (UciParseDeltaLine(text, &p, &d)) {
        UciApply(&pkg, d);
        std::string line = UciDeltaLine(p, d);
        std::string p2;
        UciDelta d2;
        if (!UciParseDeltaLine(line, &p2, &d2) || p2 != p || d2.value != d.value ||
            d2.section != d.section || d2.option != d.option || d2.cmd != d.cmd) {
            abort();
        }
    }
    UciKey k;
    UciParseKey(text, true, &k);
    return 0;
}
