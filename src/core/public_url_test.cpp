#include "core/public_url.h"

#include "core/outbound_policy.h"
#include "support/local_https_server.h"

#include <gtest/gtest.h>

#include <mutex>

namespace fotaro {
namespace {

using std::chrono::milliseconds;
using testing::LocalHttpsServer;
using testing::ScopedOutboundPolicy;

constexpr const char* NOT_PUBLIC_HTTPS = "仅允许公开网络的 HTTPS 图片地址";
constexpr const char* CANNOT_RESOLVE = "图片地址无法解析";
constexpr const char* PRIVATE_ADDRESS = "不允许访问本机或内网地址";
constexpr const char* INVALID_REDIRECT = "图片地址返回了无效重定向";
constexpr const char* TOO_MANY_REDIRECTS = "图片地址重定向次数过多";

IpAddress ip(const char* text) { return *parse_ip_address(text); }

// The message of the UrlRefused that action throws, or "" when it throws none.
template <typename Action>
std::string refusal_of(Action action) {
    try {
        action();
    } catch (const UrlRefused& refused) {
        return refused.what();
    }
    return "";
}

// Names resolve through a table (images/cdn to the local server on 127.0.0.1),
// loopback counts as allowed, and the resolver's questions are recorded.
class PublicUrlTest : public ::testing::Test {
protected:
    PublicUrlTest() : guard(policy()) {}

    OutboundPolicy policy() {
        OutboundPolicy result =
            testing::test_outbound_policy({{"images.example.com", {ip("127.0.0.1")}},
                                           {"cdn.example.com", {ip("127.0.0.1")}},
                                           {"public.example.com", {ip("93.184.216.34"), ip("2606:4700:4700::1111")}},
                                           {"internal.example.com", {ip("10.0.0.5")}},
                                           {"mixed.example.com", {ip("93.184.216.34"), ip("192.168.1.10")}},
                                           {"mapped.example.com", {ip("::ffff:10.1.2.3")}},
                                           {"xn--bcher-kva.example", {ip("93.184.216.34")}},
                                           {"xn--r8jz45g.xn--zckzah", {ip("93.184.216.34")}}},
                                          server.ca_file());
        result.resolve = [this, table = result.resolve](const std::string& host, int port) {
            const std::lock_guard lock(mutex);
            resolved.push_back(host + ":" + std::to_string(port));
            return table(host, port);
        };
        return result;
    }

    HttpSession session() {
        SessionOptions options;
        options.use_system_proxy = false;
        options.ca_file = server.ca_file().string();
        options.sleep = [this](milliseconds wait) { waits.push_back(wait); };
        return HttpSession(options);
    }

    std::string image_url(const std::string& path) const { return server.url("images.example.com", path); }

    void redirect(const std::string& from, const std::string& location, int status = 302) {
        server.routes().Get(from, [location, status](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_header("Location", location);
        });
    }
    void serve(const std::string& path, const std::string& body) {
        server.routes().Get(path, [body](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, "image/png");
        });
    }

