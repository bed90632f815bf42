// The operator console page served at "/": one HTML document with its style and script
// (web/console.html, compiled in by web/console_embed.cmake), loading nothing from anywhere
// else. What the page does is described at the top of console.html; the server side only hands
// out its bytes. Any thread; the text is constant.
#include "web/web_api.h"

namespace {

constexpr char kPage[] =
#include "console_page.inc"
    ;

// The console's budget: the page with its style and scripts under 100 KiB.
static_assert(sizeof kPage - 1 <= 100 * 1024, "the console page is over 100 KiB");

}  // namespace

// The length comes from sizeof on the array, which counts the literal's closing NUL, so one is
// taken off to keep that NUL out of the *len bytes. This holds only while kPage is an array: for a
// pointer, sizeof would give the pointer's own size and cut the page to a few bytes. The count is
// in bytes, not characters: the ellipsis and the long dashes in the page take three bytes each in
// UTF-8, the charset the page declares. len must not be null.
const char* WebConsolePage(size_t* len)
{
    *len = sizeof kPage - 1;
    // The text is constant data that lives as long as the program, so the pointer stays valid, can
    // be read from several threads and must not be freed. Nothing is filled in here: the user
    // name, vehicles and positions arrive through the script's own requests, so the same bytes
    // serve every user. The literal needs its PAGE delimiter, because the script has a closing
    // bracket followed by a quote after "administrator", which would end a plain raw string early.
    return kPage;
}
