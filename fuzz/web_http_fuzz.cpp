// Web request heads and query decoding: any bytes parse to need-more, a request or an error
// without reading outside the input; the parsed query decodes within its bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/web_api.h"
#include "web/web_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    WebRequest r;
    int status = 0;
    WebParse p = WebHttpParse(text, size, &r, &status);
    (void)WebIsWebRequest(text, size);
    if (p == WebParse::kRequest) {
        if (r.headBytes > size || r.path.empty() || r.path[0] != '/') {
            __builtin_trap();
        }
        static const char* const kKeys[] = {"from", "to", "type", "id", ""};
        for (const char* k : kKeys) {
            std::string v;
            if (WebQueryGet(r.query, k, &v, 64) == WebQuery::kOk && v.size() > 64) {
                __builtin_trap();
            }
        }
        std::string u, pw;
        WebBasicCredentials(r.authorization, &u, &pw);
    } else if (p == WebParse::kError && (status < 400 || status > 505)) {
        __builtin_trap();
    }
    // The raw input as a query too (the decoder sees any bytes).
    std::string q(text, size), v;
    WebQueryGet(q, "from", &v);
    return 0;
}
