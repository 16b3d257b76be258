#include "core/http_frame.h"

#include "core/errors.h"
#include "core/json_input.h"
#include "core/logging.h"

#include <sys/stat.h>

#include <condition_variable>
#include <algorithm>
#include <fstream>
#include <memory>
#include <iomanip>
#include <optional>
#include <mutex>
#include <sstream>
#include <thread>

namespace fotaro {
namespace fs = std::filesystem;
namespace {

// One thread per connection, as many as there are: a request waiting on a
// file dialog or a slow cloud call must never hold up the others.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            ++running_;
        }
        std::thread([this, task = std::move(task)] {
            task();
            std::lock_guard lock(mutex_);
            if (--running_ == 0) idle_.notify_all();
        }).detach();
    }
    void shutdown() override {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return running_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

const char* const METHODS[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

std::string etag_for(const struct stat& info) {
    std::ostringstream tag;
    tag << '"' << std::hex << info.st_mtim.tv_sec << '-' << info.st_mtim.tv_nsec << '-' << info.st_size << '"';
    return tag.str();
}

bool etag_matches(const std::string& if_none_match, const std::string& etag) {
    if (if_none_match == "*") return true;
    std::istringstream list(if_none_match);
    std::string candidate;
    while (std::getline(list, candidate, ',')) {
        auto start = candidate.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        candidate = candidate.substr(start);
        if (candidate.rfind("W/", 0) == 0) candidate = candidate.substr(2);
        while (!candidate.empty() && candidate.back() == ' ') candidate.pop_back();
        if (candidate == etag) return true;
    }
    return false;
}

std::optional<std::time_t> parse_http_date(const std::string& text) {
    std::tm parts{};
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> std::get_time(&parts, "%a, %d %b %Y %H:%M:%S GMT");
    if (in.fail()) return std::nullopt;
    return timegm(&parts);
}

}  // namespace

void send_json(Response& res, const json& body, int status) {
    res.status = status;
    res.set_content(to_json_text(body), "application/json");
}

void send_error(Response& res, int status, const std::string& message) { send_json(res, {{"error", message}}, status); }

json read_json_body(const Request& req) { return parse_json_object_leniently(req.body); }

std::string http_date(std::time_t when) {
    static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[utc.tm_wday], utc.tm_mday,
                  MONTHS[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

CacheHeaders CacheHeaders::default_lifetime() {
    return {{{"Cache-Control", "public, max-age=" + std::to_string(DEFAULT_FILE_MAX_AGE)},
             {"Expires", http_date(std::time(nullptr) + DEFAULT_FILE_MAX_AGE)}}};
}

CacheHeaders CacheHeaders::no_store() {
    return {{{"Cache-Control", "no-store, no-cache, must-revalidate, max-age=0"},
             {"Pragma", "no-cache"},
             {"Expires", "0"}}};
}

void send_file(const Request& req, Response& res, const fs::path& file, const std::string& content_type,
               const CacheHeaders& cache) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        throw std::runtime_error("file not found: " + file.string());
    const std::string etag = etag_for(info);
    const std::string last_modified = http_date(info.st_mtim.tv_sec);
    for (const auto& [name, value] : cache.headers) res.set_header(name, value);
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", last_modified);

    bool not_modified = false;
    if (req.has_header("If-None-Match")) {
        not_modified = etag_matches(req.get_header_value("If-None-Match"), etag);
    } else if (req.has_header("If-Modified-Since")) {
        auto since = parse_http_date(req.get_header_value("If-Modified-Since"));
        not_modified = since && info.st_mtim.tv_sec <= *since;
    }
    if (not_modified) {
        res.status = 304;
        return;
    }
    // Streamed from the file in pieces: large results never sit whole in memory.
    auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
    if (!*stream) throw std::runtime_error("cannot read " + file.string());
    res.status = 200;
    res.set_content_provider(
        static_cast<size_t>(info.st_size), content_type,
        [stream](size_t offset, size_t length, httplib::DataSink& sink) {
            thread_local std::vector<char> buffer(64 * 1024);
            stream->seekg(static_cast<std::streamoff>(offset));
            size_t chunk = std::min(length, buffer.size());
            stream->read(buffer.data(), static_cast<std::streamsize>(chunk));
            if (stream->gcount() <= 0) return false;
            return sink.write(buffer.data(), static_cast<size_t>(stream->gcount()));
        });
}

HttpFrame::HttpFrame() {
    server_.new_task_queue = [] { return new ThreadPerConnection(); };
    server_.set_payload_max_length(MAX_REQUEST_BODY_BYTES);
    // Headers and body go out in separate writes: without TCP_NODELAY every
    // answer waits for the peer's delayed acknowledgement.
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(10000);
    server_.set_pre_routing_handler([this](const Request& req, Response& res) {
        return refuse_foreign_caller(req, res) ? httplib::Server::HandlerResponse::Handled
                                               : httplib::Server::HandlerResponse::Unhandled;
    });
    auto dispatcher = [this](const Request& req, Response& res) { dispatch(req, res); };
    server_.Get(".*", dispatcher);
    server_.Post(".*", dispatcher);
    server_.Put(".*", dispatcher);
    server_.Patch(".*", dispatcher);
    server_.Delete(".*", dispatcher);
    server_.Options(".*", dispatcher);
    // Answers the framework makes itself (413, malformed requests) get the envelope.
    server_.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        switch (res.status) {
            case 404: send_error(res, 404, MESSAGE_NOT_FOUND); break;
            case 405: send_error(res, 405, MESSAGE_METHOD_NOT_ALLOWED); break;
            case 413: send_error(res, 413, MESSAGE_TOO_LARGE); break;
            default:
                logger().error("Unhandled exception: HTTP " + std::to_string(res.status));
                send_error(res, 500, MESSAGE_INTERNAL_ERROR);
        }
        return httplib::Server::HandlerResponse::Handled;
    }));
}

