#include "core/http_frame.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/json_input.h"
#include "core/logging.h"
#include "core/static_router.h"
#include "core/storage.h"
#include "support/raw_http.h"
#include "support/running_frame.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <tuple>

namespace fotaro {
namespace {
namespace fs = std::filesystem;
using testing::body_of;
using testing::raw_request;
using testing::RawAnswer;
using testing::request_text;
using testing::RunningFrame;

// Routes of these tests: a page to read, a write that checks its body.
void test_routes(HttpFrame& frame) {
    frame.get("/api/ping", [](const Request&, Response& res) { send_json(res, {{"pong", true}}); });
    frame.post("/api/echo", [](const Request& req, Response& res) {
        json body = read_json_body(req);
        if (!body.contains("text")) throw InvalidValue("缺少 text");
        send_json(res, body);
    });
}

using FrameTest = testing::RouteTest;

TEST_F(FrameTest, EnvelopesForUnknownPathsWrongMethodsAndFailures) {
    RunningFrame running([](HttpFrame& frame) {
        test_routes(frame);
        frame.get("/api/boom", [](const Request&, Response&) { throw std::runtime_error("boom"); });
        frame.get("/api/refuse", [](const Request&, Response&) { throw InvalidValue("参数无效"); });
    });
    auto& client = running.client();
    struct Case {
        httplib::Result result;
        int status;
        const char* error;
    } cases[] = {
        {client.Get("/api/nothing-here"), 404, "接口不存在"}, {client.Get("/debug/logs?lines=5"), 404, "接口不存在"},
        {client.Delete("/api/ping"), 405, "请求方法不允许"},  {client.Get("/api/boom"), 500, "服务器内部错误"},
        {client.Get("/api/refuse"), 400, "参数无效"},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.result);
        EXPECT_EQ(c.result->status, c.status) << c.error;
        EXPECT_EQ(c.result->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(body_of(c.result), json({{"error", c.error}}));
    }
    std::string log = read_file_bytes(storage_paths().log_file);
    const std::string line = " - Fotaro - ERROR - Unhandled exception: boom\n";
    size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("Unhandled exception: boom", first + line.size()), std::string::npos);
}

TEST_F(FrameTest, JsonAnswersAreSortedAndAsciiEscaped) {
    RunningFrame running([](HttpFrame& frame) {
        frame.get("/api/sample", [](const Request&, Response& res) {
            send_json(res, {{"zeta", 1}, {"alpha", "证件照"}, {"Beta", {{"y", 1}, {"x", 2}}}});
        });
    });
    auto result = running.client().Get("/api/sample");
    EXPECT_EQ(result->body, R"({"Beta":{"x":2,"y":1},"alpha":"\u8bc1\u4ef6\u7167","zeta":1})");
}

TEST_F(FrameTest, OversizedBodyIsRefusedBeforeTheRouteRuns) {
    bool route_ran = false;
    RunningFrame running([&](HttpFrame& frame) {
        frame.post("/api/submit", [&](const Request&, Response& res) {
            route_ran = true;
            send_json(res, {{"ok", true}});
        });
    });
    httplib::MultipartFormDataItems items = {{"image", std::string(13 * 1000 * 1000, 'x'), "photo.png", "image/png"}};
    auto result = running.client().Post("/api/submit", items);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 413);
    EXPECT_EQ(body_of(result), json({{"error", "请求内容过大，上传图片不能超过 10 MB"}}));
    EXPECT_FALSE(route_ran);
    auto small = running.client().Post("/api/submit", std::string(1000, 'x'), "text/plain");
    EXPECT_EQ(small->status, 200);
}

