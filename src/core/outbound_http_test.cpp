#include "core/outbound_http.h"

#include "support/local_https_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>

namespace fotaro {
namespace {

using std::chrono::milliseconds;
using testing::LocalHttpsServer;

// A session trusting the local server, recording its waits instead of sleeping.
class SessionTest : public ::testing::Test {
protected:
    SessionOptions options(int max_retries = 3) {
        SessionOptions result;
        result.use_system_proxy = false;
        result.ca_file = server.ca_file().string();
        result.max_retries = max_retries;
        result.sleep = [this](milliseconds wait) { waits.push_back(wait); };
        return result;
    }
    HttpSession session(int max_retries = 3) { return HttpSession(options(max_retries)); }

    // Answers status for the first `failures` requests to path, then 200 "ok".
    void fail_first(const std::string& path, int status, int failures) {
        server.routes().Get(path, [this, status, failures](const httplib::Request&, httplib::Response& response) {
            if (answered++ < failures) {
                response.status = status;
                return;
            }
            response.set_content("ok", "text/plain");
        });
    }

    LocalHttpsServer server;
    std::atomic<int> answered{0};
    std::vector<milliseconds> waits;
};

std::string pattern_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return bytes;
}

TEST_F(SessionTest, GivesStatusHeadersAndABodyReadInBoundedPieces) {
    const std::string body = pattern_bytes(3 * 1024 * 1024 + 17);
    server.routes().Get("/big", [&](const httplib::Request&, httplib::Response& response) {
        response.set_header("X-Custom-Thing", "yes");
        response.set_content(body, "application/octet-stream");
    });
    HttpResponse response = session().get(server.url("127.0.0.1", "/big"), milliseconds(5000));
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.reason(), "OK");
    EXPECT_EQ(response.header("x-custom-THING"), "yes");
    EXPECT_EQ(response.header("Content-Length"), std::to_string(body.size()));
    EXPECT_FALSE(response.header("X-Missing"));

    std::string received = response.read(10);
    EXPECT_EQ(received, body.substr(0, 10));
    for (std::string piece; !(piece = response.read(100000)).empty();) {
        EXPECT_LE(piece.size(), 100000u);
        received += piece;
    }
    EXPECT_EQ(received, body);
    EXPECT_EQ(response.read(10), "");
}

TEST_F(SessionTest, ClosingEarlyDropsTheRestOfTheBody) {
    const std::string body = pattern_bytes(8 * 1024 * 1024);
    server.routes().Get("/big", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/octet-stream");
    });
    HttpResponse response = session().get(server.url("localhost", "/big"), milliseconds(5000));
    EXPECT_EQ(response.read(1000), body.substr(0, 1000));
    response.close();
    EXPECT_EQ(response.read(1000), "");
    EXPECT_EQ(response.status(), 200) << "the answer's head outlives the connection";
}

TEST_F(SessionTest, SendsRangeAndOtherHeadersAsGiven) {
    server.routes().Get("/file", [](const httplib::Request& request, httplib::Response& response) {
        response.set_header("X-Seen-Accept", request.get_header_value("Accept"));
        response.set_content("0123456789", "text/plain");
    });
    HttpResponse response = session().get(server.url("127.0.0.1", "/file"), milliseconds(5000),
                                          {{"Range", "bytes=2-5"}, {"Accept", "application/json"}});
    EXPECT_EQ(response.status(), 206);
    EXPECT_EQ(response.header("X-Seen-Accept"), "application/json");
    EXPECT_EQ(response.read(100), "2345");
}

TEST_F(SessionTest, SendsEachMethodWithItsBody) {
    const auto echo = [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.method + " " + request.get_header_value("Content-Type") + " " + request.body,
                             "text/plain");
    };
    server.routes().Get("/echo", echo).Post("/echo", echo).Put("/echo", echo).Delete("/echo", echo);
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::string expected;
    };
    const Case cases[] = {
        {"GET", std::nullopt, "GET  "},       {"POST", R"({"a":1})", R"(POST application/json {"a":1})"},
        {"POST", std::nullopt, "POST  "},     {"PUT", "data", "PUT application/json data"},
        {"DELETE", std::nullopt, "DELETE  "},
    };
    for (const Case& item : cases) {
        HttpRequest request;
        request.method = item.method;
        request.url = server.url("127.0.0.1", "/echo");
        request.body = item.body;
        if (item.body) {
            request.headers = {{"Content-Type", "application/json"}};
        }
        request.timeout = milliseconds(5000);
        HttpResponse response = session().send(request);
        EXPECT_EQ(response.status(), 200) << item.method;
        EXPECT_EQ(response.read(1000), item.expected) << item.method;
    }
}

