#include "core/outbound_http.h"

#include "core/outbound_policy.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace fotaro {

namespace {

using Clock = std::chrono::steady_clock;

// Received body bytes held for the reader; the transfer pauses above this.
constexpr std::size_t BUFFER_HIGH_WATER = 1 << 20;
constexpr int POLL_INTERVAL_MS = 100;
constexpr std::array RETRY_STATUSES = {429, 500, 502, 503, 504};

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Failures after which no answer arrived and a new attempt may succeed.
bool is_transient(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// Host (as written, an IPv6 address in brackets) and port (the scheme's default
// when none is given) of a URL; nullopt when it does not parse.
std::optional<std::pair<std::string, std::string>> host_and_port(const std::string& url) {
    CURLU* parsed = curl_url();
    char* host = nullptr;
    char* port = nullptr;
    std::optional<std::pair<std::string, std::string>> result;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        result.emplace(host, port);
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    return result;
}

std::string header_line(const std::string& name, const std::string& value) {
    // curl drops "Name:" lines; "Name;" sends the header with an empty value.
    return value.empty() ? name + ";" : name + ": " + value;
}

}  // namespace

// One transfer on its own multi handle, driven by the thread that reads it.
struct HttpResponse::Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* request_headers = nullptr;
    curl_slist* resolve_entries = nullptr;
    curl_mime* mime = nullptr;
    std::string body;
    bool body_set = false;  // raw body (not a form): curl would label it a url-encoded form
    std::vector<IpAddress> pinned;
    std::function<bool(const IpAddress&)> may_connect;  // the policy's gate, empty in the program
    std::string unresolved_host;                        // set when the policy's resolver knew no address
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<Clock::time_point> deadline;     // the request's, for the whole exchange
    std::optional<Clock::time_point> attempt_end;  // this attempt's time limit, from its sending
    std::shared_ptr<const std::atomic<bool>> cancelled;
    bool cancelled_here = false;
    bool past_deadline = false;
    std::array<char, CURL_ERROR_SIZE> error_text{};

    std::string url;
    int status = 0;
    std::string reason;
    HttpHeaders headers;
    bool headers_done = false;

    std::string buffer;
    std::size_t consumed = 0;
    bool paused = false;
    bool done = false;
    bool timed_out_here = false;
    CURLcode result = CURLE_OK;
    curl_off_t progress = -1;
    Clock::time_point last_activity = Clock::now();

    Transfer(const HttpRequest& request, const SessionOptions& options);
    ~Transfer();
    // Drops the connection and any unread body; status and headers stay.
    void release();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void set_method_and_body(const HttpRequest& request);
    void set_connection(const HttpRequest& request, const SessionOptions& options, const OutboundPolicy& policy);
    void resolve_through(const OutboundPolicy& policy, const std::string& host, const std::string& port);
    void set_headers(const HttpRequest& request);
    template <typename Ready>
    void run_until(Ready ready);
    std::size_t unread() const { return buffer.size() - consumed; }
    bool request_was_sent() const;
    std::string failure_text() const;

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    static int on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);
    static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
};

HttpResponse::Transfer::Transfer(const HttpRequest& request, const SessionOptions& options)
    : timeout(request.timeout), deadline(request.deadline), cancelled(request.cancelled), url(request.url) {
    if (request.time_limit) attempt_end = Clock::now() + *request.time_limit;
    init_curl_once();
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) {
        release();
        throw std::runtime_error("cannot create an HTTP transfer");
    }
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text.data());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Fotaro");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set_method_and_body(request);
    set_connection(request, options, outbound_policy());
    set_headers(request);
    curl_multi_add_handle(multi, easy);
}