    LocalHttpsServer server{{"images.example.com", "cdn.example.com"}};
    std::mutex mutex;
    std::vector<std::string> resolved;
    std::vector<milliseconds> waits;
    ScopedOutboundPolicy guard;
};

TEST_F(PublicUrlTest, RefusesWhatIsNotAPublicHttpsUrl) {
    for (const std::string url : {
             "http://images.example.com/a.png",
             "https://user:pass@images.example.com/a.png",
             "https://user@images.example.com/a.png",
             "https://:secret@images.example.com/a.png",
             "https:///a.png",
             "https://",
             "//images.example.com/a.png",
             "images.example.com/a.png",
             "ftp://images.example.com/a.png",
             "file:///etc/passwd",
             "",
             "https://images.example.com:99999/a.png",
         }) {
        EXPECT_EQ(refusal_of([&] { validate_public_https_url(url); }), NOT_PUBLIC_HTTPS) << url;
    }
    EXPECT_TRUE(resolved.empty()) << "refused before resolving";
}

TEST_F(PublicUrlTest, RefusesHostsThatDoNotResolve) {
    EXPECT_EQ(refusal_of([] { validate_public_https_url("https://nowhere.example.com/a.png"); }), CANNOT_RESOLVE);
}

TEST_F(PublicUrlTest, RefusesHostsWithAnyAddressInsideTheLocalNetwork) {
    for (const std::string url : {
             "https://internal.example.com/a.png",
             "https://mixed.example.com/a.png",
             "https://mapped.example.com/a.png",
             "https://10.0.0.1/a.png",
             "https://192.168.0.1/a.png",
             "https://169.254.169.254/latest/meta-data",
             "https://[::1]/a.png",
             "https://[fd00::1]:8443/a.png",
             "https://[::ffff:192.168.0.1]/a.png",
         }) {
        EXPECT_EQ(refusal_of([&] { validate_public_https_url(url); }), PRIVATE_ADDRESS) << url;
    }
}

TEST_F(PublicUrlTest, AcceptsPublicHostsAndNamesTheirAddresses) {
    const PublicHttpsTarget target = check_public_https_url("HTTPS://Public.Example.com/img/a.png?x=1");
    EXPECT_EQ(target.host, "public.example.com");
    EXPECT_EQ(target.port, 443);
    EXPECT_EQ(target.url, "https://public.example.com/img/a.png?x=1");
    EXPECT_EQ(target.addresses, (std::vector<IpAddress>{ip("93.184.216.34"), ip("2606:4700:4700::1111")}));
    EXPECT_EQ(resolved, std::vector<std::string>{"public.example.com:443"});

    EXPECT_EQ(check_public_https_url("https://images.example.com:8443/a.png").port, 8443);
    EXPECT_EQ(check_public_https_url("https://8.8.8.8/a.png").addresses, std::vector<IpAddress>{ip("8.8.8.8")});
}

TEST_F(PublicUrlTest, WebSocketAddressesAreWssOrWsToJudgedHosts) {
    struct Case {
        std::string url;
        std::string refusal;  // empty: accepted
        std::string scheme;
        int port;
        std::string path;
    };
    const std::string not_websocket = "实时进度地址必须是 wss:// 或 ws://";
    const std::vector<Case> cases = {
        {"wss://Public.Example.com/ws/123?c=1", "", "wss", 443, "/ws/123?c=1"},
        {"ws://public.example.com:8080", "", "ws", 8080, "/"},
        {"ws://public.example.com/x", "", "ws", 80, "/x"},
        {"https://public.example.com/ws", not_websocket, "", 0, ""},
        {"ftp://public.example.com/ws", not_websocket, "", 0, ""},
        {"wss://user:pw@public.example.com/ws", not_websocket, "", 0, ""},
        {"wss:///ws", not_websocket, "", 0, ""},
        {"", not_websocket, "", 0, ""},
        {"wss://nowhere.example.com/ws", CANNOT_RESOLVE, "", 0, ""},
        {"wss://internal.example.com/ws", PRIVATE_ADDRESS, "", 0, ""},
        {"ws://127.0.0.2:5199/ws", "", "ws", 5199, "/ws"},  // loopback is allowed by this test policy
        {"ws://10.1.2.3/ws", PRIVATE_ADDRESS, "", 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal_of([&] { check_public_websocket_url(c.url); }), c.refusal) << c.url;
        if (!c.refusal.empty()) continue;
        const PublicHttpsTarget target = check_public_websocket_url(c.url);
        EXPECT_EQ(target.scheme, c.scheme) << c.url;
        EXPECT_EQ(target.port, c.port) << c.url;
        EXPECT_EQ(target.path, c.path) << c.url;
        EXPECT_FALSE(target.addresses.empty()) << c.url;
    }
}

TEST_F(PublicUrlTest, ReadsAddressesAsABrowserDoes) {
    struct Case {
        std::string url;
        std::string normalised;
    };
    const Case cases[] = {
        {" \t https://public.example.com/a.png\r\n", "https://public.example.com/a.png"},
        {std::string("\x01https://public.example.com/a.png \0", 35), "https://public.example.com/a.png"},
        {"https://public.exa\nmple.com/a\tb.png", "https://public.example.com/ab.png"},
        {"https://public.example.com/my photo.png", "https://public.example.com/my%20photo.png"},
        {"https://public.example.com/证件照.png?name=张 三#top",
         "https://public.example.com/%E8%AF%81%E4%BB%B6%E7%85%A7.png?name=%E5%BC%A0%20%E4%B8%89#top"},
        {"https://public.example.com/a\"<>`{}\x7f.png?q=\"<>'`{}#\"<>` '",
         "https://public.example.com/a%22%3C%3E%60%7B%7D%7F.png?q=%22%3C%3E%27`{}#%22%3C%3E%60%20'"},
        {"https://public.example.com/a%20b.png?q=%E5%BC%A0", "https://public.example.com/a%20b.png?q=%E5%BC%A0"},
        {"https://Bücher.Example/a.png", "https://xn--bcher-kva.example/a.png"},
        {"https://ＢÜＣＨＥＲ.example/a.png", "https://xn--bcher-kva.example/a.png"},
        {"https://例え。テスト/a.png", "https://xn--r8jz45g.xn--zckzah/a.png"},
        {"https://XN--BCHER-KVA.example/a.png", "https://xn--bcher-kva.example/a.png"},
    };
    for (const auto& c : cases) {
        std::string normalised;
        EXPECT_NO_THROW(normalised = check_public_https_url(c.url).url) << c.url;
        EXPECT_EQ(normalised, c.normalised) << c.url;
    }
    EXPECT_EQ(check_public_https_url("https://Bücher.example/").host, "xn--bcher-kva.example");
    EXPECT_EQ(resolved.back(), "xn--bcher-kva.example:443") << "the ASCII form is resolved";
    // Redirect targets are read the same way.
    EXPECT_EQ(resolve_url_reference("https://a.example/x/", " 新 图.png\n"),
              "https://a.example/x/%E6%96%B0%20%E5%9B%BE.png");
}

TEST_F(PublicUrlTest, RefusesHostsThatNameNoHostBeforeResolving) {
    for (const std::string url : {
             "https://xn--zz.example/a.png",  // broken punycode
             "https://a.XN--ZZ.example/a.png",
             "https://ex／ample.com/a.png",     // full-width solidus maps to "/"
             "https://a＠public.example.com/",  // full-width at sign maps to "@"
             "https://\xff\xfe.example/a.png",  // not UTF-8
             "https://256.1.1.1/a.png",         // numeric forms out of range
             "https://1.2.3.4.5/a.png",
             "https://1.2.65536/a.png",
             "https://0x100000000/a.png",
             "https://4294967296/a.png",
             "https://09.1/a.png",              // 9 is no octal digit
             "https://public.example.1/a.png",  // ends in a number: must be an address
             "https://public.example.0x1/a.png",
             "https://1..2/a.png",
         }) {
        EXPECT_EQ(refusal_of([&] { validate_public_https_url(url); }), NOT_PUBLIC_HTTPS) << url;
    }
    EXPECT_TRUE(resolved.empty()) << resolved.front();
}

// Every name resolves to a public address and only globally reachable
// addresses pass: whatever is refused here is refused without the resolver.
class NumericHostTest : public ::testing::Test {
protected:
    NumericHostTest()
        : guard(OutboundPolicy{[this](const std::string& host, int port) {
                                   resolved.push_back(host + ":" + std::to_string(port));
                                   return std::vector<IpAddress>{ip("93.184.216.34")};
                               },
                               is_globally_reachable, "", testing::only_loopback_connections, true}) {}