TEST_F(FrameTest, BodiesReadLenientlyOrStrictlyWithoutCrashing) {
    RunningFrame running([](HttpFrame& frame) {
        test_routes(frame);
        // A route that must tell a malformed body from an empty one.
        frame.post("/api/strict", [](const Request& req, Response& res) {
            JsonInput<json> body = read_json_input<json>(req.body);
            if (body.status == JsonInputStatus::absent) throw InvalidValue("请求内容为空");
            if (body.status == JsonInputStatus::malformed) throw InvalidValue("请求内容不是有效的 JSON");
            if (body.status == JsonInputStatus::not_object) throw InvalidValue("请求内容必须是对象");
            send_json(res, body.value);
        });
    });
    const std::string deep_arrays = std::string(100000, '[') + std::string(100000, ']');
    std::string deep_objects;
    for (int i = 0; i < 65; ++i) deep_objects += R"({"text":)";
    deep_objects += "1" + std::string(65, '}');
    struct Case {
        std::string body;
        int lenient_status;
        const char* strict_error;  // nullptr: accepted
    } cases[] = {
        {"", 400, "请求内容为空"},
        {R"({"text": )", 400, "请求内容不是有效的 JSON"},
        {deep_arrays, 400, "请求内容不是有效的 JSON"},
        {deep_objects, 400, "请求内容不是有效的 JSON"},
        {R"(["text"])", 400, "请求内容必须是对象"},
        {R"({"text": "a", "text": "b"})", 200, nullptr},
    };
    for (const auto& c : cases) {
        const std::string what = c.body.substr(0, 30);
        auto lenient = running.client().Post("/api/echo", c.body, "application/json");
        ASSERT_TRUE(lenient) << what;
        EXPECT_EQ(lenient->status, c.lenient_status) << what;
        auto strict = running.client().Post("/api/strict", c.body, "application/json");
        ASSERT_TRUE(strict) << what;
        if (c.strict_error) {
            EXPECT_EQ(strict->status, 400) << what;
            EXPECT_EQ(body_of(strict), json({{"error", c.strict_error}})) << what;
        } else {
            EXPECT_EQ(strict->status, 200) << what;
            EXPECT_EQ(body_of(strict), json({{"text", "b"}})) << what;
            EXPECT_EQ(body_of(lenient), json({{"text", "b"}})) << what;
        }
    }
}

TEST_F(FrameTest, BeforeRequestHooksRunInOrderForEveryRequest) {
    std::vector<int> calls;
    RunningFrame running([&](HttpFrame& frame) {
        register_static_routes(frame);
        frame.add_before_request_hook([&] { calls.push_back(1); });
        frame.add_before_request_hook([&] { calls.push_back(2); });
    });
    calls.clear();  // the readiness probe of the fixture
    running.client().Get("/static/style.css");
    running.client().Get("/api/unknown");
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 1, 2}));
}

