// The browser-like exchange and the login steps against the simulator: what
// reaches the server (from its record) and what comes back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

#include "dxtrade/auth.h"
#include "dxtrade/handle.h"
#include "dxtrade_sim_process.h"
#include "quorvane/debug.h"

namespace quorvane::dxtrade {
namespace {

using quorvane::test_support::ScopedEnv;
using quorvane::test_support::SimProcess;
using Json = nlohmann::json;

// The simulator's record keeps each header as a two-element array instead of an object key, so
// sending order and repeated names survive. Copying the pairs in that order lets a test compare a
// whole request with an expected list by a single ==.
Headers headers_of(const Json& request) {
    Headers out;
    for (const auto& h : request["headers"]) out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    return out;
}

// Gives the first header whose name matches byte for byte, so a lookup has to use the same letter
// case as the wire. A missing header yields the marker "<absent>", which has_header relies on to
// tell it from a header sent with an empty value.
std::string header(const Json& request, std::string_view name) {
    for (const auto& [n, v] : headers_of(request))
        if (n == name) return v;
    return "<absent>";
}

bool has_header(const Json& request, std::string_view name) { return header(request, name) != "<absent>"; }

// A closed loopback port: bound once, then released.
int closed_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The braces zero the port field, and binding to port 0 makes the kernel pick a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The chosen port has to be read back while the socket is still open; the number in addr then
    // outlives the close.
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return ntohs(addr.sin_port);
}

// Collects the diagnostic log of one test in a file.
class LogCapture {
public:
    // The process id in the name keeps test processes that run side by side out of each other's
    // file. Within one process the name repeats, so a leftover file is removed before the log is
    // pointed at the path.
    LogCapture() : path_(std::filesystem::temp_directory_path() / ("dxtrade-log-" + std::to_string(::getpid()))) {
        std::filesystem::remove(path_);
        set_log_file(path_.string());
    }
    // Turns the log away from the file before deleting it, so that later tests do not go on
    // logging to this path.
    ~LogCapture() {
        set_log_file(std::nullopt);
        std::filesystem::remove(path_);
    }
    // Reads the file from its start on each call, so it can be used while the log is still being
    // written. A file that cannot be opened gives an empty string, and a search for text that must
    // not appear would then pass; pair such checks with one for text that must appear.
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::filesystem::path path_;
};

// GoogleTest builds a new fixture object for each test, so the simulator, jar and account slot
// start fresh. sim_ is null until start() has run, which is why start() comes before handle() and
// last_request(). The jar and the slot are shared by the handles a test builds, so cookies and the
// current account carry over from one handle() call to the next.
class Exchange : public ::testing::Test {
protected:
    void start(const std::string& scenario, bool tls = false) {
        sim_ = SimProcess::start(scenario, tls);
        ASSERT_TRUE(sim_) << "simulator did not start";
    }
    // The default argument is evaluated anew per call, so a plain handle() gets its own client.
    // Tests pass one in when they need a particular time limit or certificate setup. The token and
    // tracking id are fixed because tests look for exactly these values in headers and in the log.
    std::shared_ptr<DxTradeHandle> handle(std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>()) {
        DxTradeHandle::Fields f;
        f.base_url = sim_->url;
        f.csrf_token = "tok-secret-1";
        f.tracking_id = "trk-9";
        f.http = std::move(http);
        f.cookies = jar_;
        f.account_id = account_;
        return std::make_shared<DxTradeHandle>(std::move(f));
    }
    // Takes the jar's own mutex, since requests on other threads may be merging cookies into the
    // same jar.
    std::string cookies() {
        std::lock_guard lock(jar_->mutex);
        return jar_->jar.to_header_string();
    }
    // Fetches the record again each time and takes its newest entry, so at least one request must
    // have reached the simulator.
    Json last_request() { return sim_->http_requests().back(); }