    std::vector<std::string> resolved;
    ScopedOutboundPolicy guard;
};

TEST_F(NumericHostTest, LoopbackAndPrivateFormsAreRefusedWithoutResolving) {
    for (const std::string host : {
             "127.1",
             "2130706433",
             "0x7f.1",
             "0X7F000001",
             "0177.0.0.1",
             "0177.1",
             "127.0.0.1.",
             "127.1.",
             "0x7f.0.0.1.",
             "１２７.０.０.１",
             "127。0。0。1",
             "0",
             "0x0",
             "10.1",
             "0xa.0.0.1",
             "012.0.0.1",
             "192.168.257",
             "0xc0a80101",
             "169.254.43518",
             "100.64.1",
             "[::1]",
             "[::ffff:7f00:1]",
             "[::ffff:127.0.0.1]",
             "[::FFFF:7F00:1]",
             "[64:ff9b::7f00:1]",
             "[64:ff9b::127.0.0.1]",
             "[64:ff9b::a00:1]",
             "[::127.0.0.1]",
             "[2002:7f00:1::]",
             "[fe80::1]",
         }) {
        const std::string url = "https://" + host + "/a.png";
        EXPECT_EQ(refusal_of([&] { validate_public_https_url(url); }), PRIVATE_ADDRESS) << url;
    }
    EXPECT_TRUE(resolved.empty()) << resolved.front();
}

TEST_F(NumericHostTest, PublicFormsAreRequestedAsTheDottedAddress) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://0x5db8d822/a.png", "93.184.216.34"},
        {"https://93.184.55330/a.png", "93.184.216.34"},
        {"https://0135.0270.0330.042./a.png", "93.184.216.34"},
        {"https://8.8.2056:8443/a.png", "8.8.8.8"},
    };
    for (const auto& [url, address] : cases) {
        const PublicHttpsTarget target = check_public_https_url(url);
        EXPECT_EQ(target.host, address) << url;
        EXPECT_EQ(target.addresses, std::vector<IpAddress>{ip(address.c_str())}) << url;
        EXPECT_TRUE(target.url.starts_with("https://" + address + (target.port == 443 ? "/" : ":"))) << target.url;
    }
    EXPECT_TRUE(resolved.empty());
}

