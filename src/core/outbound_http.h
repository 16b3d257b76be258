#pragma once
// Outbound HTTP(S) on libcurl: one request at a time per call, never following
// redirects, certificates always verified, bodies read on demand so callers can
// stop after a bounded number of bytes.
//
// Retries, like a urllib3 Retry(total=3, backoff_factor=1):
//  - a transport failure (no answer) is retried when the request cannot have
//    reached the server (resolution, connection or TLS handshake failed), and for
//    GET also when the connection failed later (send/receive error, time-out);
//  - answers 429, 500, 502, 503 and 504 are retried for GET only;
//  - all kinds share one budget of max_retries; before the n-th retry the session
//    waits 0 for n = 1, else backoff_factor * 2^(n-1): 0 s, 2 s, 4 s;
//  - when the budget is spent, the last answer is returned (for a status) or
//    HttpTransportError thrown (for a transport failure).
#include "core/ip_address.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fotaro {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct MultipartFile {
    std::string field_name;
    std::string filename;
    std::string content_type;
    std::string bytes;
};

struct MultipartForm {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<MultipartFile> file;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    // Sent as is; give its Content-Type in headers. Ignored when form is set.
    std::optional<std::string> body;
    std::optional<MultipartForm> form;
    // Bounds the connection set-up and every wait for more data (not the whole
    // transfer). None: wait as long as the peer keeps the connection open.
    std::optional<std::chrono::milliseconds> timeout;
    // Bounds the connection set-up alone, in place of `timeout` there.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Bounds each attempt from its sending: set-up, answer and every read of
    // the body, so that a peer dripping a byte now and then cannot hold it.
    // Each retry of a transport failure gets the limit anew. None: no bound
    // beyond `timeout`.
    std::optional<std::chrono::milliseconds> time_limit;
    // Ends the whole exchange, retries included, at this instant. Past either
    // bound, the request fails as timed out (HttpTransportError::timed_out()).
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // When set, turning it true ends the exchange as a transport failure
    // "cancelled"; it is looked at every few milliseconds while waiting.
    std::shared_ptr<const std::atomic<bool>> cancelled;
    // When not empty, the host name is not resolved again: the connection goes
    // directly (no proxy) to one of these addresses and to nothing else.
    std::vector<IpAddress> pinned_addresses;
};

// No answer was received: resolution, connection, TLS or time-out failure.
class HttpTransportError : public std::runtime_error {
public:
    HttpTransportError(const std::string& message, bool timed_out)
        : std::runtime_error(message), timed_out_(timed_out) {}
    bool timed_out() const { return timed_out_; }

private:
    bool timed_out_;
};

// An answer with status 400 or above where the caller asked for success.
// The text reads like "404 Client Error: Not Found for url: https://…".
class HttpStatusError : public std::runtime_error {
public:
    HttpStatusError(int status, const std::string& reason, const std::string& url);
    int status() const { return status_; }

private:
    int status_;
};

// An answer whose status line and headers have arrived; the body is read on
// demand. Move-only; closing (or destroying) it drops the connection.
class HttpResponse {
public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    int status() const;
    // Reason phrase of the status line (empty for HTTP/2).
    const std::string& reason() const;
    const std::string& url() const;
    const HttpHeaders& headers() const;
    // First header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;

    // Up to max_bytes further body bytes; fewer only at the end of the body.
    // Throws HttpTransportError when the connection fails or times out.
    std::string read(std::size_t max_bytes);
    // Moves the attempt's time limit later, such as by an allowance for the
    // announced length once the headers are in; never past the request's
    // deadline; no effect without a time limit.
    void extend_deadline(std::chrono::milliseconds more);
    // Throws HttpStatusError for status 400 and above.
    void raise_for_status() const;
    void close();

    struct Transfer;
    explicit HttpResponse(std::unique_ptr<Transfer> transfer);

private:
    std::unique_ptr<Transfer> transfer_;
};

struct SessionOptions {
    // False: ignore proxy settings from the environment and connect directly.
    bool use_system_proxy = true;
    // PEM file of trusted roots; empty means the TLS library's default store.
    std::string ca_file;
    int max_retries = 3;
    std::chrono::milliseconds backoff_factor{1000};
    // Waits between retries; empty means really sleeping. Tests record instead.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Holds settings only, no connections: safe to share between threads.
class HttpSession {
public:
    explicit HttpSession(SessionOptions options);

    HttpResponse send(const HttpRequest& request) const;
    HttpResponse get(const std::string& url, std::optional<std::chrono::milliseconds> timeout,
                     HttpHeaders headers = {}) const;

    const SessionOptions& options() const { return options_; }

private:
    void wait_before_retry(int retry) const;

    SessionOptions options_;
};

// A session trusting the roots of the outbound policy in force.
HttpSession create_session(bool use_system_proxy = true);

}  // namespace fotaro