HttpFrame::~HttpFrame() { stop(); }

void HttpFrame::route(const std::string& method, const std::string& pattern, RouteHandler handler) {
    routes_.push_back({method, std::regex(pattern), std::move(handler)});
}

void HttpFrame::add_before_request_hook(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }

bool HttpFrame::refuse_foreign_caller(const Request& req, Response& res) const {
    // Only pages of this service may call it: a foreign Host is DNS rebinding,
    // a foreign Origin on a state-changing request is a cross-site post.
    const std::string port = std::to_string(port_.load());
    const std::string host = req.get_header_value("Host");
    bool own_host = host == "127.0.0.1:" + port || host == "localhost:" + port || host == "[::1]:" + port;
    bool changes_state = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
    bool foreign_origin = changes_state && req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host;
    if (own_host && !foreign_origin) return false;
    logger().warning("Refused request " + req.method + " " + req.path + " from host '" + host + "' origin '" +
                     req.get_header_value("Origin") + "'");
    send_error(res, 403, MESSAGE_FORBIDDEN_ORIGIN);
    return true;
}

void HttpFrame::dispatch(const Request& req, Response& res) {
    const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
    for (const auto& hook : hooks_) hook();
    bool path_known = false;
    for (const Route& candidate : routes_) {
        std::smatch match;
        if (!std::regex_match(req.path, match, candidate.pattern)) continue;
        path_known = true;
        if (candidate.method != method) continue;
        Request& mutable_req = const_cast<Request&>(req);
        mutable_req.matches = match;
        run_route(candidate, req, res);
        return;
    }
    if (path_known) send_error(res, 405, MESSAGE_METHOD_NOT_ALLOWED);
    else send_error(res, 404, MESSAGE_NOT_FOUND);
}

void HttpFrame::run_route(const Route& route, const Request& req, Response& res) {
    try {
        route.handler(req, res);
    } catch (const InvalidValue& error) {
        send_error(res, 400, error.what());
    } catch (const std::exception& error) {
        logger().error(std::string("Unhandled exception: ") + error.what());
        res.headers.clear();
        send_error(res, 500, MESSAGE_INTERNAL_ERROR);
    }
}

bool HttpFrame::bind(int port) {
    int bound = port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) return false;
    port_ = bound;
    return true;
}

bool HttpFrame::listen() { return server_.listen_after_bind(); }

void HttpFrame::stop() { server_.stop(); }

}  // namespace fotaro