    std::unique_ptr<SimProcess> sim_;
    std::shared_ptr<SharedJar> jar_ = std::make_shared<SharedJar>();
    std::shared_ptr<SharedAccount> account_ = std::make_shared<SharedAccount>();
};

TEST_F(Exchange, ApiHeadersGoOutInOrderWithNothingAdded) {
    start("http-test");
    auto h = handle();
    ASSERT_TRUE(h->http_send_logged("GET", sim_->url + "/test/plain", "").has_value());
    // This body is seven bytes long, which is where the expected Content-Length of 7 comes from.
    ASSERT_TRUE(h->http_send_logged("POST", sim_->url + "/test/post", "{\"x\":1}").has_value());

    const Json requests = sim_->http_requests();
    ASSERT_EQ(requests.size(), 2u);
    Headers expected = {{"Host", sim_->url.substr(7)}, {"User-Agent", std::string(kUserAgent)}};
    // The last argument is the cookie text, empty here because the jar holds nothing before the
    // first answer.
    for (auto& hdr : api_headers(sim_->url, "tok-secret-1", "trk-9", "")) expected.push_back(hdr);
    EXPECT_EQ(headers_of(requests[0]), expected);

    // The POST adds only its Content-Length, after our headers.
    expected.emplace_back("Content-Length", "7");
    // Index 17 counts from Host and User-Agent, so it is entry 15 of what api_headers returns.
    // Adding, removing or moving a header before it shifts this index.
    expected[17].second = "a=1; b=2";  // cookies of the first answer
    EXPECT_EQ(headers_of(requests[1]), expected);
    EXPECT_EQ(requests[1]["body"], "{\"x\":1}");
}

TEST_F(Exchange, CookiesAreCarriedAndReplaced) {
    start("http-test");
    auto h = handle();
    ASSERT_TRUE(h->http_send_logged("GET", sim_->url + "/test/plain", "").has_value());
    EXPECT_EQ(cookies(), "a=1; b=2");
    ASSERT_TRUE(h->http_send_logged("GET", sim_->url + "/test/replace", "").has_value());
    EXPECT_EQ(cookies(), "a=9; b=2");
    ASSERT_TRUE(h->http_send_logged("GET", sim_->url + "/test/target", "").has_value());
    const Json requests = sim_->http_requests();
    // A request carries the jar as it stood before its own answer. The second one therefore still
    // sends a=1, although its reply changes a to 9, and the third request is made just to see the
    // new value go out.
    EXPECT_EQ(header(requests[1], "Cookie"), "a=1; b=2");
    EXPECT_EQ(header(requests[2], "Cookie"), "a=9; b=2");
}

TEST_F(Exchange, ErrorStatusIsAReplyAndStillSetsCookies) {
    start("http-test");
    // A 404 is still an answer from the server, so the caller gets a reply with status and body.
    // The error branch is for exchanges that failed, such as the refused connection in the next
    // test.
    auto reply = handle()->http_send_logged("GET", sim_->url + "/test/notfound", "");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, "missing");
    EXPECT_EQ(cookies(), "nf=yes");
}

TEST_F(Exchange, RefusedConnectionIsAnHttpErrorAndLeavesTheJar) {
    start("http-test");
    {
        std::lock_guard lock(jar_->mutex);
        // Seeding the jar gives the last check something to lose: with an empty jar it could not
        // tell "left alone" from "cleared".
        jar_->jar.merge_set_cookie_header("keep=1");
    }
    auto reply =
        handle()->http_send_logged("GET", "http://127.0.0.1:" + std::to_string(closed_port()) + "/x", "");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), Error::Kind::Http);
    EXPECT_NE(reply.error().message().find("127.0.0.1"), std::string::npos) << reply.error().message();
    EXPECT_EQ(cookies(), "keep=1");
}

TEST_F(Exchange, DeleteGoesWithoutBodyButIsLoggedWithIt) {
    start("http-test");
    // The capture has to exist before the request, or the request's log lines would go elsewhere.
    LogCapture log;
    auto reply = handle()->http_send_logged("DELETE", sim_->url + "/test/delete", "ignored-body");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "deleted");
    const Json request = last_request();
    EXPECT_EQ(request["method"], "DELETE");
    EXPECT_EQ(request["body"], "");
    // Either of these headers would announce a body to the server, even an empty one, so both must
    // be missing for the DELETE to count as bodiless.
    EXPECT_FALSE(has_header(request, "Content-Length"));
    EXPECT_FALSE(has_header(request, "Transfer-Encoding"));
    EXPECT_NE(log.text().find("[wire/http-tx] method=DELETE url=" + sim_->url + "/test/delete headers=["),
              std::string::npos);
    // The log shows the text the caller passed in, while the simulator's record above shows that
    // none of it was sent.
    EXPECT_NE(log.text().find(" text=\"ignored-body\"\n"), std::string::npos);
}

