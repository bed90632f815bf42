// Web requests: any bytes parse to need-more, a request or an error without reading outside
// the input; the parsed query, form body and cookie decode within their bounds; a parsed
// request is answered by the API (signed in as the administrator of a sandbox with no
// vehicles, no database and an empty day map) with a status and a JSON body, whatever its
// path, query or body.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log.h"
#include "foundation/platform.h"
#include "web/web_api.h"
#include "web/web_http.h"

namespace {

int FuzzCheckUser(char* out, const char* user, const char* password)
{
    out[0] = 0;
    if (std::strcmp(user, "admin") == 0 && std::strcmp(password, "pw") == 0) {
        return 1;
    }
    if (std::strcmp(user, "bob") == 0 && std::strcmp(password, "pw") == 0) {
        std::strcpy(out, "TT000001");
    }
    return 0;
}

bool FuzzDayMap(const char*, int, int, int, uint8_t minutes[1440])
{
    minutes[600] = 1;
    return true;
}

const WebServices& Services()
{
    static WebServices s = [] {
        gLogDebugEnable = 0;
        char tmpl[] = "/tmp/pz_web_fuzz_XXXXXX";
        std::string root = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp/pz_web_fuzz";
        mkdir((root + "/etc").c_str(), 0755);
        mkdir((root + "/etc/config").c_str(), 0755);
        PlatformSetRoot(root);
        WebServices w;
        w.checkUser = FuzzCheckUser;
        w.dayMap = FuzzDayMap;
        return w;
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const WebServices& services = Services();
    const char* text = reinterpret_cast<const char*>(data);
    WebRequest r;
    int status = 0;
    WebParse p = WebHttpParse(text, size, &r, &status);
    (void)WebIsWebRequest(text, size);
    if (p == WebParse::kRequest) {
        if (r.headBytes > size || r.requestBytes > size || r.requestBytes < r.headBytes ||
            r.body.size() > kWebBodyMaxBytes || r.session.size() > kWebCookieMaxBytes ||
            r.path.empty() || r.path[0] != '/') {
            __builtin_trap();
        }
        static const char* const kKeys[] = {"from", "to", "type", "id", "start", "channel",
                                            "speed", "minutes", ""};
        for (const char* k : kKeys) {
            std::string v;
            if (WebQueryGet(r.query, k, &v, 64) == WebQuery::kOk && v.size() > 64) {
                __builtin_trap();
            }
            if (WebFormGet(r.body, k, &v, 64) == WebQuery::kOk && v.size() > 64) {
                __builtin_trap();
            }
        }
        std::string u, pw;
        WebBasicCredentials(r.authorization, &u, &pw);
        WebResponse out;
        WebHandleRequest(services, r, &out);
        if (out.status < 200 || out.status > 599 || out.body.empty()) {
            __builtin_trap();
        }
        if (out.status >= 400 && out.body.compare(0, 9, "{\"error\":") != 0) {
            __builtin_trap();
        }
    } else if (p == WebParse::kError && (status < 400 || status > 505)) {
        __builtin_trap();
    }
    // The raw input as a query and as a cookie header too (the decoders see any bytes).
    std::string q(text, size), v;
    WebQueryGet(q, "from", &v);
    WebCookieValue(q, kWebSessionCookie, &v);
    return 0;
}