TEST(PublicUrlDefaultPolicy, RefusesThisMachineBeforeAnyRequest) {
    LocalHttpsServer server;
    server.routes().Get(
        "/a.png", [](const httplib::Request&, httplib::Response& response) { response.set_content("x", "image/png"); });
    const HttpSession session = create_session(false);
    for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
        EXPECT_EQ(refusal_of([&] { safe_remote_get(session, server.url(host, "/a.png")); }), PRIVATE_ADDRESS) << host;
    }
    EXPECT_TRUE(server.requested_paths().empty());
}

TEST_F(PublicUrlTest, FollowsThreeRedirectsCheckingEveryHop) {
    redirect("/r1", server.url("cdn.example.com", "/r2"), 302);
    redirect("/r2", "/img/r3", 301);
    redirect("/img/r3", "final.png", 307);
    serve("/img/final.png", "PNGDATA");
    HttpResponse response = safe_remote_get(session(), image_url("/r1"));
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.url(), server.url("cdn.example.com", "/img/final.png"));
    EXPECT_EQ(response.read(100), "PNGDATA");
    EXPECT_EQ(server.requested_paths(), (std::vector<std::string>{"/r1", "/r2", "/img/r3", "/img/final.png"}));
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(resolved, (std::vector<std::string>{"images.example.com:" + port, "cdn.example.com:" + port,
                                                  "cdn.example.com:" + port, "cdn.example.com:" + port}));
}

TEST_F(PublicUrlTest, RefusesAFourthRedirect) {
    redirect("/r1", "/r2", 303);
    redirect("/r2", "/r3", 308);
    redirect("/r3", "/r4", 302);
    redirect("/r4", "/r5", 302);
    serve("/r5", "never");
    EXPECT_EQ(refusal_of([&] { safe_remote_get(session(), image_url("/r1")); }), TOO_MANY_REDIRECTS);
    EXPECT_EQ(server.requested_paths(), (std::vector<std::string>{"/r1", "/r2", "/r3", "/r4"}));
}

TEST_F(PublicUrlTest, ChecksRedirectTargetsAgain) {
    redirect("/to-internal", "https://internal.example.com/a.png");
    redirect("/to-http", "http://images.example.com/a.png");
    redirect("/to-loopback-literal", "https://10.0.0.1/a.png");
    redirect("/to-unknown", "//nowhere.example.com/a.png");
    redirect("/to-empty", "");
    const std::pair<std::string, const char*> cases[] = {
        {"/to-internal", PRIVATE_ADDRESS}, {"/to-http", NOT_PUBLIC_HTTPS},  {"/to-loopback-literal", PRIVATE_ADDRESS},
        {"/to-unknown", CANNOT_RESOLVE},   {"/to-empty", INVALID_REDIRECT},
    };
    for (const auto& [path, message] : cases) {
        const std::string url = image_url(path);
        EXPECT_EQ(refusal_of([&] { safe_remote_get(session(), url); }), message) << path;
    }
    EXPECT_EQ(server.requested_paths().size(), std::size(cases)) << "nothing requested after a refused hop";
}