TEST_F(Exchange, PutCarriesTheBodyAndUnknownMethodsGoAsGet) {
    start("http-test");
    auto h = handle();
    ASSERT_EQ(h->http_send_logged("PUT", sim_->url + "/test/put", "[1]")->status, 200);
    EXPECT_EQ(last_request()["method"], "PUT");
    EXPECT_EQ(last_request()["body"], "[1]");
    // An "Expect: 100-continue" header would let the client hold the body back until the server
    // gives an interim answer.
    EXPECT_FALSE(has_header(last_request(), "Expect"));
    // PATCH stands for a method the client does not know: it turns into a GET, and its body "zzz"
    // is dropped as well.
    ASSERT_EQ(h->http_send_logged("PATCH", sim_->url + "/test/plain", "zzz")->status, 200);
    EXPECT_EQ(last_request()["method"], "GET");
    EXPECT_EQ(last_request()["body"], "");
}

TEST_F(Exchange, GzipIsDecodedAndNoOtherEncoding) {
    start("http-test");
    auto h = handle();
    auto gz = h->http_send_logged("GET", sim_->url + "/test/gzip", "");
    ASSERT_TRUE(gz.has_value());
    // The bytes c3 bc are one UTF-8 character, so this also shows that decoding hands the raw
    // bytes on unchanged.
    EXPECT_EQ(gz->body, "compressed \xc3\xbc text");
    EXPECT_EQ(header(last_request(), "Accept-Encoding"), "gzip, deflate, br, zstd");
    // The request offers br and zstd too, yet a reply labelled brotli is passed on as it came. A
    // client that tried to decode this plain text would fail here.
    auto br = h->http_send_logged("GET", sim_->url + "/test/brotli-label", "");
    ASSERT_TRUE(br.has_value());
    EXPECT_EQ(br->body, "not really brotli");
}

TEST_F(Exchange, RedirectsAreFollowedUpToFive) {
    start("http-test");
    auto h = handle();
    auto reply = h->http_send_logged("GET", sim_->url + "/test/redirect", "");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "target reached");
    EXPECT_EQ(cookies(), "t=1");
    EXPECT_EQ(last_request()["path"], "/test/target");

    // The two requests of the first exchange, the redirect and its target, are still in the
    // record, so the count below starts from 2.
    auto loop = h->http_send_logged("GET", sim_->url + "/test/loop", "");
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().kind(), Error::Kind::Http);
    // The first request and five redirects, then the client gives up.
    EXPECT_EQ(sim_->http_requests().size(), 2u + 6u);
}

TEST_F(Exchange, ConcurrentRequestsShareTheJar) {
    start("http-test");
    auto h = handle();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Threads 1 and 3 ask for the plain page, 0 and 2 for the missing one, so answers
                // that set different cookies are merged into one jar at the same time.
                auto r = h->http_send_logged("GET", sim_->url + (t % 2 ? "/test/plain" : "/test/notfound"), "");
                // Threads only count their good replies in an atomic; the one check comes after
                // the joins. Four threads with five requests each make 20.
                if (r && (r->status == 200 || r->status == 404)) ++ok;
            }
        });
    // The threads hold references to h, ok and the fixture, so they must end before the results
    // are read and before those locals go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 20);
    // The answers land in no fixed order, but the expected text is fixed because the jar writes
    // its cookies by name.
    EXPECT_EQ(cookies(), "a=1; b=2; nf=yes");
    EXPECT_EQ(sim_->http_requests().size(), 20u);
}