void HttpResponse::Transfer::set_method_and_body(const HttpRequest& request) {
    const std::string& method = request.method;
    if (request.form) {
        mime = curl_mime_init(easy);
        for (const auto& [name, value] : request.form->fields) {
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, name.c_str());
            curl_mime_data(part, value.data(), value.size());
        }
        if (const auto& file = request.form->file) {
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, file->field_name.c_str());
            curl_mime_filename(part, file->filename.c_str());
            curl_mime_type(part, file->content_type.c_str());
            curl_mime_data(part, file->bytes.data(), file->bytes.size());
        }
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
    } else if (request.body || method == "POST") {
        body = request.body.value_or("");
        body_set = true;
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    }
    // curl sends POST when there is a body and GET otherwise; other methods by name.
    const bool has_body = request.form || request.body;
    if ((method == "GET" && has_body) || (method != "GET" && method != "POST" && method != "HEAD")) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

void HttpResponse::Transfer::set_headers(const HttpRequest& request) {
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        request_headers = curl_slist_append(request_headers, header_line(name, value).c_str());
        has_content_type = has_content_type || equals_ignoring_case(name, "Content-Type");
    }
    // No "Expect: 100-continue" round trip before bodies, and no form content type
    // on a raw body that the caller did not label.
    request_headers = curl_slist_append(request_headers, "Expect:");
    if (body_set && !has_content_type) {
        request_headers = curl_slist_append(request_headers, "Content-Type:");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request_headers);
}

void HttpResponse::Transfer::set_connection(const HttpRequest& request, const SessionOptions& options,
                                            const OutboundPolicy& policy) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) {
        // Trust exactly this file, not the default folder besides it.
        curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (const auto connect_timeout = request.connect_timeout ? request.connect_timeout : request.timeout) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout->count()));
    }
    pinned = request.pinned_addresses;
    may_connect = policy.may_connect;
    const auto target = host_and_port(request.url);
    if (pinned.empty() && policy.resolve_every_host && target) {
        resolve_through(policy, target->first, target->second);
    }
    if (!options.use_system_proxy || !pinned.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    }
    if (!pinned.empty() || may_connect) {
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    }
    if (pinned.empty() || !target || target->first[0] == '[') {
        return;
    }
    std::string entry = target->first + ":" + target->second + ":";
    for (std::size_t i = 0; i < pinned.size(); ++i) {
        const std::string text = to_string(pinned[i]);
        entry += (i ? "," : "") + (pinned[i].is_v6 ? "[" + text + "]" : text);
    }
    resolve_entries = curl_slist_append(resolve_entries, entry.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_entries);
}

// Pins the host's addresses from the policy's resolver (an address literal as
// it is). A name without addresses ends the transfer as curl's own failed
// resolution would.
void HttpResponse::Transfer::resolve_through(const OutboundPolicy& policy, const std::string& host,
                                             const std::string& port) {
    const std::string bare = host[0] == '[' ? host.substr(1, host.size() - 2) : host;
    if (const auto literal = parse_ip_address(bare)) {
        pinned = {*literal};
    } else {
        pinned = policy.resolve(bare, std::atoi(port.c_str()));
    }
    if (pinned.empty()) {
        done = true;
        result = CURLE_COULDNT_RESOLVE_HOST;
        unresolved_host = bare;
    }
}

HttpResponse::Transfer::~Transfer() { release(); }

void HttpResponse::Transfer::release() {
    if (multi != nullptr && easy != nullptr) {
        curl_multi_remove_handle(multi, easy);
    }
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_mime_free(mime);
    curl_slist_free_all(request_headers);
    curl_slist_free_all(resolve_entries);
    easy = nullptr;
    multi = nullptr;
    mime = nullptr;
    request_headers = nullptr;
    resolve_entries = nullptr;
    buffer.clear();
    consumed = 0;
    done = true;
    result = CURLE_OK;
}