TEST_F(PublicUrlTest, ResolvesARelativeLocationAgainstTheCurrentUrl) {
    redirect("/photos/start", "/img/a.png");
    serve("/img/a.png", "A");
    EXPECT_EQ(safe_remote_get(session(), image_url("/photos/start")).read(10), "A");
    EXPECT_EQ(resolved.size(), 2u) << "the resolved location is checked again";
}

TEST_F(PublicUrlTest, AnswersOtherStatusesAsTheyCome) {
    server.routes().Get("/no-location",
                        [](const httplib::Request&, httplib::Response& response) { response.status = 302; });
    server.routes().Get("/not-modified", [](const httplib::Request&, httplib::Response& response) {
        response.status = 304;
        response.set_header("Location", "/elsewhere");
    });
    EXPECT_EQ(safe_remote_get(session(), image_url("/no-location")).status(), 302);
    EXPECT_EQ(safe_remote_get(session(), image_url("/not-modified")).status(), 304);
    EXPECT_EQ(server.requested_paths(), (std::vector<std::string>{"/no-location", "/not-modified"}));
}

TEST_F(PublicUrlTest, FailsWithTheHttpErrorFromStatus400On) {
    server.routes().Get("/gone", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
    server.routes().Get("/busy", [](const httplib::Request&, httplib::Response& response) { response.status = 503; });
    for (const auto& [path, status] : {std::pair{"/gone", 404}, std::pair{"/busy", 503}}) {
        try {
            safe_remote_get(session(), image_url(path));
            ADD_FAILURE() << path << ": no error";
        } catch (const HttpStatusError& error) {
            EXPECT_EQ(error.status(), status);
        }
    }
    // 404 once, 503 four times (three retries of a GET).
    EXPECT_EQ(server.requested_paths().size(), 5u);
}

TEST_F(PublicUrlTest, LeavesTheBodyOpenForABoundedRead) {
    const std::string body(2 * 1024 * 1024, 'p');
    serve("/big.png", body);
    HttpResponse response = safe_remote_get(session(), image_url("/big.png"), milliseconds(5000));
    const std::size_t limit = 1000;
    const std::string head = response.read(limit + 1);
    EXPECT_EQ(head.size(), limit + 1) << "the caller sees that the body exceeds its limit";
    response.close();
}

TEST_F(PublicUrlTest, SessionsTrustOnlyThePolicyRoots) {
    serve("/a.png", "A");
    LocalHttpsServer other;
    OutboundPolicy wrong_roots = policy();
    wrong_roots.ca_file = other.ca_file().string();
    {
        ScopedOutboundPolicy untrusted(wrong_roots);
        EXPECT_THROW(safe_remote_get(create_session(false), image_url("/a.png")), HttpTransportError);
    }
    EXPECT_EQ(safe_remote_get(create_session(false), image_url("/a.png")).read(10), "A");
}

TEST(UrlReferences, ResolveAgainstTheBase) {
    const std::string base = "https://a.example/x/y.png?q=1";
    const std::pair<std::string, std::string> cases[] = {
        {"/img/a.png", "https://a.example/img/a.png"},
        {"z.png", "https://a.example/x/z.png"},
        {"../b.png", "https://a.example/b.png"},
        {"?z=2", "https://a.example/x/y.png?z=2"},
        {"//cdn.example/p.png", "https://cdn.example/p.png"},
        {"https://b.example:8443/q?x=1", "https://b.example:8443/q?x=1"},
        {"http://b.example/", "http://b.example/"},
    };
    for (const auto& [reference, expected] : cases) {
        EXPECT_EQ(resolve_url_reference(base, reference), expected) << reference;
    }
    EXPECT_EQ(resolve_url_reference("https://a.example:8443/x", "/y"), "https://a.example:8443/y");
    EXPECT_FALSE(resolve_url_reference("not a url", "/y"));
}

}  // namespace
}  // namespace fotaro