TEST_F(Exchange, TheTimeLimitCoversTheWholeResponse) {
    start("http-test");
    auto h = handle(std::make_shared<HttpClient>(std::chrono::seconds(1)));
    // steady_clock does not jump when the system time is set, so the measured span holds.
    const auto started = std::chrono::steady_clock::now();
    auto reply = h->http_send_logged("GET", sim_->url + "/test/slow", "");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), Error::Kind::Http);
    EXPECT_NE(reply.error().message().find("timed out"), std::string::npos) << reply.error().message();
    // The client's limit is one second; the bound leaves another 1.5 seconds for a loaded machine.
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
}

TEST_F(Exchange, TlsNeedsATrustedCa) {
    start("http-test", true);
    ASSERT_TRUE(sim_->url.starts_with("https://"));
    // Declared outside the block because the client is built while the certificate variables are
    // overridden but used after the overrides have ended. This works only if the client takes its
    // trust settings when it is constructed.
    std::shared_ptr<HttpClient> untrusting;
    {
        // Both variables are cleared, since a value set on the developer's machine could change
        // which authorities this client accepts.
        ScopedEnv file("SSL_CERT_FILE", std::nullopt);
        ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
        untrusting = std::make_shared<HttpClient>();
    }
    auto refused = handle(untrusting)->http_send_logged("GET", sim_->url + "/test/plain", "");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Error::Kind::Http);
    EXPECT_NE(refused.error().message().find("certificate"), std::string::npos) << refused.error().message();
    EXPECT_TRUE(cookies().empty());

    std::shared_ptr<HttpClient> trusting;
    {
        // The simulator and its certificate are the same as in the refused attempt. The CA file is
        // the one thing that changed, so it is what makes the difference between refusal and
        // success.
        ScopedEnv file("SSL_CERT_FILE", sim_->ca_file);
        trusting = std::make_shared<HttpClient>();
    }
    auto ok = handle(trusting)->http_send_logged("GET", sim_->url + "/test/plain", "");
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->body, "hello");
}

