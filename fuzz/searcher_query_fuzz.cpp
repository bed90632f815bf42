// Fuzz target for the discovery query test: any datagram, read only within its bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "netsvc/searcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> d(data, data + size);  // exactly the input: ASan sees any overread
    (void)SearcherIsQuery(d.data(), d.size());
    return 0;
}
