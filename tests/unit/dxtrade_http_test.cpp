// Pure pieces of the browser-like exchange: cookie merging, header sets,
// payload rendering and the wire-log masks.
#include "dxtrade/http.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorvane/debug.h"

namespace quorvane::dxtrade {
namespace {

TEST(CookieJar, MergeRules) {
    struct Case {
        std::vector<std::string> set_cookies;
        std::string header;
    };
    // A cookie is what stands before the first semicolon, split at its first equals sign and
    // trimmed. So " a = b=c ;x" gives name "a" and value "b=c". Text without an equals sign is
    // ignored, an empty name or value is kept, and a repeated name replaces the earlier value.
    // "x=1;y=2" yields one cookie, as y counts as an attribute.
    const Case cases[] = {
        {{"sid=abc; Path=/; HttpOnly"}, "sid=abc"},
        {{"sid=abc; Path=/", "sid=def"}, "sid=def"},
        {{"no-equals-sign; Path=/"}, ""},
        {{" a = b=c ;x"}, "a=b=c"},
        {{"empty="}, "empty="},
        {{"=nameless"}, "=nameless"},
        {{"plain"}, ""},
        {{"a=1", "b=2"}, "a=1; b=2"},
        {{"x=1;y=2"}, "x=1"},
    };
    for (const auto& c : cases) {
        CookieJar jar;
        for (const auto& v : c.set_cookies) jar.merge_set_cookie_header(v);
        EXPECT_EQ(jar.to_header_string(), c.header) << c.set_cookies.front();
    }
}

TEST(CookieJar, MergeSetCookiesTakesOnlySetCookieHeaders) {
    CookieJar jar;
    // Header names match in any letter case but must match whole: "set-cookie2" and "x-set-cookie"
    // contain the name and are still skipped.
    merge_set_cookies(jar, {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2; Secure"}, {"SET-COOKIE", "c=3"},
                            {"set-cookie2", "d=4"}, {"x-set-cookie", "e=5"}, {"content-type", "f=6"}});
    EXPECT_EQ(jar.to_header_string(), "a=1; b=2; c=3");
}

TEST(CookieJar, NamesList) {
    CookieJar jar;
    // An empty jar is printed as a list with one empty name, not as []. The short-locate log line
    // relies on the same form.
    EXPECT_EQ(cookie_names_list(jar), "[\"\"]");
    jar.merge_set_cookie_header("JSESSIONID=s1");
    jar.merge_set_cookie_header("lang=en");
    EXPECT_EQ(cookie_names_list(jar), "[\"JSESSIONID\", \"lang\"]");
}

TEST(HeaderSets, ApiSetOrderAndValues) {
    const Headers api = api_headers("https://dx.example", "tok", "trk", "a=1");
    // Headers is an ordered list of pairs, so the comparison covers the sequence as well as the
    // values. Moving a header fails this test even when its value is unchanged.
    const Headers expected = {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"X-Requested-With", "XMLHttpRequest"},
        {"X-CSRF-Token", "tok"},
        {"X-Atmosphere-tracking-id", "trk"},
        {"Sec-CH-UA", "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\""},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Linux\""},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Origin", "https://dx.example"},
        {"Referer", "https://dx.example/"},
        {"Cookie", "a=1"},
    };
    EXPECT_EQ(api, expected);
    // The lengths guard against a lost or doubled escape in these long literals. Index 7 is
    // Sec-CH-UA, whose 65 characters include the inner quotes but no backslashes.
    EXPECT_EQ(api[7].second.size(), 65u);
    EXPECT_EQ(kUserAgent.size(), 101u);
}

