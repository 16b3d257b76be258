#include "core/http_frame.h"

#include "core/errors.h"
#include "core/json_input.h"
#include "core/logging.h"
#include "core/service_token.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

namespace fotaro {
namespace fs = std::filesystem;
namespace {

const char* const METHODS[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

// Seconds, nanoseconds and size in hexadecimal: 10 s, 255 ns and 4096 bytes give "a-ff-1000". The
// double quotes are part of the tag, since it is sent and compared as a whole.
std::string etag_for(const struct stat& info) {
    std::ostringstream tag;
    tag << '"' << std::hex << info.st_mtim.tv_sec << '-' << info.st_mtim.tv_nsec << '-' << info.st_size << '"';
    return tag.str();
}

// Compares weakly: a W/ in front is dropped, so W/"a-ff-1000" matches "a-ff-1000". Splitting at
// commas is enough because tags made by etag_for contain none.
bool etag_matches(const std::string& if_none_match, std::string_view etag) {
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

// Reads the one form that http_date writes. Other forms and malformed text give nullopt, which
// both callers treat as a condition that is not met.
std::optional<std::time_t> parse_http_date(const std::string& text) {
    std::tm parts{};
    std::istringstream in(text);
    // Day and month names are English in HTTP, whatever the global locale is.
    in.imbue(std::locale::classic());
    in >> std::get_time(&parts, "%a, %d %b %Y %H:%M:%S GMT");
    if (in.fail()) return std::nullopt;
    // timegm takes the fields as UTC; mktime would shift them by the local time zone.
    return timegm(&parts);
}

// What a file answer needs to know about its file.
struct FileFacts {
    std::size_t size;
    // The views point into strings held by the calling send_file, so a FileFacts must not be kept
    // beyond that call.
    std::string_view etag;
    std::time_t modified;
    std::string_view last_modified;
};

struct ByteRange {
    std::size_t first = 0;
    std::size_t length = 0;
};

// What a Range header asks of a file: the whole file (for another unit,
// several ranges or a malformed header too), a part, or a part past its end.
struct AskedRange {
    enum Kind { WHOLE, PART, PAST_END } kind = WHOLE;
    // Filled for PART only; the other kinds leave it at zero.
    ByteRange part;
};

// For a file of 1000 bytes, "bytes=0-99" gives first 0 and length 100, "bytes=-200" gives 800 and
// 200, "bytes=900-5000" is cut to 900 and 100, and "bytes=1000-" is PAST_END.
AskedRange requested_range(std::string_view header, std::size_t size) {
    constexpr std::string_view UNIT = "bytes=";
    if (header.substr(0, UNIT.size()) != UNIT) return {};
    std::string_view bounds = header.substr(UNIT.size());
    while (!bounds.empty() && bounds.front() == ' ') bounds.remove_prefix(1);
    while (!bounds.empty() && bounds.back() == ' ') bounds.remove_suffix(1);
    std::size_t dash = bounds.find('-');
    // Exactly one dash and otherwise digits: a comma, an inner blank or a second dash falls back
    // to the whole file.
    if (dash == std::string_view::npos || bounds.find_first_not_of("0123456789-") != std::string_view::npos ||
        bounds.find('-', dash + 1) != std::string_view::npos)
        return {};
    // An empty bound must stay distinct from 0, hence the optional. Only digits get here, so the
    // one possible error is overflow; it becomes the largest value, and a huge bound then counts
    // as past the end.
    auto count = [](std::string_view digits) -> std::optional<std::size_t> {
        if (digits.empty()) return std::nullopt;
        std::size_t value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return error == std::errc() ? value : std::numeric_limits<std::size_t>::max();
    };
    std::optional<std::size_t> first = count(bounds.substr(0, dash));
    std::optional<std::size_t> last = count(bounds.substr(dash + 1));
    if (!first) {  // the last n bytes
        if (!last) return {};
        // Neither the last 0 bytes nor any last bytes of an empty file can be delivered.
        if (*last == 0 || size == 0) return {AskedRange::PAST_END, {}};
        std::size_t length = std::min(*last, size);
        return {AskedRange::PART, {size - length, length}};
    }
    // A reversed range such as "5-2" is malformed, not unsatisfiable, so the whole file is sent.
    if (last && *last < *first) return {};
    // Has to come before the next step: an empty file returns here, and size - 1 would wrap round
    // for it.
    if (*first >= size) return {AskedRange::PAST_END, {}};
    std::size_t end = last ? std::min(*last, size - 1) : size - 1;
    return {AskedRange::PART, {*first, end - *first + 1}};
}

bool not_modified(const Request& req, const FileFacts& file) {
    // When If-None-Match is present it decides alone; a date sent along is not looked at, even if
    // the tag does not match.
    if (req.has_header("If-None-Match")) return etag_matches(req.get_header_value("If-None-Match"), file.etag);
    if (!req.has_header("If-Modified-Since")) return false;
    auto since = parse_http_date(req.get_header_value("If-Modified-Since"));
    return since && file.modified <= *since;
}

// If-Range: the range holds only while the file is still the one the client
// has part of (the same strong ETag, or exactly the same date).
bool range_still_applies(const Request& req, const FileFacts& file) {
    if (!req.has_header("If-Range")) return true;
    const std::string condition = req.get_header_value("If-Range");
    // A weak tag takes this branch too and never equals the file's tag, which has no W/. Joining
    // parts needs identical bytes, so the whole file is sent then.
    if (condition.rfind("\"", 0) == 0 || condition.rfind("W/", 0) == 0) return condition == file.etag;
    auto date = parse_http_date(condition);
    return date && *date == file.modified;
}

// Sets the status and headers of a file answer; gives the bytes to send, or
// none when the answer has no body (304, 416).
std::optional<ByteRange> start_file_answer(const Request& req, Response& res, const FileFacts& file,
                                           const CacheHeaders& cache) {
    for (const auto& [name, value] : cache.headers) res.set_header(name, value);
    res.set_header("ETag", std::string(file.etag));
    res.set_header("Last-Modified", std::string(file.last_modified));
    res.set_header("Accept-Ranges", "bytes");
    if (not_modified(req, file)) {
        res.status = 304;
        return std::nullopt;
    }
    res.status = 200;
    bool ranged =
        (req.method == "GET" || req.method == "HEAD") && req.has_header("Range") && range_still_applies(req, file);
    AskedRange asked = ranged ? requested_range(req.get_header_value("Range"), file.size) : AskedRange{};
    const std::string size = std::to_string(file.size);
    switch (asked.kind) {
        case AskedRange::WHOLE:
            return ByteRange{0, file.size};
        case AskedRange::PAST_END:
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + size);
            return std::nullopt;
        case AskedRange::PART:
            break;
    }
    res.status = 206;
    const ByteRange& part = asked.part;
    res.set_header("Content-Range", "bytes " + std::to_string(part.first) + "-" +
                                        std::to_string(part.first + part.length - 1) + "/" + size);
    return part;
}

// File answers apply a Range themselves; the framework would cut every other
// answer too, JSON and error envelopes included, and keep the status 200.
void leave_ranges_to_file_answers(const Request& req) { const_cast<Request&>(req).ranges.clear(); }

// The framework offers ranges on every HEAD answer; only file answers have them.
void offer_ranges_only_for_files(const Request& req, Response& res) {
    // File answers have set "bytes" by this time, so this must run after the route. Any value set
    // here keeps the library from adding its own.
    if (req.method == "HEAD" && !res.has_header("Accept-Ranges")) res.set_header("Accept-Ranges", "none");
}

// Every answer, pages and API alike: no other site may frame the interface,
// embed an answer, or learn addresses through the Referer.
const httplib::Headers SECURITY_HEADERS = {
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; object-src 'none'; "
     "base-uri 'none'; form-action 'self'; "
     "frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
};

void add_security_headers(Response& res) {
    for (const auto& [name, value] : SECURITY_HEADERS)
        if (!res.has_header(name)) res.set_header(name, value);
}

// The framework compresses text answers with brotli at its best and slowest
// setting, about a second per megabyte; on loopback that costs far more than
// it saves. An answer handed over with its length is sent as it is.
void send_large_answer_uncompressed(Response& res) {
    if (res.body.size() <= LARGEST_COMPRESSED_ANSWER) return;
    auto body = std::make_shared<const std::string>(std::move(res.body));
    res.body.clear();
    const std::string content_type = res.get_header_value("Content-Type");
    res.headers.erase("Content-Type");  // set again below, once
    res.set_content_provider(body->size(), content_type, [body](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, length);
    });
}

bool changes_state(const Request& req) {
    return req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
}

// The value of the named cookie in the request's Cookie header, or "".
std::string cookie_value(const Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    std::string_view cookies = header;
    while (!cookies.empty()) {
        std::size_t end = cookies.find(';');
        std::string_view pair = cookies.substr(0, end);
        cookies = end == std::string_view::npos ? std::string_view() : cookies.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
    }
    return "";
}

// Framing that two readers of the request could take differently (a body
// length given twice, a transfer coding other than chunked): refused, since a
// proxy or client that reads it otherwise would see a different next request.
bool ambiguous_framing(const Request& req) {
    if (req.get_header_value_count("Transfer-Encoding") > 1) return true;
    if (req.has_header("Transfer-Encoding") && strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked"))
        return true;
    std::size_t lengths = req.get_header_value_count("Content-Length");
    for (std::size_t i = 1; i < lengths; ++i)
        if (req.get_header_value("Content-Length", i) != req.get_header_value("Content-Length", 0)) return true;
    const std::string length = req.get_header_value("Content-Length");
    return lengths > 0 && (length.empty() || length.find_first_not_of("0123456789") != std::string::npos);
}

BurstLog& refusal_log() {
    static BurstLog log(LogLevel::WARNING);
    return log;
}

BurstLog& malformed_request_log() {
    static BurstLog log(LogLevel::WARNING);
    return log;
}

// An answer before (or instead of) reading the request's body ends the
// connection, so the unread bytes can never be served as a request.
void send_closing_error(Response& res, int status, const std::string& message) {
    send_error(res, status, message);
    res.set_header("Connection", "close");
    close_connection_after_answer();
}

}  // namespace

void send_json(Response& res, const json& body, int status) {
    res.status = status;
    res.set_content(to_json_text(body), "application/json");
}

void send_error(Response& res, int status, const std::string& message) { send_json(res, {{"error", message}}, status); }

std::optional<std::string> request_host(const Request& req) {
    if (!req.has_header("Host")) return std::nullopt;
    return req.get_header_value("Host");
}

json read_json_body(const Request& req) { return parse_json_object_leniently(req.body); }

// Uses its own name tables because strftime would follow the locale, and gmtime_r because answers
// are made on several threads. The time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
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

// Expires is an absolute time counted from now, so build this for each answer; a stored copy would
// run out.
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
    const FileFacts facts{static_cast<std::size_t>(info.st_size), etag, info.st_mtim.tv_sec, last_modified};
    std::optional<ByteRange> range = start_file_answer(req, res, facts, cache);
    if (!range) return;
    if (range->length == 0) return res.set_header("Content-Type", content_type);
    // Streamed from the file in pieces: large results never sit whole in memory.
    auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
    if (!*stream) throw std::runtime_error("cannot read " + file.string());
    res.set_content_provider(range->length, content_type,
                             [stream, first = range->first](size_t offset, size_t length, httplib::DataSink& sink) {
                                 thread_local std::vector<char> buffer(64 * 1024);
                                 stream->seekg(static_cast<std::streamoff>(first + offset));
                                 size_t chunk = std::min(length, buffer.size());
                                 stream->read(buffer.data(), static_cast<std::streamsize>(chunk));
                                 if (stream->gcount() <= 0) return false;
                                 return sink.write(buffer.data(), static_cast<size_t>(stream->gcount()));
                             });
}

std::shared_ptr<const FileInMemory> read_file_into_memory(const fs::path& file) {
    // One descriptor for the validators and the bytes, so they describe the same file.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
    auto loaded = std::make_shared<FileInMemory>();
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok) loaded->bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    // One read may deliver less than asked, so it goes on until the size from fstat is reached. An
    // interrupted read is simply repeated, and an empty file skips the loop.
    while (ok && done < loaded->bytes.size()) {
        ssize_t got = ::read(fd, loaded->bytes.data() + done, loaded->bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        ok = got > 0;  // a file cut short while being read is read again on a later request
        if (ok) done += static_cast<std::size_t>(got);
    }
    // Saved first, because close may overwrite errno.
    int error = errno;
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(error));
    loaded->etag = etag_for(info);
    loaded->modified = info.st_mtim.tv_sec;
    loaded->last_modified = http_date(loaded->modified);
    return loaded;
}

