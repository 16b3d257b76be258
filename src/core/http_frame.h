#pragma once
// The local HTTP service frame on cpp-httplib: routing with path parameters,
// the JSON error envelope, the 404/405/413/431/500 answers, before-request
// hooks, request bodies read within the largest request body, connections
// served under the limits of core/http_connections.h, and the guards that only
// the program's own pages and the user's own scripts may drive it: the Host and
// Origin checks, the per-run token (core/service_token.h) and the headers that
// keep other sites from framing or embedding its answers.
#include "core/http_connections.h"
#include "core/json_answer.h"

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace fotaro {

inline constexpr std::size_t MAX_REQUEST_BODY_BYTES = 12582912;
inline constexpr int DEFAULT_FILE_MAX_AGE = 86400;
// Answers built in memory up to this size go compressed when the client
// accepts it; larger ones (base64 images in JSON) go as they are.
inline constexpr std::size_t LARGEST_COMPRESSED_ANSWER = 64 * 1024;

inline constexpr const char* MESSAGE_NOT_FOUND = "接口不存在";
inline constexpr const char* MESSAGE_METHOD_NOT_ALLOWED = "请求方法不允许";
inline constexpr const char* MESSAGE_TOO_LARGE = "请求内容过大，上传图片不能超过 10 MB";
inline constexpr const char* MESSAGE_HEAD_TOO_LARGE = "请求头过大";
inline constexpr const char* MESSAGE_INTERNAL_ERROR = "服务器内部错误";
inline constexpr const char* MESSAGE_FORBIDDEN_ORIGIN = "拒绝来自其他网站的访问";
inline constexpr const char* MESSAGE_TOKEN_REFUSED = "访问凭证无效，请从 Fotaro 重新打开界面";
inline constexpr const char* MESSAGE_BAD_REQUEST = "请求格式错误";

using Request = httplib::Request;
using Response = httplib::Response;
using RouteHandler = std::function<void(const Request&, Response&)>;

// JSON answer through the one JSON writer.
void send_json(Response& res, const json& body, int status = 200);
// {"error": message}
void send_error(Response& res, int status, const std::string& message);
// The request's Host header, or nothing when it has none.
std::optional<std::string> request_host(const Request& req);
// The request body read leniently: anything but a JSON object (absent,
// malformed, nested too deeply, another type) counts as {}. Routes that must
// tell these apart read req.body with read_json_input (core/json_input.h).
json read_json_body(const Request& req);

struct CacheHeaders {
    std::vector<std::pair<std::string, std::string>> headers;
    static CacheHeaders default_lifetime();
    static CacheHeaders no_store();
};
// A file answer with validators (ETag, Last-Modified) that answers 304 to a
// matching conditional request and one byte range of a GET (206, or 416 when
// the range lies past the end); several ranges get the whole file. Throws
// std::runtime_error when the file cannot be read.
void send_file(const Request& req, Response& res, const std::filesystem::path& file, const std::string& content_type,
               const CacheHeaders& cache = CacheHeaders::default_lifetime());

// A file's bytes held in memory with their validators, shared by the answers
// that serve them.
struct FileInMemory {
    std::string bytes;
    std::string etag;
    std::time_t modified = 0;
    std::string last_modified;  // modified as an HTTP date
};
// Reads a regular file whole; throws std::runtime_error when it cannot.
std::shared_ptr<const FileInMemory> read_file_into_memory(const std::filesystem::path& file);
// The same answer as send_file, from memory.
void send_file(const Request& req, Response& res, std::shared_ptr<const FileInMemory> file,
               const std::string& content_type, const CacheHeaders& cache);

// "Sat, 01 Jan 2000 00:00:00 GMT", independent of the locale.
std::string http_date(std::time_t when);

class HttpFrame {
public:
    HttpFrame();
    ~HttpFrame();
    HttpFrame(const HttpFrame&) = delete;
    HttpFrame& operator=(const HttpFrame&) = delete;

    // pattern is a regular expression over the whole path; its groups are the
    // path parameters (req.matches[1]...).
    void route(const std::string& method, const std::string& pattern, RouteHandler handler);
    void get(const std::string& pattern, RouteHandler handler) { route("GET", pattern, std::move(handler)); }
    void post(const std::string& pattern, RouteHandler handler) { route("POST", pattern, std::move(handler)); }
    void put(const std::string& pattern, RouteHandler handler) { route("PUT", pattern, std::move(handler)); }
    void del(const std::string& pattern, RouteHandler handler) { route("DELETE", pattern, std::move(handler)); }

    // Runs before every request, static files included, in registration order.
    void add_before_request_hook(std::function<void()> hook);

    // From now on every /api/ request but GET /api/health must show token:
    // state-changing ones in the X-Fotaro-Token header, reads in the header or
    // the token cookie. GET /?token=<token> sets the cookie (HttpOnly,
    // SameSite=Strict) and sends the page on to /; GET /api/access-token tells
    // the interface's own scripts the token for their header. Call before listen.
    void require_token(std::string token);

    // Binds 127.0.0.1:port (0: any free port); false when the port cannot be bound.
    bool bind(int port);
    int port() const { return port_; }
    // Serves on the calling thread until stop(); false when serving failed.
    bool listen();
    void stop();

    // Tests only, before listen: other connection limits, and a thread starter
    // that may refuse like the system does.
    void set_connection_limits_for_tests(const ConnectionLimits& limits) { server_.set_limits(limits); }
    void set_thread_starter_for_tests(ThreadStarter starter) { server_.set_thread_starter(std::move(starter)); }

private:
    struct Route {
        std::string method;
        std::regex pattern;
        RouteHandler handler;
    };
    void dispatch(const Request& req, Response& res);
    void run_route(const Route& route, const Request& req, Response& res);
    bool read_body(const Request& req, Response& res, const httplib::ContentReader& reader);
    bool refuse_caller(const Request& req, Response& res) const;
    bool shows_token(const Request& req) const;
    bool hand_out_token_cookie(const Request& req, Response& res) const;

    GuardedServer server_;
    std::vector<Route> routes_;
    std::vector<std::function<void()>> hooks_;
    std::atomic<int> port_{0};
    std::string token_;  // empty: no token required
};

}  // namespace fotaro