std::size_t HttpResponse::Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    if (transfer.headers_done) {
        return line.size();  // trailers
    }
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim 1xx answer came before, start again.
        transfer.headers.clear();
        const auto first_space = line.find(' ');
        const auto rest = first_space == std::string_view::npos ? std::string_view{} : line.substr(first_space + 1);
        const auto second_space = rest.find(' ');
        transfer.status = std::atoi(std::string(rest.substr(0, second_space)).c_str());
        transfer.reason =
            second_space == std::string_view::npos ? "" : std::string(trim(rest.substr(second_space + 1)));
    } else if (trim(line).empty()) {
        transfer.headers_done = transfer.status >= 200;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
    }
    return line.size();
}

std::size_t HttpResponse::Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    if (transfer.unread() >= BUFFER_HIGH_WATER) {
        transfer.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (transfer.consumed == transfer.buffer.size()) {
        transfer.buffer.clear();
        transfer.consumed = 0;
    }
    transfer.buffer.append(data, size * count);
    return size * count;
}

int HttpResponse::Transfer::on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& transfer = *static_cast<Transfer*>(self);
    if (down + up != transfer.progress) {
        transfer.progress = down + up;
        transfer.last_activity = Clock::now();
    }
    return 0;
}

curl_socket_t HttpResponse::Transfer::on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    const auto& transfer = *static_cast<Transfer*>(self);
    const auto target = ip_address_of(&address->addr);
    const bool pinned = !transfer.pinned.empty();
    if (pinned &&
        (!target || std::find(transfer.pinned.begin(), transfer.pinned.end(), *target) == transfer.pinned.end())) {
        return CURL_SOCKET_BAD;  // only the addresses that were checked
    }
    if (transfer.may_connect && (!target || !transfer.may_connect(*target))) {
        return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype, address->protocol);
}

// Drives the transfer until ready() holds or it ends. Time without any
// progress beyond the request's time-out ends it as timed out.
template <typename Ready>
void HttpResponse::Transfer::run_until(Ready ready) {
    const auto wait_start = Clock::now();
    while (!done && !ready()) {
        if (paused) {
            paused = false;
            curl_easy_pause(easy, CURLPAUSE_CONT);
            continue;
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                done = true;
                result = message->data.result;
            }
        }
        if (done || ready()) {
            break;
        }
        const Clock::time_point now = Clock::now();
        const bool idle_too_long = timeout && now - std::max(last_activity, wait_start) > *timeout;
        past_deadline = (deadline && now >= *deadline) || (attempt_end && now > *attempt_end);
        if (idle_too_long || past_deadline) {
            done = true;
            timed_out_here = true;
            result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        if (cancelled && cancelled->load()) {
            done = true;
            cancelled_here = true;
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, POLL_INTERVAL_MS, nullptr);
    }
}

bool HttpResponse::Transfer::request_was_sent() const {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    return pretransfer > 0;
}

std::string HttpResponse::Transfer::failure_text() const {
    if (cancelled_here) return "cancelled: " + url;
    if (past_deadline) {
        return "timed out: the deadline passed before the whole answer of " + url + " arrived";
    }
    if (timed_out_here) {
        return "timed out waiting for " + url;
    }
    if (!unresolved_host.empty()) {
        return "Could not resolve host: " + unresolved_host + " (" + url + ")";
    }
    const std::string detail = error_text[0] != '\0' ? error_text.data() : curl_easy_strerror(result);
    return detail + " (" + url + ")";
}