TEST_F(Exchange, WireLogMasksSecrets) {
    start("http-test");
    LogCapture log;
    {
        std::lock_guard lock(jar_->mutex);
        // Puts a known value into the request's Cookie header, so the log can be searched for it.
        jar_->jar.merge_set_cookie_header("sid=cookie-secret-7");
    }
    auto h = handle();
    ASSERT_TRUE(h->http_send_logged("GET", sim_->url + "/test/plain", "").has_value());
    ASSERT_TRUE(h->http_send_logged("GET", sim_->url + "/test/csrf-echo", "").has_value());
    const std::string text = log.text();
    // The first three checks look for text that must not be there and would also pass on an empty
    // log. The ones after them prove that the headers and bodies were in fact logged.
    EXPECT_EQ(text.find("cookie-secret-7"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok-secret-1"), std::string::npos) << text;
    EXPECT_EQ(text.find("a=1"), std::string::npos) << text;  // the Set-Cookie value of /test/plain
    EXPECT_NE(text.find("Cookie=\"<redacted>\""), std::string::npos);
    EXPECT_NE(text.find("X-CSRF-Token=\"<redacted>\""), std::string::npos);
    EXPECT_NE(text.find("set-cookie=\"<redacted>\""), std::string::npos);
    // The echoed page holds the token twice, in an attribute and in running text, and both are
    // masked. The quotes carry a backslash because the log escapes the body it prints.
    EXPECT_NE(text.find("content=\\\"<redacted>\\\"> and <redacted> again"), std::string::npos) << text;
    EXPECT_NE(text.find("[wire/http-rx] status=200 headers=["), std::string::npos);
}

TEST_F(Exchange, PreflightLoginAndSwitch) {
    start("demo");
    LogCapture log;
    // The login steps take a client and a jar directly instead of a handle, so this test uses
    // local ones and leaves the fixture's jar alone.
    HttpClient http;
    CookieJar jar;
    auto token = auth::preflight(http, sim_->url, jar);
    ASSERT_TRUE(token.has_value()) << token.error().message();
    EXPECT_EQ(*token, "csrf-5f2c9a7e-demo");
    EXPECT_EQ(jar.to_header_string(), "DXSESSIONPAGE=pg-1; lang=en");

    ASSERT_TRUE(auth::login(http, sim_->url, "demo", "demo", jar).has_value());
    // The login answer replaces the page cookie (pg-1 becomes pg-2), adds the session cookie and
    // leaves lang as preflight set it.
    EXPECT_EQ(jar.to_header_string(), "DXSESSIONPAGE=pg-2; JSESSIONID=sess-1; lang=en");

    ASSERT_TRUE(auth::switch_account(http, sim_->url, *token, "D1002", jar).has_value());
    EXPECT_EQ(sim_->state()["current_account"], "D1002");

    const Json requests = sim_->http_requests();
    ASSERT_EQ(requests.size(), 3u);
    Headers page = {{"Host", sim_->url.substr(7)}, {"User-Agent", std::string(kUserAgent)}};
    for (auto& hdr : page_headers()) page.push_back(hdr);
    EXPECT_EQ(headers_of(requests[0]), page);

    Headers login = {{"Host", sim_->url.substr(7)}, {"User-Agent", std::string(kUserAgent)}};
    // The cookies expected here are those from preflight: the login request goes out before its
    // own answer brings pg-2.
    for (auto& hdr : login_headers(sim_->url, "DXSESSIONPAGE=pg-1; lang=en")) login.push_back(hdr);
    // The JSON body below is 37 bytes long. Its keys stand in alphabetical order, as
    // nlohmann::json writes objects by default.
    login.emplace_back("Content-Length", "37");
    EXPECT_EQ(headers_of(requests[1]), login);
    EXPECT_EQ(requests[1]["body"], R"({"password":"demo","username":"demo"})");

    EXPECT_EQ(requests[2]["method"], "POST");
    EXPECT_EQ(requests[2]["query"], "accountId=D1002");
    EXPECT_EQ(header(requests[2], "X-CSRF-Token"), "csrf-5f2c9a7e-demo");
    // At this stage no tracking id has been passed to the switch, so the header is left out
    // altogether.
    EXPECT_FALSE(has_header(requests[2], "X-Atmosphere-tracking-id"));
    EXPECT_EQ(requests[2]["body"], "");

    const std::string text = log.text();
    // Only the password is masked; the user name stays readable in the log.
    EXPECT_NE(text.find(R"(text="{\"password\":\"<redacted>\",\"username\":\"demo\"}")"), std::string::npos) << text;
    EXPECT_EQ(text.find("csrf-5f2c9a7e-demo"), std::string::npos);
    EXPECT_EQ(text.find("sess-1"), std::string::npos);
}

TEST_F(Exchange, LoginFailures) {
    start("demo");
    HttpClient http;
    CookieJar jar;
    auto wrong = auth::login(http, sim_->url, "demo", "nope", jar);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind(), Error::Kind::Login);
    // The message shows the server's reply as an indented document, so the line breaks and spaces
    // here are part of the expected text.
    EXPECT_EQ(wrong.error().message(),
              "Login failed: {\n  \"loginInfoTO\": {\n    \"reason\": \"INVALID_CREDENTIALS\",\n"
              "    \"successful\": false\n  }\n}");

    auto unreachable = auth::preflight(http, "http://127.0.0.1:" + std::to_string(closed_port()), jar);
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error().kind(), Error::Kind::Http);
    // The same jar went through the failed login and the failed preflight, and neither left a
    // cookie in it.
    EXPECT_TRUE(jar.empty());
}

TEST_F(Exchange, LoginAnswersThatAreNotJsonOrErrors) {
    start("login-broken");
    HttpClient http;
    CookieJar jar;
    auto page = auth::preflight(http, sim_->url, jar);
    ASSERT_FALSE(page.has_value());
    // Unlike http_send_logged, preflight turns an error status into an error, because without the
    // page there is no token to return.
    EXPECT_EQ(page.error().message(), "HTTP 503 from " + sim_->url + ": down for maintenance");
    EXPECT_TRUE(jar.empty());

    auto empty = auth::login(http, sim_->url, "demo", "demo", jar);
    ASSERT_FALSE(empty.has_value());
    // The exchange itself worked but the answer could not be read, so the failure is of kind Login
    // and not Http.
    EXPECT_EQ(empty.error().kind(), Error::Kind::Login);
    EXPECT_TRUE(empty.error().message().starts_with("Failed to parse login response: ")) << empty.error().message();
}

TEST_F(Exchange, SwitchErrorStatusLenientInsideConnectStrictOnTheHandle) {
    start("switch-refused");
    HttpClient http;
    CookieJar jar;
    ::testing::internal::CaptureStderr();
    // The free function treats a refusal as a warning: it writes the 403 to stderr, reports
    // success and still keeps the cookie of the refused answer.
    auto lenient = auth::switch_account(http, sim_->url, "t", "D9", jar);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(lenient.has_value());
    EXPECT_NE(err.find("[auth] switch_account got 403 for account D9: forbidden\n"), std::string::npos) << err;
    EXPECT_EQ(jar.to_header_string(), "sw=1");

    {
        std::lock_guard lock(account_->mutex);
        account_->id = "D1";
    }
    // The handle's own method treats the same 403 as an error and leaves the account slot at D1.
    // The second handle() below is a new object, but it reads the same shared slot.
    auto strict = handle()->switch_account("D9");
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().kind(), Error::Kind::Http);
    EXPECT_EQ(strict.error().message(),
              "HTTP 403 from " + sim_->url + "/api/accounts/switch?accountId=D9: forbidden");
    EXPECT_EQ(handle()->current_account(), "D1");
}

// ---- what a login error shows of the server's reply ---------------------------------

std::string login_failure(std::string_view body, std::string_view password = "pw-9x", std::string_view csrf = "") {
    auto judged = auth::judge_login_answer(body, password, csrf);
    return judged ? std::string("<success>") : judged.error().message();
}

TEST(LoginAnswer, OrdinaryAnswersShowAsTheIndentedDocument) {
    // Byte for byte what dump(2) writes, for every shape a reply can take.
    for (const std::string doc : {
             R"({"loginInfoTO":{"successful":false,"reason":"INVALID_CREDENTIALS"}})",
             R"({"b":[1,2.5,-3,true,null,"x\n\"y\u0001"],"a":{},"c":[],"d":"\u00e9\u6f22","e":1e300,"f":[[{}]]})",
             R"([])",
             R"("just a text")",
             R"(42)",
         })
        EXPECT_EQ(login_failure(doc), "Login failed: " + Json::parse(doc).dump(2)) << doc;
    EXPECT_EQ(login_failure(R"({"loginInfoTO":{"successful":true}})"), "<success>");
    // The string "true" is not the boolean true, so this answer counts as a rejected login.
    EXPECT_EQ(auth::judge_login_answer(R"({"loginInfoTO":{"successful":"true"}})", "", "").error().cause(),
              Error::Cause::Rejected);
    // Not JSON: the reader's own message, as before.
    std::string reader;
    // The expected message is taken from the JSON library at run time, so a change in its wording
    // does not break the test. If the parse did not throw, reader would hold the document instead
    // and the comparison would fail.
    try {
        const Json never = Json::parse(std::string("{\"loginInfoTO\": tru"));
        reader = never.dump();
    } catch (const Json::exception& e) {
        reader = e.what();
    }
    EXPECT_EQ(login_failure("{\"loginInfoTO\": tru"), "Failed to parse login response: " + reader);
    EXPECT_EQ(auth::judge_login_answer("", "", "").error().kind(), Error::Kind::Login);
}