TEST_F(SessionTest, SendsAMultipartForm) {
    std::promise<httplib::Request> seen;
    server.routes().Post("/upload", [&](const httplib::Request& request, httplib::Response& response) {
        seen.set_value(request);
        response.set_content("{}", "application/json");
    });
    const std::string image("\x89PNG\r\n\x1a\n\0\x01binary", 16);
    HttpRequest request;
    request.method = "POST";
    request.url = server.url("127.0.0.1", "/upload");
    request.form = MultipartForm{{{"apiKey", "k-123"}, {"fileType", "input"}},
                                 MultipartFile{"file", "photo.png", "image/png", image}};
    EXPECT_EQ(session().send(request).status(), 200);

    const httplib::Request received = seen.get_future().get();
    EXPECT_EQ(received.get_file_value("apiKey").content, "k-123");
    EXPECT_EQ(received.get_file_value("fileType").content, "input");
    const auto file = received.get_file_value("file");
    EXPECT_EQ(file.filename, "photo.png");
    EXPECT_EQ(file.content_type, "image/png");
    EXPECT_EQ(file.content, image);
}

TEST_F(SessionTest, NeverFollowsRedirects) {
    server.routes().Get("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/elsewhere", 302);
    });
    HttpResponse response = session().get(server.url("127.0.0.1", "/moved"), milliseconds(5000));
    EXPECT_EQ(response.status(), 302);
    EXPECT_EQ(response.header("location"), "/elsewhere");
    EXPECT_EQ(server.requested_paths(), std::vector<std::string>{"/moved"});
}

TEST_F(SessionTest, RetriesOverloadStatusesForGet) {
    for (const int status : {429, 500, 502, 503, 504}) {
        answered = 0;
        waits.clear();
        fail_first("/flaky" + std::to_string(status), status, 1);
        HttpResponse response =
            session().get(server.url("127.0.0.1", "/flaky" + std::to_string(status)), milliseconds(5000));
        EXPECT_EQ(response.status(), 200) << status;
        EXPECT_EQ(response.read(10), "ok");
        EXPECT_EQ(answered, 2) << status;
        EXPECT_EQ(waits, std::vector<milliseconds>{milliseconds(0)}) << status;
    }
}

TEST_F(SessionTest, DoesNotRetryOtherStatuses) {
    for (const int status : {400, 404, 501, 505}) {
        answered = 0;
        fail_first("/plain" + std::to_string(status), status, 1);
        HttpResponse response =
            session().get(server.url("127.0.0.1", "/plain" + std::to_string(status)), milliseconds(5000));
        EXPECT_EQ(response.status(), status);
        EXPECT_EQ(answered, 1) << status;
    }
    EXPECT_TRUE(waits.empty());
}

TEST_F(SessionTest, GivesTheLastAnswerWhenStatusRetriesRunOut) {
    fail_first("/down", 503, 100);
    HttpResponse response = session().get(server.url("127.0.0.1", "/down"), milliseconds(5000));
    EXPECT_EQ(response.status(), 503);
    EXPECT_EQ(answered, 4);
    // urllib3's back-off with factor 1 s: none before the first retry, then 2 s, 4 s.
    EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(0), milliseconds(2000), milliseconds(4000)}));
    EXPECT_THROW(response.raise_for_status(), HttpStatusError);
}

TEST_F(SessionTest, NeverResendsAPostBecauseOfItsStatus) {
    server.routes().Post("/create", [this](const httplib::Request&, httplib::Response& response) {
        ++answered;
        response.status = 503;
    });
    HttpRequest request;
    request.method = "POST";
    request.url = server.url("127.0.0.1", "/create");
    request.body = "{}";
    request.timeout = milliseconds(5000);
    EXPECT_EQ(session().send(request).status(), 503);
    EXPECT_EQ(answered, 1);
    EXPECT_TRUE(waits.empty());
}

TEST_F(SessionTest, RetriesRefusedConnectionsThenGivesUp) {
    const std::string url = "https://127.0.0.1:" + std::to_string(testing::closed_local_port()) + "/x";
    for (const char* method : {"GET", "POST"}) {
        waits.clear();
        HttpRequest request;
        request.method = method;
        request.url = url;
        request.timeout = milliseconds(5000);
        try {
            session().send(request);
            ADD_FAILURE() << method << ": no error";
        } catch (const HttpTransportError& error) {
            EXPECT_FALSE(error.timed_out());
        }
        // A refused connection never carried the request, so a POST may be tried again too.
        EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(0), milliseconds(2000), milliseconds(4000)}))
            << method;
    }
}

