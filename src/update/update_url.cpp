#include "update/update_url.h"

#include "core/text.h"
#include "update/update_errors.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>

namespace fotaro::update {
namespace {

[[noreturn]] void refuse(const std::string& message) { throw URLValidationError(message); }

struct UrlParts {
    std::string_view scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::string_view query;
    std::string_view fragment;
};

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Generic split of RFC 3986: scheme ":" ["//" authority] path ["?" query] ["#" fragment].
UrlParts split_url(std::string_view url) {
    UrlParts parts;
    std::size_t colon = url.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z')) &&
        std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
        parts.scheme = url.substr(0, colon);
        url.remove_prefix(colon + 1);
    }
    if (std::size_t hash = url.find('#'); hash != std::string_view::npos) {
        parts.fragment = url.substr(hash + 1);
        url = url.substr(0, hash);
    }
    if (std::size_t question = url.find('?'); question != std::string_view::npos) {
        parts.query = url.substr(question + 1);
        url = url.substr(0, question);
    }
    if (url.substr(0, 2) == "//") {
        url.remove_prefix(2);
        std::size_t slash = url.find('/');
        parts.authority = url.substr(0, slash);
        url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
    }
    parts.path = url;
    return parts;
}

struct Authority {
    bool has_user_info = false;
    std::string_view host;  // without brackets
    std::optional<unsigned> port;
};

bool is_ipv6_address(std::string_view host) {
    std::string address(host.substr(0, host.find('%')));  // a zone index is not part of the address
    unsigned char buffer[16];
    return inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

// Throws std::invalid_argument with the detail of a malformed authority.
Authority parse_authority(std::string_view authority) {
    Authority result;
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        result.has_user_info = true;
        authority.remove_prefix(at + 1);
    }
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) throw std::invalid_argument("Invalid IPv6 URL");
        result.host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') throw std::invalid_argument("Invalid IPv6 URL");
        if (!is_ipv6_address(result.host)) throw std::invalid_argument("Invalid IPv6 URL");
        has_port = !rest.empty();
        if (has_port) port_text = rest.substr(1);
    } else {
        if (authority.find_first_of("[]") != std::string_view::npos) throw std::invalid_argument("Invalid IPv6 URL");
        std::size_t colon = authority.find(':');
        result.host = authority.substr(0, colon);
        has_port = colon != std::string_view::npos;
        if (has_port) port_text = authority.substr(colon + 1);
    }
    if (has_port && !port_text.empty()) {
        if (!std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw std::invalid_argument("Port could not be cast to integer value as '" + std::string(port_text) + "'");
        }
        unsigned long port = 0;
        auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (error != std::errc() || port > 65535) throw std::invalid_argument("Port out of range 0-65535");
        result.port = static_cast<unsigned>(port);
    }
    return result;
}

std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

std::string normalise_host(std::string_view host) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return lower_ascii(host);
}

bool is_approved(const std::string& host, const std::set<std::string>& allowed_hosts) {
    return std::any_of(allowed_hosts.begin(), allowed_hosts.end(), [&](const std::string& entry) {
        return !is_blank(entry) && normalise_host(trim_white_space(entry)) == host;
    });
}

// C0 controls and DEL would end or split the request line (CR, LF) or the
// C string a path is handed on as (NUL).
bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

std::string validate_update_url(std::string_view url, const std::set<std::string>& allowed_hosts) {
    if (url.empty()) refuse("update URL must be a non-empty string");
    UrlParts parts = split_url(url);
    if (has_control_character(parts.path) || has_control_character(parts.query)) {
        refuse("invalid update URL: control characters are not allowed in the path or query");
    }
    Authority authority;
    if (parts.authority) {
        try {
            authority = parse_authority(*parts.authority);
        } catch (const std::invalid_argument& error) {
            refuse(std::string("invalid update URL: ") + error.what());
        }
    }
    if (lower_ascii(parts.scheme) != "https") refuse("update URL must use HTTPS");
    if (authority.has_user_info) refuse("update URL must not contain credentials");
    if (!parts.fragment.empty()) refuse("update URL must not contain a fragment");
    if (authority.host.empty()) refuse("update URL must contain a host");
    std::string host = normalise_host(authority.host);
    if (host.empty() || !is_approved(host, allowed_hosts)) refuse("update URL host is not approved");

    std::string result = "https://";
    result += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (authority.port) result += ":" + std::to_string(*authority.port);
    result += parts.path;
    if (!parts.query.empty()) result += "?" + std::string(parts.query);
    return result;
}

namespace detail {

UrlSummary summarise_url(std::string_view url) {
    const UrlParts parts = split_url(url);
    UrlSummary summary;
    summary.scheme = parts.scheme;
    summary.fragment = parts.fragment;
    if (parts.authority) {
        const Authority authority = parse_authority(*parts.authority);
        summary.has_credentials = authority.has_user_info;
        summary.host = authority.host;
    }
    return summary;
}

}  // namespace detail

}  // namespace fotaro::update
