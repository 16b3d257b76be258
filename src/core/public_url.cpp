#include "core/public_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string_view>

#include "core/outbound_policy.h"

namespace fotaro {

namespace {

constexpr const char* NOT_PUBLIC_HTTPS = "仅允许公开网络的 HTTPS 图片地址";
constexpr const char* CANNOT_RESOLVE = "图片地址无法解析";
constexpr const char* PRIVATE_ADDRESS = "不允许访问本机或内网地址";
constexpr const char* INVALID_REDIRECT = "图片地址返回了无效重定向";
constexpr const char* TOO_MANY_REDIRECTS = "图片地址重定向次数过多";

constexpr int MAX_REDIRECTS = 3;
constexpr std::array REDIRECT_STATUSES = {301, 302, 303, 307, 308};

struct UrlHandle {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle{curl_url(), &curl_url_cleanup};

    bool set(const std::string& url) {
        return curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    }
    // The part, or nullopt when it is absent or cannot be given.
    std::optional<std::string> get(CURLUPart part, unsigned int flags = 0) const {
        char* text = nullptr;
        if (curl_url_get(handle.get(), part, &text, flags) != CURLUE_OK) {
            return std::nullopt;
        }
        std::string value(text);
        curl_free(text);
        return value;
    }
};

bool is_redirect_status(int status) {
    return std::find(REDIRECT_STATUSES.begin(), REDIRECT_STATUSES.end(), status) != REDIRECT_STATUSES.end();
}

// "scheme://" and a non-empty authority. curl also reads "https:/x" and
// "https:///x" as naming host x; such URLs have no host and are refused.
bool has_authority(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return false;
    }
    const std::string_view rest = url.substr(colon + 1);
    return rest.starts_with("//") && rest.size() > 2 && std::string_view("/?#").find(rest[2]) == std::string_view::npos;
}

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Scheme, host and credentials; fills in everything but the addresses.
PublicHttpsTarget parse_https_target(const std::string& url) {
    UrlHandle parsed;
    if (!has_authority(url) || !parsed.set(url) || parsed.get(CURLUPART_SCHEME) != "https" ||
        parsed.get(CURLUPART_USER) || parsed.get(CURLUPART_PASSWORD)) {
        throw UrlRefused(NOT_PUBLIC_HTTPS);
    }
    // Host names compare without case: resolve and request the lower-case form.
    const auto host = parsed.get(CURLUPART_HOST, CURLU_PUNYCODE);
    if (!host || host->empty() ||
        curl_url_set(parsed.handle.get(), CURLUPART_HOST, lower_ascii(*host).c_str(), 0) != CURLUE_OK) {
        throw UrlRefused(NOT_PUBLIC_HTTPS);
    }
    const auto port = parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const auto normalised = parsed.get(CURLUPART_URL);
    if (!port || !normalised) {
        throw UrlRefused(NOT_PUBLIC_HTTPS);
    }
    std::string bare_host = lower_ascii(*host);
    if (bare_host.front() == '[') {
        bare_host = bare_host.substr(1, bare_host.size() - 2);
    }
    return PublicHttpsTarget{*normalised, bare_host, std::stoi(*port), {}};
}

}  // namespace

PublicHttpsTarget check_public_https_url(const std::string& url) {
    PublicHttpsTarget target = parse_https_target(url);
    const OutboundPolicy policy = outbound_policy();
    if (const auto literal = parse_ip_address(target.host)) {
        target.addresses = {*literal};
    } else {
        target.addresses = policy.resolve(target.host, target.port);
    }
    if (target.addresses.empty()) {
        throw UrlRefused(CANNOT_RESOLVE);
    }
    if (!std::all_of(target.addresses.begin(), target.addresses.end(), policy.is_allowed_address)) {
        throw UrlRefused(PRIVATE_ADDRESS);
    }
    return target;
}

void validate_public_https_url(const std::string& url) { check_public_https_url(url); }

std::optional<std::string> resolve_url_reference(const std::string& base, const std::string& reference) {
    UrlHandle parsed;
    // Setting a relative URL on a handle that holds one resolves it against that one.
    if (!parsed.set(base) || !parsed.set(reference)) {
        return std::nullopt;
    }
    return parsed.get(CURLUPART_URL);
}

HttpResponse safe_remote_get(const HttpSession& session, const std::string& url, std::chrono::milliseconds timeout) {
    std::string current = url;
    for (int answer = 0; answer <= MAX_REDIRECTS; ++answer) {
        const PublicHttpsTarget target = check_public_https_url(current);
        HttpRequest request;
        request.url = target.url;
        request.timeout = timeout;
        request.pinned_addresses = target.addresses;
        HttpResponse response = session.send(request);
        const auto location = response.header("Location");
        if (!is_redirect_status(response.status()) || !location) {
            response.raise_for_status();
            return response;
        }
        response.close();
        if (location->empty()) {
            throw UrlRefused(INVALID_REDIRECT);
        }
        const auto next = resolve_url_reference(target.url, *location);
        if (!next) {
            throw UrlRefused(NOT_PUBLIC_HTTPS);
        }
        current = *next;
    }
    throw UrlRefused(TOO_MANY_REDIRECTS);
}

}  // namespace fotaro