HttpStatusError::HttpStatusError(int status, const std::string& reason, const std::string& url)
    : std::runtime_error(std::to_string(status) + (status < 500 ? " Client Error: " : " Server Error: ") + reason +
                         " for url: " + url),
      status_(status) {}

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return transfer_->status; }
const std::string& HttpResponse::reason() const { return transfer_->reason; }
const std::string& HttpResponse::url() const { return transfer_->url; }
const HttpHeaders& HttpResponse::headers() const { return transfer_->headers; }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : transfer_->headers) {
        if (equals_ignoring_case(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

namespace {

// A body of announced length is read into one allocation: growing step by
// step would hold up to twice a large image while it is copied.
void reserve_announced_length(const HttpResponse& response, std::string& out, std::size_t max_bytes) {
    const std::optional<std::string> length = response.header("Content-Length");
    if (!length || length->empty() || length->size() > 19) return;
    std::size_t announced = 0;
    for (char c : *length) {
        if (c < '0' || c > '9') return;
        announced = announced * 10 + static_cast<std::size_t>(c - '0');
    }
    out.reserve(std::min(announced, max_bytes));
}

}  // namespace

std::string HttpResponse::read(std::size_t max_bytes) {
    std::string out;
    if (!transfer_) {
        return out;
    }
    Transfer& transfer = *transfer_;
    reserve_announced_length(*this, out, max_bytes);
    while (out.size() < max_bytes) {
        if (transfer.unread() > 0) {
            const std::size_t take = std::min(max_bytes - out.size(), transfer.unread());
            out.append(transfer.buffer, transfer.consumed, take);
            transfer.consumed += take;
            continue;
        }
        if (transfer.done) {
            if (transfer.result != CURLE_OK) {
                throw HttpTransportError(transfer.failure_text(), transfer.result == CURLE_OPERATION_TIMEDOUT);
            }
            break;
        }
        transfer.run_until([&] { return transfer.unread() > 0; });
    }
    return out;
}

void HttpResponse::extend_deadline(std::chrono::milliseconds more) {
    if (!transfer_ || !transfer_->attempt_end) return;
    *transfer_->attempt_end += more;
    if (transfer_->deadline) *transfer_->attempt_end = std::min(*transfer_->attempt_end, *transfer_->deadline);
}

void HttpResponse::raise_for_status() const {
    if (status() >= 400) {
        throw HttpStatusError(status(), reason(), url());
    }
}

void HttpResponse::close() {
    if (transfer_) {
        transfer_->release();
    }
}

HttpSession::HttpSession(SessionOptions options) : options_(std::move(options)) {}

void HttpSession::wait_before_retry(int retry) const {
    const auto delay = retry <= 1 ? std::chrono::milliseconds(0) : options_.backoff_factor * (1 << (retry - 1));
    if (options_.sleep) {
        options_.sleep(delay);
    } else {
        std::this_thread::sleep_for(delay);
    }
}

HttpResponse HttpSession::send(const HttpRequest& request) const {
    const bool is_get = request.method == "GET";
    for (int retry = 1;; ++retry) {
        auto transfer = std::make_unique<HttpResponse::Transfer>(request, options_);
        transfer->run_until([&] { return transfer->headers_done; });
        const bool retries_left = retry <= options_.max_retries;
        if (transfer->headers_done) {
            const bool retry_status =
                std::find(RETRY_STATUSES.begin(), RETRY_STATUSES.end(), transfer->status) != RETRY_STATUSES.end();
            if (!(is_get && retry_status && retries_left)) {
                return HttpResponse(std::move(transfer));
            }
        } else {
            const CURLcode failure = transfer->result == CURLE_OK ? CURLE_GOT_NOTHING : transfer->result;
            const bool may_repeat = is_get || !transfer->request_was_sent();
            if (!(is_transient(failure) && may_repeat && retries_left)) {
                throw HttpTransportError(transfer->failure_text(), failure == CURLE_OPERATION_TIMEDOUT);
            }
        }
        transfer.reset();
        wait_before_retry(retry);
    }
}

HttpResponse HttpSession::get(const std::string& url, std::optional<std::chrono::milliseconds> timeout,
                              HttpHeaders headers) const {
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    request.headers = std::move(headers);
    return send(request);
}

HttpSession create_session(bool use_system_proxy) {
    SessionOptions options;
    options.use_system_proxy = use_system_proxy;
    options.ca_file = outbound_policy().ca_file;
    return HttpSession(std::move(options));
}

}  // namespace fotaro
