// Request-head parser, query decoding and Basic credentials of the web side.
#include "web/web_http.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/base64.h"

namespace {

// Each head is parsed from a buffer that already holds a second request, so a parser that read
// past the blank line would show up as a wrong field or a wrong byte count.
TEST(WebHttp, GoodHeadsParseAtEverySplitAndLeaveWhatFollows)
{
    struct Case {
        std::string head;
        const char* method;
        const char* path;
        const char* query;
        bool keepAlive;
        const char* auth;
    };
    // Keep-alive follows the version and the Connection header: HTTP/1.1 keeps the connection by
    // default, HTTP/1.0 does not, and "connection: Close" ends it whatever the letter case. The
    // last head shows that blanks around a header value are trimmed and that a GET may carry a
    // Content-Length of 0.
    const Case cases[] = {
        {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/healthz", "", true, ""},
        {"GET /api/v1/vehicles?a=1&b=2 HTTP/1.0\r\n\r\n", "GET", "/api/v1/vehicles", "a=1&b=2",
         false, ""},
        {"HEAD /metrics HTTP/1.1\r\nconnection: Close\r\n\r\n", "HEAD", "/metrics", "", false,
         ""},
        {"GET / HTTP/1.1\r\nAuthorization:   Basic YTpi  \r\nContent-Length: 0\r\n\r\n", "GET",
         "/", "", true, "Basic YTpi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        std::string glued = c.head + "GET /next HTTP/1.1\r\n\r\n";
        // Cuts run from 0, the empty input, to one byte short of the head. Every such prefix must
        // ask for more, never fail or succeed early, because a socket may deliver the head in
        // pieces of any size.
        for (size_t cut = 0; cut < c.head.size(); ++cut) {
            WebRequest r;
            int status = 0;
            ASSERT_EQ(WebHttpParse(glued.data(), cut, &r, &status), WebParse::kNeedMore) << cut;
        }
        WebRequest r;
        int status = 0;
        ASSERT_EQ(WebHttpParse(glued.data(), glued.size(), &r, &status), WebParse::kRequest);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query, c.query);
        EXPECT_EQ(r.keepAlive, c.keepAlive);
        EXPECT_EQ(r.authorization, c.auth);
        // headBytes counts the closing blank line too: the first head is 21 + 2 for the request
        // line, 7 + 2 for Host and 2 for the blank line, 34 in all. The next request starts at
        // that offset.
        EXPECT_EQ(r.headBytes, c.head.size());
    }
}

TEST(WebHttp, MalformedHeadsAreRefusedWithTheirStatus)
{
    struct Case {
        std::string head;
        int status;
    };
    // The status tells the causes apart: an unknown method spelling is 400 but PUT is 405, and a
    // length of 4097 is 413 while one of eleven digits is 400. The last two heads never reach a
    // blank line, yet must fail instead of asking for more, or a peer could make the buffer grow
    // without end; 414 applies while the request line is still open, 431 once it is complete.
    const Case cases[] = {
        {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\r\n\r\n", 400},        // TLS hello
        {"get /healthz HTTP/1.1\r\n\r\n", 400},                        // method case
        {"GET healthz HTTP/1.1\r\n\r\n", 400},                         // no leading slash
        {"GET /healthz\r\n\r\n", 400},                                 // HTTP/0.9
        {"GET /healthz HTTP/2.0\r\n\r\n", 505},
        {"GET /healthz XYZ\r\n\r\n", 400},
        {"PUT /api/v1/vehicles HTTP/1.1\r\n\r\n", 405},
        {"POST /api/v1/signin HTTP/1.1\r\n\r\n", 411},               // a POST needs a length
        {"POST /api/v1/signin HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
        {"POST /api/v1/signin HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", 413},
        {"POST /a HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
        {"POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST /a HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", 400},
        {"POST /a HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 400},
        {"GET /api/v1/%2e%2e/x HTTP/1.1\r\n\r\n", 400},               // encoded path
        {"GET /a HTTP/1.1\r\n folded\r\n\r\n", 400},
        {"GET /a HTTP/1.1\r\nNoColon\r\n\r\n", 400},
        {"GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 400},   // bodies are not taken
        {"GET /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"GET /" + std::string(kWebTargetMaxBytes + 1, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"GET /" + std::string(kWebHeadMaxBytes, 'a'), 414},           // line never ends
        {"GET /a HTTP/1.1\r\nX: " + std::string(kWebHeadMaxBytes, 'b'), 431},
    };
    for (const Case& c : cases) {
        // Some heads are as long as the parser's limits, so the trace shows only their first 60
        // characters.
        SCOPED_TRACE(c.head.substr(0, 60));
        WebRequest r;
        int status = 0;
        EXPECT_EQ(WebHttpParse(c.head.data(), c.head.size(), &r, &status), WebParse::kError);
        EXPECT_EQ(status, c.status);
    }
    std::string many = "GET /a HTTP/1.1\r\n";
    // The <= is deliberate: it writes kWebHeaderMaxCount + 1 headers, one more than the limit.
    for (int i = 0; i <= kWebHeaderMaxCount; ++i) {
        many += "X-" + std::to_string(i) + ": 1\r\n";
    }
    many += "\r\n";
    WebRequest r;
    int status = 0;
    EXPECT_EQ(WebHttpParse(many.data(), many.size(), &r, &status), WebParse::kError);
    EXPECT_EQ(status, 431);
}

// A POST body is part of the request: need-more until it is all there, at every split, and
// what follows it is left; the cookie and the script mark are read from the head.
TEST(WebHttp, PostBodiesAndCookiesParseAtEverySplit)
{
    struct Case {
        std::string head;
        std::string body;
        const char* contentType;
        const char* session;
        // True when the head has a Cookie header at all, even if no usable session is in it.
        bool hasCookie;
        bool fromScript;
    };
    // The media type is expected in lower case and without its parameters. A cookie counts only
    // under its whole name, so xpzsession and pzsessionx give no session, and an overlong session
    // value leaves the session empty without failing the request.
    const Case cases[] = {
        {"POST /api/v1/signin HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 22\r\n\r\n",
         "user=bob&password=b%26", "application/x-www-form-urlencoded", "", false, false},
        {"POST /api/v1/signin HTTP/1.1\r\nContent-Type: Application/JSON; charset=utf-8\r\n"
         "X-Requested-With: fetch\r\nContent-Length: 2\r\n\r\n",
         "{}", "application/json", "", false, true},
        {"POST /api/v1/signout HTTP/1.1\r\nCookie: a=1; pzsession=abc123 ; b=2\r\n"
         "Content-Length: 0\r\n\r\n",
         "", "", "abc123", true, false},
        {"GET / HTTP/1.1\r\nCookie: xpzsession=1; pzsessionx=2\r\n\r\n", "", "", "", true,
         false},
        {"GET / HTTP/1.1\r\nCookie: pzsession=" + std::string(kWebCookieMaxBytes + 1, 'a') +
             "\r\n\r\n",
         "", "", "", true, false},  // too long to be a session: none
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        std::string whole = c.head + c.body;
        std::string glued = whole + "GET /next HTTP/1.1\r\n\r\n";
        // The cuts pass through the body as well. In the first case the last 22 of them have a
        // complete head and only part of the 22 body bytes, and still need more.
        for (size_t cut = 0; cut < whole.size(); ++cut) {
            WebRequest r;
            int status = 0;
            ASSERT_EQ(WebHttpParse(glued.data(), cut, &r, &status), WebParse::kNeedMore) << cut;
        }
        WebRequest r;
        int status = 0;
        ASSERT_EQ(WebHttpParse(glued.data(), glued.size(), &r, &status), WebParse::kRequest);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headBytes, c.head.size());
        // requestBytes is head plus body, the offset at which the next request begins; headBytes
        // alone would point at the body.
        EXPECT_EQ(r.requestBytes, whole.size());
        EXPECT_EQ(r.contentType, c.contentType);
        EXPECT_EQ(r.session, c.session);
        EXPECT_EQ(r.hasCookie, c.hasCookie);
        EXPECT_EQ(r.fromScript, c.fromScript);
    }
    std::string v;
    // Pairs are split before decoding, so the escaped %26 becomes an ampersand inside the value
    // and does not end it.
    EXPECT_EQ(WebFormGet("user=bob&password=b%26", "password", &v), WebQuery::kOk);
    EXPECT_EQ(v, "b&");
}

TEST(WebHttp, QueryValuesDecodeWithBounds)
{
    struct Case {
        const char* query;
        const char* key;
        WebQuery result;
        const char* value;
    };
    // A key without "=" is present with an empty value, which differs from kMissing. Broken
    // escapes and decoded control characters make the value kBad, while quotes and semicolons are
    // ordinary data and come through unchanged.
    const Case cases[] = {
        {"from=2026-01-02+03%3A04%3A05&to=x", "from", WebQuery::kOk, "2026-01-02 03:04:05"},
        {"from=1&from=2", "from", WebQuery::kOk, "1"},   // the first occurrence
        {"xfrom=1&from=2", "from", WebQuery::kOk, "2"},  // whole keys only
        {"from", "from", WebQuery::kOk, ""},
        {"to=1", "from", WebQuery::kMissing, ""},
        {"", "from", WebQuery::kMissing, ""},
        {"from=%zz", "from", WebQuery::kBad, ""},
        {"from=%4", "from", WebQuery::kBad, ""},
        {"from=a%00b", "from", WebQuery::kBad, ""},     // NUL
        {"from=a%0d%0ab", "from", WebQuery::kBad, ""},  // line break
        {"id=%27%3B%20DROP", "id", WebQuery::kOk, "'; DROP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        std::string v;
        EXPECT_EQ(WebQueryGet(c.query, c.key, &v), c.result);
        // The output is compared only on kOk; for the other results this test sets no rule on what
        // it holds.
        if (c.result == WebQuery::kOk) {
            EXPECT_EQ(v, c.value);
        }
    }
    std::string v;
    // The limit is inclusive: a value of exactly kWebValueMaxBytes passes, and one byte more is
    // refused, not cut short.
    EXPECT_EQ(WebQueryGet("a=" + std::string(kWebValueMaxBytes + 1, 'x'), "a", &v),
              WebQuery::kBad);
    EXPECT_EQ(WebQueryGet("a=" + std::string(kWebValueMaxBytes, 'x'), "a", &v), WebQuery::kOk);
}

TEST(WebHttp, BasicCredentialsSplitAtTheFirstColon)
{
    auto basic = [](const std::string& plain) {
        return "Basic " + Base64Encode(reinterpret_cast<const uint8_t*>(plain.data()),
                                       plain.size());
    };
    std::string u, p;
    // Only the first colon separates, so a password may contain colons; the user name cannot.
    ASSERT_TRUE(WebBasicCredentials(basic("bob:pw:with:colons"), &u, &p));
    EXPECT_EQ(u, "bob");
    EXPECT_EQ(p, "pw:with:colons");
    EXPECT_FALSE(WebBasicCredentials(basic("nocolon"), &u, &p));
    EXPECT_FALSE(WebBasicCredentials(basic(":pw"), &u, &p));
    // The explicit length 5 keeps the NUL and what follows it. Without it the string would end at
    // "a" and merely repeat the case with no colon.
    EXPECT_FALSE(WebBasicCredentials(basic(std::string("a\0b:c", 5)), &u, &p));
    EXPECT_FALSE(WebBasicCredentials("Bearer abc", &u, &p));
    EXPECT_FALSE(WebBasicCredentials("Basic !!!", &u, &p));
    // An empty value is what the parser leaves in authorization when the header is absent.
    EXPECT_FALSE(WebBasicCredentials("", &u, &p));
}

}  // namespace