void send_file(const Request& req, Response& res, std::shared_ptr<const FileInMemory> file,
               const std::string& content_type, const CacheHeaders& cache) {
    const FileFacts facts{file->bytes.size(), file->etag, file->modified, file->last_modified};
    std::optional<ByteRange> range = start_file_answer(req, res, facts, cache);
    if (!range) return;
    if (range->length == 0) return res.set_header("Content-Type", content_type);
    // Points into the buffer owned by file. The provider holds the shared_ptr, so the bytes live
    // until the answer is sent, even if the caller drops its own reference; moving the pointer
    // does not move the bytes.
    const char* first = file->bytes.data() + range->first;
    res.set_content_provider(range->length, content_type,
                             [file = std::move(file), first](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(first + offset, length);
                             });
}

HttpFrame::HttpFrame() {
    server_.set_payload_max_length(MAX_REQUEST_BODY_BYTES);
    // Headers and body go out in separate writes: without TCP_NODELAY every
    // answer waits for the peer's delayed acknowledgement.
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(10000);
    server_.set_pre_routing_handler([this](const Request& req, Response& res) {
        leave_ranges_to_file_answers(req);
        if (ambiguous_framing(req)) {
            malformed_request_log().log("Refused request " + req.method + " " + req.path + ": ambiguous framing");
            send_closing_error(res, 400, MESSAGE_BAD_REQUEST);
            return httplib::Server::HandlerResponse::Handled;
        }
        // Both given: the chunked body counts, and the connection ends after it.
        if (req.has_header("Transfer-Encoding") && req.has_header("Content-Length")) close_connection_after_answer();
        return refuse_caller(req, res) || hand_out_token_cookie(req, res) ? httplib::Server::HandlerResponse::Handled
                                                                          : httplib::Server::HandlerResponse::Unhandled;
    });
    server_.set_post_routing_handler([](const Request&, Response& res) { add_security_headers(res); });
    auto dispatcher = [this](const Request& req, Response& res) { dispatch(req, res); };
    // Bodies are read here rather than by the library: within the largest
    // request body for every transfer form, and form-encoded ones like any other.
    httplib::Server::HandlerWithContentReader reading_dispatcher = [this](const Request& req, Response& res,
                                                                          const httplib::ContentReader& reader) {
        if (read_body(req, res, reader)) dispatch(req, res);
    };
    server_.Get(".*", dispatcher);
    server_.Post(".*", reading_dispatcher);
    server_.Put(".*", reading_dispatcher);
    server_.Patch(".*", reading_dispatcher);
    server_.Delete(".*", reading_dispatcher);
    server_.Options(".*", dispatcher);
    // A client that announces too large a body before sending it gets the 413 at once.
    server_.set_expect_100_continue_handler([](const Request&, Response& res) {
        if (request_limit_hit() != RequestLimit::body_too_large) return 100;
        send_error(res, 413, MESSAGE_TOO_LARGE);
        return 413;
    });
    // Answers the framework makes itself (413, malformed requests) get the envelope.
    server_.set_error_handler(httplib::Server::HandlerWithResponse([this](const Request& req, Response& res) {
        // A route's own answer passes as it is (a file's 416 has no body).
        if (!res.body.empty() || res.has_header("Content-Range")) return httplib::Server::HandlerResponse::Unhandled;
        // A head cut off by its deadline or by the client has nobody left to answer.
        // So has a body the client stopped sending or that passed its deadline.
        if (request_limit_hit() == RequestLimit::head_unfinished ||
            request_limit_hit() == RequestLimit::body_unfinished)
            return httplib::Server::HandlerResponse::Handled;
        if (request_limit_hit() == RequestLimit::head_too_large) {
            send_error(res, 431, MESSAGE_HEAD_TOO_LARGE);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (res.status == 416 && (req.method == "GET" || req.method == "HEAD")) {
            // A Range header the framework could not read: the read is answered as if it were absent.
            leave_ranges_to_file_answers(req);
            res.status = 200;
            if (!refuse_caller(req, res) && !hand_out_token_cookie(req, res)) dispatch(req, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        switch (res.status) {
            case 400:
                // A request the framework could not read: its client is at fault, and repeats it.
                malformed_request_log().log("Malformed request " + req.method + " " + req.path);
                send_closing_error(res, 400, MESSAGE_BAD_REQUEST);
                break;
            case 404:
                send_error(res, 404, MESSAGE_NOT_FOUND);
                break;
            case 405:
                send_error(res, 405, MESSAGE_METHOD_NOT_ALLOWED);
                break;
            case 413:
                send_error(res, 413, MESSAGE_TOO_LARGE);
                break;
            default:
                logger().error("Unhandled exception: HTTP " + std::to_string(res.status));
                send_error(res, 500, MESSAGE_INTERNAL_ERROR);
        }
        return httplib::Server::HandlerResponse::Handled;
    }));
}

HttpFrame::~HttpFrame() { stop(); }

// The pattern is compiled once, and a malformed one throws here rather than during a request.
// dispatch wants the whole path to match and takes routes in the order added, so put a narrow
// pattern before a wider one.
void HttpFrame::route(const std::string& method, const std::string& pattern, RouteHandler handler) {
    routes_.push_back({method, std::regex(pattern), std::move(handler)});
}

void HttpFrame::add_before_request_hook(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }

void HttpFrame::require_token(std::string token) {
    token_ = std::move(token);
    get("/api/access-token", [this](const Request&, Response& res) {
        res.set_header("Cache-Control", "no-store");
        send_json(res, {{"token", token_}});
    });
}

bool HttpFrame::refuse_caller(const Request& req, Response& res) const {
    // Only pages of this service may call it: a foreign Host is DNS rebinding,
    // a foreign Origin on a state-changing request is a cross-site post, and a
    // browser that marks a request as coming from another site says so itself.
    const std::string port = std::to_string(port_.load());
    const std::string host = req.get_header_value("Host");
    bool own_host = req.get_header_value_count("Host") == 1 &&
                    (host == "127.0.0.1:" + port || host == "localhost:" + port || host == "[::1]:" + port);
    bool api = req.path.rfind("/api/", 0) == 0;
    bool foreign_origin =
        changes_state(req) && req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host;
    const std::string fetch_site = req.get_header_value("Sec-Fetch-Site");
    bool foreign_site = api && (fetch_site == "cross-site" || fetch_site == "same-site");
    bool open_route = req.path == "/api/health" && (req.method == "GET" || req.method == "HEAD");
    bool token_missing = api && !open_route && !shows_token(req);
    if (own_host && !foreign_origin && !foreign_site && !token_missing) return false;
    refusal_log().log("Refused request " + req.method + " " + req.path + " from host '" + host + "' origin '" +
                      req.get_header_value("Origin") + "'" + (token_missing ? " without the token" : ""));
    bool only_token = own_host && !foreign_origin && !foreign_site;
    send_closing_error(res, 403, only_token ? MESSAGE_TOKEN_REFUSED : MESSAGE_FORBIDDEN_ORIGIN);
    return true;
}

bool HttpFrame::shows_token(const Request& req) const {
    if (token_.empty()) return true;
    if (req.has_header(SERVICE_TOKEN_HEADER)) return same_token(req.get_header_value(SERVICE_TOKEN_HEADER), token_);
    // A cookie goes with every request of the browser, including those other
    // pages make it send: it proves the caller only for reads.
    return !changes_state(req) && same_token(cookie_value(req, token_cookie_name(port_.load())), token_);
}

bool HttpFrame::hand_out_token_cookie(const Request& req, Response& res) const {
    if (token_.empty() || req.path != "/" || !req.has_param("token")) return false;
    if (!same_token(req.get_param_value("token"), token_)) return false;  // the page loads; its calls are refused
    res.status = 303;
    res.set_header("Location", "/");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Set-Cookie",
                   token_cookie_name(port_.load()) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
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
        send_large_answer_uncompressed(res);
        return offer_ranges_only_for_files(req, res);
    }
    if (path_known)
        send_error(res, 405, MESSAGE_METHOD_NOT_ALLOWED);
    else
        send_error(res, 404, MESSAGE_NOT_FOUND);
    offer_ranges_only_for_files(req, res);
}

bool HttpFrame::read_body(const Request& req, Response& res, const httplib::ContentReader& reader) {
    Request& target = const_cast<Request&>(req);
    bool read = false;
    if (req.is_multipart_form_data()) {
        httplib::MultipartFormDataMap::iterator part;
        read = reader(
            [&](const httplib::MultipartFormData& header) {
                part = target.files.emplace(header.name, header);
                return true;
            },
            [&](const char* data, size_t length) {
                part->second.content.append(data, length);
                return true;
            });
    } else {
        read = reader([&](const char* data, size_t length) {
            target.body.append(data, length);
            return true;
        });
    }
    if (read) {
        note_request_body_read();
        return true;
    }
    // Otherwise the library's status (400) stands: the error handler answers it.
    if (request_limit_hit() == RequestLimit::body_too_large) send_error(res, 413, MESSAGE_TOO_LARGE);
    return false;
}

void HttpFrame::run_route(const Route& route, const Request& req, Response& res) {
    try {
        route.handler(req, res);
    } catch (const InvalidValue& error) {
        // This exception's text goes to the client; that of any other goes to the log only.
        send_error(res, 400, error.what());
    } catch (const std::exception& error) {
        logger().error(std::string("Unhandled exception: ") + error.what());
        // Drops what the handler had set before it failed. The cache headers of a file answer, for
        // instance, would let the 500 be stored.
        res.headers.clear();
        send_error(res, 500, MESSAGE_INTERNAL_ERROR);
    }
}

bool HttpFrame::bind(int port) {
    int bound = server_.bind_with_backlog("127.0.0.1", port);
    if (bound <= 0) return false;
    // With port 0 the system chooses, so the bound port is kept, not the one asked for; the Host
    // check compares against it.
    port_ = bound;
    return true;
}

// Blocks the calling thread until the server stops, so stop has to come from another one.
bool HttpFrame::listen() { return server_.listen_after_bind(); }

void HttpFrame::stop() { server_.stop(); }

}  // namespace fotaro