TEST(HeaderSets, VariantsDropTheirHeaders) {
    auto names = [](const Headers& h) {
        std::vector<std::string> out;
        for (const auto& [n, v] : h) out.push_back(n);
        return out;
    };
    auto api = names(api_headers("b", "t", "k", "c"));
    // The other sets are derived from the API names by erasing entries, so they must keep the same
    // relative order. Login lacks both the token and the tracking id, and the account switch lacks
    // just the tracking id.
    auto login = api;
    std::erase(login, "X-CSRF-Token");
    std::erase(login, "X-Atmosphere-tracking-id");
    EXPECT_EQ(names(login_headers("b", "c")), login);
    auto sw = api;
    std::erase(sw, "X-Atmosphere-tracking-id");
    EXPECT_EQ(names(switch_headers("b", "t", "c")), sw);
    EXPECT_EQ(switch_headers("b", "t", "c")[5], (std::pair<std::string, std::string>{"X-CSRF-Token", "t"}));

    const Headers page = page_headers();
    // page_headers takes no arguments, so it can carry neither a cookie nor a token. Its names
    // also leave out Origin, Referer and X-Requested-With, which the API set has.
    ASSERT_EQ(page.size(), 11u);
    EXPECT_EQ(page.front().second,
              "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8");
    EXPECT_EQ(names(page), (std::vector<std::string>{"Accept", "Accept-Language", "Accept-Encoding", "Sec-CH-UA",
                                                     "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest",
                                                     "Sec-Fetch-Mode", "Sec-Fetch-Site", "Sec-Fetch-User",
                                                     "Upgrade-Insecure-Requests"}));
    EXPECT_EQ(names(settings_headers("t", "c")), (std::vector<std::string>{"Content-Type", "X-CSRF-Token", "Cookie"}));
}

TEST(RenderPayload, Forms) {
    // Line breaks are escaped twice. First the line feed becomes a backslash and an n, then
    // quoting doubles that backslash. A tab goes through the quoting step alone and so shows a
    // single backslash.
    EXPECT_EQ(render_payload("a\nb"), "text=\"a\\\\nb\"");
    EXPECT_EQ(render_payload("a\r\nb"), "text=\"a\\\\r\\\\nb\"");
    // The explicit length keeps the zero byte, which would otherwise end the literal. The 0xff
    // byte is not valid UTF-8, so the whole payload switches to hex.
    EXPECT_EQ(render_payload(std::string("\xff\x00", 2)), "hex=ff00");
    EXPECT_EQ(render_payload(""), "text=\"\"");
    EXPECT_EQ(render_payload("tab\there"), "text=\"tab\\there\"");
}

TEST(RenderPayload, TruncatesAtTheCap) {
    // A payload of exactly the limit is printed whole. The cut and the "truncated" note start one
    // byte later.
    const std::string exact(kPayloadLimit, 'x');
    EXPECT_EQ(render_payload(exact), "text=\"" + exact + "\"");

    const std::string long_text(20000, 'y');
    EXPECT_EQ(render_payload(long_text),
              "text(truncated 16384/20000)=\"" + std::string(kPayloadLimit, 'y') + "\"");

    // Escaping counts: 16383 characters plus one line feed grow to 16385 bytes.
    EXPECT_EQ(render_payload(std::string(16383, 'z') + "\n"),
              "text(truncated 16384/16385)=\"" + std::string(16383, 'z') + "\\\\\"");

    std::string bytes(20000, '\xff');
    // In hex form the cap counts payload bytes, not digits, so 16384 bytes print as 32768
    // characters.
    EXPECT_EQ(render_payload(bytes), "hex(truncated 16384/20000)=" + std::string(2 * kPayloadLimit, 'f'));
}

TEST(RenderPayload, CutNeverSplitsAUtf8Character) {
    // 16383 ASCII bytes then a three-byte character straddling the cap.
    const std::string text = std::string(16383, 'a') + "\xe2\x82\xac" + "tail";
    // The three-byte character would end at byte 16386, so it is dropped whole and 16383
    // characters remain. The note still gives the cap, 16384, as the shown size. The total is
    // 16383 + 3 + 4 = 16390.
    EXPECT_EQ(render_payload(text), "text(truncated 16384/16390)=\"" + std::string(16383, 'a') + "\"");
}