TEST_F(FrameTest, ForeignHostsAndCrossSiteWritesAreRefused) {
    RunningFrame running(test_routes);
    std::string port = std::to_string(running.port());
    auto get_with_host = [&](const std::string& host) {
        return running.client().Get("/api/ping", {{"Host", host}})->status;
    };
    for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port})
        EXPECT_EQ(get_with_host(host), 200) << host;
    for (const std::string& host : {"localhost.evil.example:" + port, std::string("evil.example"), "127.0.0.1:1" + port,
                                    std::string("127.0.0.1"), "localhost:" + port + ".evil.example"})
        EXPECT_EQ(get_with_host(host), 403) << host;
    // Two Host fields: which one a proxy or the browser honoured is unknown.
    for (const std::string& second : {"127.0.0.1:" + port, std::string("evil.example")})
        EXPECT_EQ(running.client().Get("/api/ping", {{"Host", "127.0.0.1:" + port}, {"Host", second}})->status, 403);

    auto post_with_origin = [&](const std::string& origin) {
        return running.client().Post("/api/echo", {{"Origin", origin}}, "{}", "text/plain");
    };
    auto refused = post_with_origin("https://evil.example");
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(body_of(refused).count("error"), 1u);
    EXPECT_EQ(refused->get_header_value("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(post_with_origin("null")->status, 403);
    EXPECT_EQ(post_with_origin("http://127.0.0.1:" + port)->status, 400);  // own origin reaches the route
    // A cross-site page may still read nothing and change nothing: GETs carry no Origin check.
    EXPECT_EQ(running.client().Get("/api/ping", {{"Origin", "https://evil.example"}})->status, 200);
}

constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The test routes behind the token, with a count of the echo route's runs.
std::function<void(HttpFrame&)> token_routes(std::atomic<int>& echoes) {
    return [&echoes](HttpFrame& frame) {
        test_routes(frame);
        frame.post("/api/count", [&echoes](const Request&, Response& res) {
            ++echoes;
            send_json(res, {{"counted", true}});
        });
        frame.require_token(TOKEN);
    };
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TEST_F(FrameTest, AnAnswerGivenBeforeTheBodyIsReadEndsTheConnection) {
    std::atomic<int> counted{0};
    RunningFrame running(token_routes(counted));
    const int port = running.port();
    const std::string own = "127.0.0.1:" + std::to_string(port);
    // What a page of another site would hide in the body of a request it may send.
    const std::string smuggled = "POST /api/count HTTP/1.1\r\nHost: " + own + "\r\nX-Fotaro-Token: " + TOKEN +
                                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string body_length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
    struct Case {
        const char* name;
        std::string head;
        int status;
    } cases[] = {
        {"foreign origin",
         "POST /api/count HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://127.0.0.2:8000\r\n" +
             "Content-Type: text/plain\r\n" + body_length,
         403},
        {"no token", "POST /api/count HTTP/1.1\r\nHost: " + own + "\r\nContent-Type: text/plain\r\n" + body_length,
         403},
        {"foreign host",
         "POST /api/count HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\n" + body_length, 403},
        {"read without its body",
         "GET /api/ping HTTP/1.1\r\nHost: " + own + "\r\nX-Fotaro-Token: " + TOKEN + "\r\n" + body_length, 200},
        {"unknown transfer coding",
         "POST /api/count HTTP/1.1\r\nHost: " + own + "\r\nTransfer-Encoding: gzip\r\n" + body_length, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawAnswer answer = raw_request(port, c.head + "\r\n" + smuggled);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(count_of(answer.body, "HTTP/1.1 "), 0u) << answer.body;
    }
    EXPECT_EQ(counted.load(), 0);
    // The same request sent openly is served: the cases were refused for their own sake.
    EXPECT_EQ(raw_request(port, smuggled).status, 200);
    EXPECT_EQ(counted.load(), 1);
}

TEST_F(FrameTest, TheTokenGuardsEveryApiRouteButHealth) {
    std::atomic<int> counted{0};
    RunningFrame running([&](HttpFrame& frame) {
        token_routes(counted)(frame);
        frame.get("/api/health", [](const Request&, Response& res) { send_json(res, {{"status", "ok"}}); });
    });
    const std::string cookie = "fotaro_token_" + std::to_string(running.port());
    const httplib::Headers none;
    const httplib::Headers header = {{"X-Fotaro-Token", TOKEN}};
    const httplib::Headers wrong = {{"X-Fotaro-Token", std::string(TOKEN).replace(0, 1, "f")}};
    const httplib::Headers with_cookie = {{"Cookie", "other=1; " + cookie + "=" + TOKEN}};
    const httplib::Headers other_port_cookie = {{"Cookie", "fotaro_token_1=" + std::string(TOKEN)}};
    const httplib::Headers other_site = {{"Cookie", cookie + "=" + TOKEN}, {"Sec-Fetch-Site", "same-site"}};
    auto& client = running.client();
    struct Case {
        const char* name;
        httplib::Result result;
        int status;
    } cases[] = {
        {"health is open", client.Get("/api/health", none), 200},
        {"read without token", client.Get("/api/ping", none), 403},
        {"read with header", client.Get("/api/ping", header), 200},
        {"read with a wrong token", client.Get("/api/ping", wrong), 403},
        {"read with cookie", client.Get("/api/ping", with_cookie), 200},
        {"cookie of another port", client.Get("/api/ping", other_port_cookie), 403},
        {"cookie sent for another site's page", client.Get("/api/ping", other_site), 403},
        {"unknown path without token", client.Get("/api/nothing", none), 403},
        {"unknown path with token", client.Get("/api/nothing", header), 404},
        {"write with cookie only", client.Post("/api/count", with_cookie, "", "text/plain"), 403},
        {"write with header", client.Post("/api/count", header, "", "text/plain"), 200},
        {"pages stay public", client.Get("/not-api", none), 404},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.result) << c.name;
        EXPECT_EQ(c.result->status, c.status) << c.name;
    }
    EXPECT_EQ(body_of(client.Get("/api/ping", none)), json({{"error", MESSAGE_TOKEN_REFUSED}}));
    EXPECT_EQ(counted.load(), 1);

    // The address with the token hands out the cookie and sends the page on to /.
    auto opened = client.Get(std::string("/?token=") + TOKEN);
    EXPECT_EQ(opened->status, 303);
    EXPECT_EQ(opened->get_header_value("Location"), "/");
    EXPECT_EQ(opened->get_header_value("Set-Cookie"), cookie + "=" + TOKEN + "; Path=/; HttpOnly; SameSite=Strict");
    auto guessed = client.Get("/?token=guess");
    EXPECT_NE(guessed->status, 303);
    EXPECT_FALSE(guessed->has_header("Set-Cookie"));
    // The interface's scripts learn the token through the cookie.
    EXPECT_EQ(body_of(client.Get("/api/access-token", with_cookie)), json({{"token", TOKEN}}));
    EXPECT_EQ(client.Get("/api/access-token", none)->status, 403);
}

TEST_F(FrameTest, NoAnswerMayBeFramedOrEmbeddedByAnotherSite) {
    std::atomic<int> counted{0};
    RunningFrame running([&](HttpFrame& frame) {
        token_routes(counted)(frame);
        frame.get("/api/boom", [](const Request&, Response&) { throw std::runtime_error("boom"); });
    });
    const httplib::Headers header = {{"X-Fotaro-Token", TOKEN}};
    auto& client = running.client();
    for (const auto& [name, result] : {std::pair{"json", client.Get("/api/ping", header)},
                                       {"refusal", client.Get("/api/ping")},
                                       {"failure", client.Get("/api/boom", header)},
                                       {"unknown", client.Get("/nothing")}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->get_header_value("X-Frame-Options"), "DENY");
        EXPECT_NE(result->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
                  std::string::npos);
        EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(result->get_header_value("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(result->get_header_value("Cross-Origin-Resource-Policy"), "same-origin");
    }
}

TEST_F(FrameTest, MalformedRequestsAre400AndLoggedOncePerBurst) {
    // Far past any line earlier tests logged, and still while the requests come.
    const double later = clock::monotonic_seconds() + 3600;
    clock::ScopedMonotonicClock clock_override([later] { return later; });
    RunningFrame running(test_routes);
    const int port = running.port();
    const std::string requests[] = {
        "NONSENSE\r\n\r\n",
        "GET /api/ping HTTP/1.1 and more\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
        "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
        "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: 1x\r\n\r\n{}",
    };
    for (int round = 0; round < 5; ++round) {
        for (const std::string& request : requests) {
            RawAnswer answer = raw_request(port, request);
            EXPECT_EQ(answer.status, 400) << request;
            EXPECT_EQ(answer.header("connection"), "close") << request;
        }
    }
    std::string log = read_file_bytes(storage_paths().log_file);
    EXPECT_EQ(count_of(log, "ERROR"), 0u);
    EXPECT_EQ(count_of(log, "Malformed request") + count_of(log, "ambiguous framing"), 1u) << log;
}

TEST_F(FrameTest, FileAnswersHonourConditionalRequests) {
    fs::path file = home.path() / "result.png";
    std::ofstream(file) << "png bytes";
    RunningFrame running([&](HttpFrame& frame) {
        frame.get("/api/file", [&](const Request& req, Response& res) { send_file(req, res, file, "image/png"); });
    });
    auto first = running.client().Get("/api/file");
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->get_header_value("Cache-Control"), "public, max-age=86400");
    EXPECT_FALSE(first->get_header_value("Expires").empty());
    std::string etag = first->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(running.client().Get("/api/file", {{"If-None-Match", etag}})->status, 304);
    EXPECT_EQ(running.client().Get("/api/file", {{"If-None-Match", "\"other\""}})->status, 200);
    std::string modified = first->get_header_value("Last-Modified");
    EXPECT_EQ(running.client().Get("/api/file", {{"If-Modified-Since", modified}})->status, 304);
    EXPECT_EQ(running.client().Get("/api/file", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}})->status, 200);
}

// A file of 100 known bytes, answered from disk and from memory.
class RangeTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        for (int i = 0; i < 100; ++i) content += static_cast<char>('a' + i % 26);
        std::ofstream(file, std::ios::binary) << content;
    }
    void file_routes(HttpFrame& frame) {
        frame.get("/disk", [this](const Request& req, Response& res) { send_file(req, res, file, "text/plain"); });
        auto in_memory = read_file_into_memory(file);
        frame.get("/memory", [in_memory](const Request& req, Response& res) {
            send_file(req, res, in_memory, "text/plain", CacheHeaders::default_lifetime());
        });
    }
    RawAnswer get(const RunningFrame& running, const std::string& target, const std::string& headers) {
        return raw_request(running.port(), request_text(running.port(), "GET", target, headers));
    }
    std::string content;
    fs::path file = home.path() / "letters.txt";
};