TEST(LoginAnswer, HostileAnswersAreBoundedAndMasked) {
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    // Opens 20,000 objects, puts a single number in the innermost and closes them all, so the text
    // is valid JSON and only its depth is extreme.
    const std::string deep_objects = [] {
        std::string s;
        for (int i = 0; i < 20'000; ++i) s += R"({"a":)";
        return s + "1" + std::string(20'000, '}');
    }();
    // 8u << 20 is 8,388,608 bytes. The key "successful" comes after the long reason, so it must
    // disappear behind the cut.
    const std::string huge = R"({"loginInfoTO":{"reason":")" + std::string(8u << 20, 'r') + R"(","successful":false}})";
    const std::string cut_marker = "\n[cut: only the first 4096 bytes are shown]";
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
        bool cut;
    };
    // In the echoed secrets, a telling key such as "Password" or "sessionId" loses its whole
    // value, even when that is an object. Under other keys just the secret itself is replaced, so
    // "a pw-9x b" becomes "a <redacted> b", and a key that equals the secret is masked too.
    const std::vector<Case> cases = {
        {"a million levels", deep, {"Login failed: [\n  [\n", "\"[cut: nested deeper than 32 levels]\""}, {}, false},
        {"20,000 objects", deep_objects, {std::string(62, ' ') + "\"a\": \"[cut: nested deeper than 32 levels]\""},
         {}, false},
        {"an 8 MB reason", huge, {"\"reason\": \"rrrr"}, {"successful"}, true},
        {"secrets echoed",
         R"({"echo":{"Password":{"any":"shape"},"userToken":"t-7","secret_q":"q","Cookie":"c","sessionId":"s",)"
         R"("mine":"pw-9x","inside":"a pw-9x b","tok":"csrf-77-pw-9x","note":"plain"},"pw-9x":1})",
         {R"("Password": "<redacted>")", R"("userToken": "<redacted>")", R"("secret_q": "<redacted>")",
          R"("Cookie": "<redacted>")", R"("sessionId": "<redacted>")", R"("mine": "<redacted>")",
          R"("inside": "a <redacted> b")", R"("tok": "<redacted>")", R"("note": "plain")", R"("<redacted>": 1)"},
         {"pw-9x", "csrf-77", "t-7", "shape", "\"q\"", "\"c\"", "\"s\""}, false},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        // The password is also the tail of the token. Masking the shorter one first would leave
        // "csrf-77-<redacted>", which the hidden entry "csrf-77" would catch.
        const std::string text = login_failure(c.body, "pw-9x", "csrf-77-pw-9x");
        // Linear work takes well under a second here (and a few under the
        // sanitizers); the old quadratic rendering took minutes.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
        EXPECT_LE(text.size(), std::string("Login failed: ").size() + auth::kShownReplyBytes + cut_marker.size())
            << c.name;
        // Only the long reason is cut by size. The deep documents are shortened by the level limit
        // and stay below the byte limit, so they must not end in the size marker.
        EXPECT_EQ(text.ends_with(cut_marker), c.cut) << c.name;
        for (const auto& s : c.shown) EXPECT_NE(text.find(s), std::string::npos) << c.name << ": " << s << "\n" << text;
        for (const auto& s : c.hidden) EXPECT_EQ(text.find(s), std::string::npos) << c.name << ": " << s << "\n" << text;
    }
}