TEST_F(SessionTest, RefusesACertificateFromAnotherAuthority) {
    server.routes().Get("/x", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("secret", "text/plain");
    });
    LocalHttpsServer other;
    for (const std::string& ca_file : {other.ca_file().string(), std::string()}) {
        SessionOptions untrusting = options();
        untrusting.ca_file = ca_file;  // another test CA, then the system roots
        EXPECT_THROW(HttpSession(untrusting).get(server.url("127.0.0.1", "/x"), milliseconds(5000)),
                     HttpTransportError);
    }
    EXPECT_TRUE(waits.empty()) << "a certificate failure is not transient";
    EXPECT_TRUE(server.requested_paths().empty());
}

TEST_F(SessionTest, RefusesACertificateForAnotherName) {
    server.routes().Get("/x", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("secret", "text/plain");
    });
    HttpRequest request;
    request.url = server.url("unnamed.example.com", "/x");  // not in the certificate
    request.pinned_addresses = {*parse_ip_address("127.0.0.1")};
    request.timeout = milliseconds(5000);
    EXPECT_THROW(session().send(request), HttpTransportError);
    EXPECT_TRUE(server.requested_paths().empty());
}

TEST_F(SessionTest, PinnedRequestsReachOnlyThePinnedAddresses) {
    server.routes().Get("/x", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("pinned", "text/plain");
    });
    HttpRequest request;
    request.url = server.url("localhost", "/x");
    request.timeout = milliseconds(5000);
    request.pinned_addresses = {*parse_ip_address("127.0.0.1")};
    EXPECT_EQ(session().send(request).read(100), "pinned");

    request.url = server.url("127.0.0.1", "/x");
    request.pinned_addresses = {*parse_ip_address("127.0.0.2")};
    EXPECT_THROW(session(0).send(request), HttpTransportError);
    EXPECT_EQ(server.requested_paths().size(), 1u);
}

// Sets an environment variable for the test's lifetime.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(SessionTest, IgnoresTheEnvironmentProxyOnlyWhenAsked) {
    server.routes().Get("/x", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("direct", "text/plain");
    });
    const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(testing::closed_local_port());
    const ScopedEnvironment https_proxy("https_proxy", dead_proxy);
    const ScopedEnvironment upper_https_proxy("HTTPS_PROXY", dead_proxy);
    const ScopedEnvironment no_proxy("no_proxy", "");
    const ScopedEnvironment upper_no_proxy("NO_PROXY", "");

    EXPECT_EQ(session().get(server.url("127.0.0.1", "/x"), milliseconds(5000)).read(100), "direct");
    SessionOptions proxied = options(0);
    proxied.use_system_proxy = true;
    EXPECT_THROW(HttpSession(proxied).get(server.url("127.0.0.1", "/x"), milliseconds(5000)), HttpTransportError);
    EXPECT_EQ(server.requested_paths().size(), 1u);
}