TEST_F(RangeTest, FileAnswersServeOneByteRange) {
    RunningFrame running([this](HttpFrame& frame) { file_routes(frame); });
    struct Case {
        const char* range;
        int status;
        const char* content_range;
        size_t first;
        size_t length;
    } cases[] = {
        {"bytes=0-9", 206, "bytes 0-9/100", 0, 10},
        {"bytes=-5", 206, "bytes 95-99/100", 95, 5},
        {"bytes=95-", 206, "bytes 95-99/100", 95, 5},
        {"bytes=90-2000", 206, "bytes 90-99/100", 90, 10},
        {"bytes=-500", 206, "bytes 0-99/100", 0, 100},
        {"bytes=99-99", 206, "bytes 99-99/100", 99, 1},
        {"bytes=100-200", 416, "bytes */100", 0, 0},
        {"bytes=1000-2000", 416, "bytes */100", 0, 0},
        {"bytes=-0", 416, "bytes */100", 0, 0},
        {"bytes=99999999999999999999999-", 416, "bytes */100", 0, 0},
        // Several ranges, other units and malformed ranges get the whole file.
        {"bytes=0-1,5-6", 200, "", 0, 100},
        {"bytes=abc", 200, "", 0, 100},
        {"bytes=9-0", 200, "", 0, 100},
        {"bytes=1-2-3", 200, "", 0, 100},
        {"lines=0-9", 200, "", 0, 100},
    };
    for (const char* target : {"/disk", "/memory"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(target) + " " + c.range);
            RawAnswer answer = get(running, target, std::string("Range: ") + c.range + "\r\n");
            EXPECT_EQ(answer.status, c.status);
            EXPECT_EQ(answer.header("content-range"), c.content_range);
            EXPECT_EQ(answer.body, content.substr(c.first, c.length));
            EXPECT_EQ(answer.header("content-length"), std::to_string(c.length));
            EXPECT_EQ(answer.header("accept-ranges"), "bytes");
        }
    }
}