TEST(LoginAnswer, ErrorReplyBodies) {
    EXPECT_EQ(auth::shown_reply_body("down for maintenance", {"pw"}), "down for maintenance");
    // These bytes are not valid UTF-8, and such a body is shown as nothing at all.
    EXPECT_EQ(auth::shown_reply_body("\xff\xfe", {}), "");
    // An empty secret in the list must be skipped, since an empty string matches at every
    // position.
    EXPECT_EQ(auth::shown_reply_body("your pw-9x is wrong", {"pw-9x", ""}), "your <redacted> is wrong");
    // Cut after 4096 bytes, at a character, a secret across the cut masked whole.
    const std::string body = std::string(4093, 'x') + "pw-9x" + std::string(10'000, 'y');
    // Masking comes before the cut: 4093 bytes of x leave room for three more, the "<re" of
    // "<redacted>". The total of 14098 is the size of the body as received, 4093 + 5 + 10,000.
    EXPECT_EQ(auth::shown_reply_body(body, {"pw-9x"}),
              std::string(4093, 'x') + "<re [cut: 4096 of 14098 bytes shown]");
    // The two-byte character sits at bytes 4096 and 4097, so a cut at 4096 would split it. The cut
    // moves back to 4095, out of 4095 + 2 + 4 = 4101 bytes.
    const std::string wide = std::string(4095, 'x') + "\xc3\xa9" + "tail";
    EXPECT_EQ(auth::shown_reply_body(wide, {}), std::string(4095, 'x') + " [cut: 4095 of 4101 bytes shown]");
}

}  // namespace
}  // namespace quorvane::dxtrade