// Bodies long enough for the 64-byte block scan: the UTF-8 decision and the
// line-break count must not depend on where a character or a break falls
// relative to a block.
TEST(RenderPayload, WholeBodyScanAtEveryBlockPosition) {
    // The offsets cluster around multiples of 16 and 64, so a sequence starts just before, on and
    // just after a block edge. The largest, 255, still leaves room in the 300-byte text for the
    // longest sequence.
    const std::size_t offsets[] = {0, 1, 15, 16, 61, 62, 63, 64, 65, 127, 128, 190, 191, 255};
    const std::string_view valid[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x94\x91"};
    // The list covers different faults: impossible bytes, a lead byte without its continuation,
    // overlong forms, an encoded surrogate, a value above U+10FFFF and a continuation byte too
    // many.
    const std::string_view invalid[] = {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                        "\xe2\x28\xa1", "\x80", "\xc3\xa9\xa9", "\xc3\xc3\xa9", "\xc1\xbf"};
    for (std::size_t at : offsets) {
        for (std::string_view c : valid) {
            std::string text(300, 'a');
            text.replace(at, c.size(), c);
            EXPECT_TRUE(is_valid_utf8(text)) << at << " " << c.size();
        }
        for (std::string_view c : invalid) {
            std::string text(300, 'a');
            text.replace(at, c.size(), c);
            EXPECT_FALSE(is_valid_utf8(text)) << at;
        }
        // A character cut off by the end of the body.
        for (std::string_view c : {"\xc3", "\xe2\x82", "\xf0\x9f\x94"}) {
            // At least 64 plain bytes come before the fragment, so the cut-off character is met
            // after a full block has been scanned, at varying distances from the last block edge.
            EXPECT_FALSE(is_valid_utf8(std::string(at + 64, 'b') + std::string(c))) << at;
        }
        // Two characters back to back across the boundary, then a stray
        // continuation byte right after them.
        std::string text(300, 'a');
        // The four-byte and the three-byte character fill exactly seven bytes, so index at + 7 is
        // the first byte after them. Turning that byte into a continuation byte must make the
        // whole text invalid.
        text.replace(at, 7, "\xf0\x9f\x94\x91\xe2\x82\xac");
        EXPECT_TRUE(is_valid_utf8(text)) << at;
        text[at + 7] = '\x80';
        EXPECT_FALSE(is_valid_utf8(text)) << at;
    }

    // Line breaks in ASCII blocks and in blocks holding multi-byte characters:
    // the truncated header reports size plus one per LF and CR.
    std::string body;
    std::size_t breaks = 0;
    // The periods 7, 5 and 11 share no factor, so the mix of wide characters, line feeds and
    // carriage returns keeps shifting against the 64-byte blocks. The loop keeps its own count of
    // breaks to check the scanner's.
    for (std::size_t i = 0; body.size() < 40000; ++i) {
        body += (i % 7 == 0) ? "\xe2\x82\xac" : "x";
        if (i % 5 == 0) { body += '\n'; ++breaks; }
        if (i % 11 == 0) { body += '\r'; ++breaks; }
    }
    const std::string line = render_payload(body);
    const std::string head = "text(truncated 16384/" + std::to_string(body.size() + breaks) + ")=";
    EXPECT_EQ(line.substr(0, head.size()), head);
    // Byte 39000 lies far beyond the printed prefix, yet it turns the output to hex, so validity
    // is decided on the whole body. The total is then the raw size, with nothing added for line
    // breaks.
    body[39000] = '\xff';
    EXPECT_EQ(render_payload(body).rfind("hex(truncated 16384/" + std::to_string(body.size()) + ")=", 0), 0u);
}

TEST(WireLog, SecretHeadersAreMasked) {
    const Headers headers = {{"Cookie", "sid=SECRET1"}, {"set-cookie", "sid=SECRET2; Path=/"},
                             {"X-CSRF-Token", "SECRET3"}, {"Accept", "*/*"}, {"X-Note", "a\"b"}};
    // Masking goes by header name in any letter case and replaces the full value, including cookie
    // attributes. Other values are quoted with inner quotes escaped.
    const std::string list = header_list(headers);
    EXPECT_EQ(list, "Cookie=\"<redacted>\", set-cookie=\"<redacted>\", X-CSRF-Token=\"<redacted>\", "
                    "Accept=\"*/*\", X-Note=\"a\\\"b\"");
}

TEST(WireLog, MaskSecretsAndCsrfScrape) {
    // An empty secret has to be skipped, since an empty string is found at every position of the
    // text.
    EXPECT_EQ(mask_secrets("tok and tok", {"tok", ""}), "<redacted> and <redacted>");
    EXPECT_EQ(mask_secrets("nothing", {""}), "nothing");

    struct Case {
        const char* page;
        const char* token;
    };
    // The scraper takes the first content attribute after name="csrf", even when it belongs to a
    // later tag, which is why the second case gives "next". Content placed before the name is not
    // used. A missing closing quote or an absent name gives an empty result.
    const Case cases[] = {
        {R"(<meta name="csrf" content="abc-123">)", "abc-123"},
        {R"(<meta content="before" name="csrf"><meta name="x" content="next">)", "next"},
        {R"(<meta content="before" name="csrf">)", ""},
        {R"(<meta name="other" content="x">)", ""},
        {R"(<meta name="csrf" content="unterminated)", ""},
        {R"(<meta name="csrf" content="">)", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(scrape_csrf_token(c.page), c.token) << c.page;
}

TEST(WireLog, PercentEncode) {
    EXPECT_EQ(percent_encode("AAPL"), "AAPL");
    // Encoding works on bytes, so the accented letter becomes two escapes. The slash is encoded as
    // well, which makes the function fit for single query values and not for whole paths.
    EXPECT_EQ(percent_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(percent_encode("-._~09"), "-._~09");
}

// The receive line that http_consume_logged writes for `response`.
std::string receive_line(RawResponse response, std::string_view secret, Consumed* out = nullptr) {
    const auto path = std::filesystem::temp_directory_path() / ("dxtrade-rx-" + std::to_string(::getpid()));
    std::filesystem::remove(path);
    // Logging goes to the file just for the one call and is detached again before the file is
    // read, so the returned text is what that call wrote.
    set_log_file(path.string());
    Consumed consumed = http_consume_logged(std::move(response), secret);
    set_log_file(std::nullopt);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(path);
    if (out) *out = std::move(consumed);
    return text.str();
}

TEST(Consume, LowerCasesNamesAndDropsNonUtf8Bodies) {
    Consumed c;
    // The body is not valid UTF-8, so the caller gets an empty one and the log shows text=""
    // instead of the hex form that render_payload would give for the raw bytes.
    const std::string line = receive_line({201, {{"X-Thing", "V"}, {"Set-Cookie", "a=1"}}, "\xff\xfe"}, "", &c);
    EXPECT_EQ(c.status, 201);
    EXPECT_EQ(c.headers, (Headers{{"x-thing", "V"}, {"set-cookie", "a=1"}}));
    EXPECT_EQ(c.body, "");
    EXPECT_NE(line.find("] [wire/http-rx] status=201 headers=[x-thing=\"V\", set-cookie=\"<redacted>\"] text=\"\"\n"),
              std::string::npos) << line;
}

TEST(Consume, MasksTokensInSmallAndLargeBodies) {
    const std::string page = R"(<meta name="csrf" content="TOKEN-123">)";
    // The token is not passed in as a secret. It is scraped from the page itself and then masked
    // in the log.
    EXPECT_EQ(receive_line({200, {}, page + " SECRET-9"}, "SECRET-9").find("TOKEN-123"), std::string::npos);

    // A large page: only the logged prefix is masked, the total is the page as received.
    std::string large = page + std::string(100000, 'x') + "TOKEN-123";
    Consumed c;
    const std::string line = receive_line({200, {}, large}, "", &c);
    EXPECT_EQ(c.body, large);
    EXPECT_EQ(line.find("TOKEN-123"), std::string::npos);
    EXPECT_NE(line.find("text(truncated 16384/" + std::to_string(large.size()) + ")=\"<meta name=\\\"csrf\\\" "
                        "content=\\\"<redacted>\\\">xxx"),
              std::string::npos) << line.substr(0, 200);
}

}  // namespace
}  // namespace quorvane::dxtrade