TEST_F(RangeTest, IfRangeKeepsTheRangeOnlyForTheSameFile) {
    RunningFrame running([this](HttpFrame& frame) { file_routes(frame); });
    RawAnswer whole = get(running, "/disk", "");
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, content);
    const std::string etag = whole.header("etag");
    const std::string modified = whole.header("last-modified");
    struct Case {
        std::string condition;
        int status;
    } cases[] = {
        {etag, 206},
        {modified, 206},
        {"\"other\"", 200},
        {"W/" + etag, 200},
        {"Sat, 01 Jan 2000 00:00:00 GMT", 200},
        {"not a date", 200},
    };
    for (const char* target : {"/disk", "/memory"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(target) + " " + c.condition);
            RawAnswer answer = get(running, target, "Range: bytes=0-9\r\nIf-Range: " + c.condition + "\r\n");
            EXPECT_EQ(answer.status, c.status);
            EXPECT_EQ(answer.body, c.status == 206 ? content.substr(0, 10) : content);
        }
    }
}

TEST_F(FrameTest, JsonAnswersIgnoreRanges) {
    RunningFrame running(test_routes);
    const std::string pong = to_json_text({{"pong", true}});
    const std::string unknown = to_json_text({{"error", "接口不存在"}});
    for (const char* range : {"bytes=0-3", "bytes=-2", "bytes=1000-2000", "bytes=abc", "bytes=0-1,3-4"}) {
        SCOPED_TRACE(range);
        for (const auto& [target, status, body] :
             {std::tuple{"/api/ping", 200, pong}, {"/api/nothing", 404, unknown}}) {
            RawAnswer answer = raw_request(
                running.port(), request_text(running.port(), "GET", target, std::string("Range: ") + range + "\r\n"));
            EXPECT_EQ(answer.status, status) << target;
            EXPECT_EQ(answer.body, body) << target;
            EXPECT_EQ(answer.header("content-range"), "") << target;
            EXPECT_EQ(answer.header("accept-ranges"), "") << target;
        }
    }
    RawAnswer head = raw_request(running.port(), request_text(running.port(), "HEAD", "/api/ping"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("accept-ranges"), "none");
    // A Range the framework cannot read still meets the host check.
    RawAnswer foreign =
        raw_request(running.port(),
                    "GET /api/ping HTTP/1.1\r\nHost: evil.example\r\nRange: bytes=abc\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(foreign.status, 403);
}

TEST_F(FrameTest, OnlySmallAnswersAreCompressed) {
    // Base64 in JSON compresses little and slowly: a large answer goes as it is.
    const std::string small(1000, 'a');
    const std::string large(LARGEST_COMPRESSED_ANSWER + 1, 'b');
    RunningFrame running([&](HttpFrame& frame) {
        frame.get("/api/small", [&](const Request&, Response& res) { send_json(res, {{"text", small}}); });
        frame.get("/api/large", [&](const Request&, Response& res) { send_json(res, {{"text", large}}); });
    });
    for (const auto& [target, encoding] : {std::pair{"/api/small", "br"}, {"/api/large", ""}}) {
        SCOPED_TRACE(target);
        for (const char* method : {"GET", "HEAD"}) {
            RawAnswer answer = raw_request(
                running.port(), request_text(running.port(), method, target, "Accept-Encoding: br, gzip\r\n"));
            EXPECT_EQ(answer.status, 200) << method;
            EXPECT_EQ(answer.header("content-encoding"), encoding) << method;
            EXPECT_EQ(answer.header("content-type"), "application/json") << method;
        }
    }
    RawAnswer large_answer =
        raw_request(running.port(), request_text(running.port(), "GET", "/api/large", "Accept-Encoding: br\r\n"));
    EXPECT_EQ(large_answer.body, to_json_text({{"text", large}}));
    EXPECT_EQ(large_answer.header("content-length"), std::to_string(large_answer.body.size()));
}

}  // namespace
}  // namespace fotaro