// Under a test policy every host resolves from the test's table and every socket
// passes the test's gate first: no name reaches the system resolver, and a
// refused address is stopped before a packet leaves.
TEST_F(SessionTest, TestPoliciesResolveEveryHostAndGateEverySocket) {
    LocalHttpsServer named({"images.example"});
    named.routes().Get("/x", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("local", "text/plain");
    });
    OutboundPolicy policy = testing::test_outbound_policy(
        {{"images.example", {*parse_ip_address("127.0.0.1")}}, {"far.example", {*parse_ip_address("10.0.0.1")}}},
        named.ca_file());
    std::vector<std::string> gated;
    policy.may_connect = [&gated](const IpAddress& address) {
        gated.push_back(to_string(address));
        return !address.is_v6 && address.bytes[0] == 127;
    };
    testing::ScopedOutboundPolicy scoped(policy);
    SessionOptions direct = options(0);
    direct.ca_file = named.ca_file().string();
    const HttpSession session(direct);

    EXPECT_EQ(session.get(named.url("images.example", "/x"), milliseconds(5000)).read(100), "local");
    EXPECT_EQ(gated, std::vector<std::string>{"127.0.0.1"});
    EXPECT_THROW(session.get(named.url("far.example", "/x"), milliseconds(5000)), HttpTransportError);
    EXPECT_EQ(gated, (std::vector<std::string>{"127.0.0.1", "10.0.0.1"}));
    try {
        session.get("https://nowhere.example/x", milliseconds(5000));
        ADD_FAILURE() << "an unknown name was reached";
    } catch (const HttpTransportError& error) {
        EXPECT_NE(std::string(error.what()).find("Could not resolve host: nowhere.example"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(gated.size(), 2u);
    EXPECT_EQ(named.requested_paths(), std::vector<std::string>{"/x"});
}

// Handlers that stall until the test ends, to see the time-out fire.
class StallingServerTest : public SessionTest {
protected:
    void SetUp() override {
        // The handlers hold their own copy of the future: they may still run while
        // the fixture's members are destroyed.
        server.routes().Get("/no-answer", [released = released](const httplib::Request&, httplib::Response& response) {
            released.wait();
            response.set_content("late", "text/plain");
        });
        server.routes().Get("/stalls", [released = released](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain", [released](std::size_t, httplib::DataSink& sink) {
                sink.write("abc", 3);
                released.wait();
                sink.done();
                return true;
            });
        });
        // One byte every 50 ms: never idle long enough for a time-out of seconds.
        server.routes().Get("/drips", [released = released](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "text/plain", [released](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= 400 || released.wait_for(milliseconds(50)) == std::future_status::ready) {
                        sink.done();
                        return true;
                    }
                    return sink.write("x", 1);
                });
        });
    }

    // Lets the stalled handlers finish so the server can stop.
    void TearDown() override { release.set_value(); }

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

TEST_F(StallingServerTest, TimesOutWaitingForTheAnswer) {
    try {
        session(0).get(server.url("127.0.0.1", "/no-answer"), milliseconds(200));
        ADD_FAILURE() << "no time-out";
    } catch (const HttpTransportError& error) {
        EXPECT_TRUE(error.timed_out());
    }
}

TEST_F(StallingServerTest, TimesOutWaitingForMoreBody) {
    HttpResponse response = session(0).get(server.url("127.0.0.1", "/stalls"), milliseconds(200));
    EXPECT_EQ(response.status(), 200);
    try {
        response.read(100);
        ADD_FAILURE() << "no time-out";
    } catch (const HttpTransportError& error) {
        EXPECT_TRUE(error.timed_out());
    }
}

// Without any idle time-out: only the whole-exchange deadline, or the
// cancellation switch, ends the stalled body.
TEST_F(StallingServerTest, ADeadlineOrACancellationEndsAStalledBody) {
    for (const bool by_deadline : {true, false}) {
        HttpRequest request;
        request.url = server.url("127.0.0.1", "/stalls");
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        if (by_deadline)
            request.deadline = std::chrono::steady_clock::now() + milliseconds(300);
        else
            request.cancelled = cancelled;
        HttpResponse response = session(0).send(request);
        EXPECT_EQ(response.status(), 200);
        cancelled->store(true);
        try {
            response.read(100);
            ADD_FAILURE() << "the stalled body was read, by_deadline " << by_deadline;
        } catch (const HttpTransportError& error) {
            EXPECT_EQ(error.timed_out(), by_deadline);
            if (!by_deadline) {
                EXPECT_EQ(std::string(error.what()).rfind("cancelled: ", 0), 0u) << error.what();
            }
        }
    }
}

// Each byte comes well within the time-out; only the whole-request deadline ends the reading.
TEST_F(StallingServerTest, ADeadlineEndsAnAnswerThatDrips) {
    HttpRequest request;
    request.url = server.url("127.0.0.1", "/drips");
    request.timeout = milliseconds(10000);
    request.time_limit = milliseconds(400);
    HttpResponse response = session(0).send(request);
    try {
        while (!response.read(64).empty()) {
        }
        ADD_FAILURE() << "the dripping answer was read to its end";
    } catch (const HttpTransportError& error) {
        EXPECT_TRUE(error.timed_out());
        EXPECT_NE(std::string(error.what()).find("deadline"), std::string::npos) << error.what();
    }
}

TEST(HttpStatusErrorText, ReadsLikeAClientOrServerError) {
    EXPECT_STREQ(HttpStatusError(404, "Not Found", "https://a.example/x").what(),
                 "404 Client Error: Not Found for url: https://a.example/x");
    EXPECT_STREQ(HttpStatusError(502, "Bad Gateway", "https://a.example/").what(),
                 "502 Server Error: Bad Gateway for url: https://a.example/");
    EXPECT_EQ(HttpStatusError(418, "", "u").status(), 418);
}

}  // namespace
}  // namespace fotaro
