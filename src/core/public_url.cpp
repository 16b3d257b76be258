#include "core/public_url.h"

#include "core/outbound_policy.h"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

namespace fotaro {

namespace {

constexpr const char* NOT_PUBLIC_HTTPS = "仅允许公开网络的 HTTPS 图片地址";
constexpr const char* CANNOT_RESOLVE = "图片地址无法解析";
constexpr const char* PRIVATE_ADDRESS = "不允许访问本机或内网地址";
constexpr const char* INVALID_REDIRECT = "图片地址返回了无效重定向";
constexpr const char* TOO_MANY_REDIRECTS = "图片地址重定向次数过多";
constexpr const char* NOT_WEBSOCKET = "实时进度地址必须是 wss:// 或 ws://";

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

enum class UrlPart { PATH, QUERY, FRAGMENT };

// Bytes a browser writes as %XX in each part after the host: controls, the
// blank, DEL, every non-ASCII byte, and the marks of that part's escape set.
bool needs_escape(unsigned char c, UrlPart part) {
    if (c <= 0x20 || c >= 0x7F) {
        return true;
    }
    switch (part) {
        case UrlPart::PATH:
            return std::string_view("\"<>`{}").find(static_cast<char>(c)) != std::string_view::npos;
        case UrlPart::QUERY:
            return std::string_view("\"<>'").find(static_cast<char>(c)) != std::string_view::npos;
        case UrlPart::FRAGMENT:
            return std::string_view("\"<>`").find(static_cast<char>(c)) != std::string_view::npos;
    }
    return false;
}

// Where the path of an absolute URL or a reference starts: after
// "scheme:" and, when "//" follows, after the authority.
std::size_t path_start(std::string_view url) {
    std::size_t start = 0;
    const std::size_t colon = url.find(':');
    if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
        std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
        start = colon + 1;
    }
    if (url.substr(start, 2) != "//") {
        return start;
    }
    const std::size_t end = url.find_first_of("/?#", start + 2);
    return end == std::string_view::npos ? url.size() : end;
}

// The address as a browser takes it from an address bar or a Location header:
// C0 controls and blanks dropped at both ends, tabs and line breaks dropped
// everywhere, and the bytes that may not stand in a URL percent-encoded after
// the host. The host itself is left to browser_host.
std::string browser_form(std::string_view text) {
    const auto is_c0_or_blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_c0_or_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_c0_or_blank(text.back())) {
        text.remove_suffix(1);
    }
    std::string input;
    std::copy_if(text.begin(), text.end(), std::back_inserter(input),
                 [](char c) { return c != '\t' && c != '\n' && c != '\r'; });
    constexpr std::string_view HEX = "0123456789ABCDEF";
    const std::size_t start = path_start(input);
    std::string result = input.substr(0, start);
    UrlPart part = UrlPart::PATH;
    for (const char c : std::string_view(input).substr(start)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '?' && part == UrlPart::PATH) {
            part = UrlPart::QUERY;
        } else if (c == '#' && part != UrlPart::FRAGMENT) {
            part = UrlPart::FRAGMENT;
        } else if (needs_escape(byte, part)) {
            result += '%';
            result += HEX[byte >> 4];
            result += HEX[byte & 0x0F];
            continue;
        }
        result += c;
    }
    return result;
}

constexpr std::uint64_t IPV4_LIMIT = 0x100000000;  // one above the largest 32-bit address

// One part of a numeric IPv4 host as a browser reads it: decimal, octal after
// a leading 0, hexadecimal after 0x. Values past 32 bits stay at IPV4_LIMIT.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : std::isxdigit(static_cast<unsigned char>(c))
                              ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                              : radix;
        if (digit >= radix) {
            return std::nullopt;
        }
        value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit), IPV4_LIMIT);
    }
    return value;
}

std::vector<std::string_view> host_labels(std::string_view host) {
    std::vector<std::string_view> labels;
    for (std::size_t start = 0;;) {
        const std::size_t dot = host.find('.', start);
        labels.push_back(host.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (labels.size() > 1 && labels.back().empty()) {
        labels.pop_back();  // "127.0.0.1." names the same address
    }
    return labels;
}

// A host whose last label is a number is an IPv4 address to a browser, in any
// of the forms 127.1, 2130706433, 0x7f.1 or 0177.0.0.1 (one to four parts).
bool ends_in_number(std::string_view host) {
    const std::string_view last = host_labels(host).back();
    const bool digits =
        std::all_of(last.begin(), last.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    return !last.empty() && (digits || ipv4_number(last));
}

// The dotted form of a numeric IPv4 host, or nullopt when it names no address.
std::optional<std::string> parse_ipv4_host(std::string_view host) {
    const std::vector<std::string_view> labels = host_labels(host);
    if (labels.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (const std::string_view label : labels) {
        const auto number = ipv4_number(label);
        if (!number) {
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    // Every part but the last is one byte; the last fills the remaining bytes.
    const std::size_t leading = numbers.size() - 1;
    if (std::any_of(numbers.begin(), numbers.end() - 1, [](std::uint64_t n) { return n > 255; }) ||
        numbers.back() >= (std::uint64_t{1} << (8 * (4 - leading)))) {
        return std::nullopt;
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i < leading; ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Non-ASCII names, and ASCII names with a punycode label that must decode.
// Other ASCII names skip IDNA: libidn2 also enforces hyphen rules that
// browsers leave out, so it would refuse names such as "-a.example".
bool needs_idna(const std::string& host) {
    const std::string lower = "." + lower_ascii(host);
    return lower.find(".xn--") != std::string::npos ||
           std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The host as a browser sends it: international names in their ASCII form
// (IDNA, UTS #46 nontransitional), lower case, numeric IPv4 forms as the dotted
// address. nullopt when the text names no host.
std::optional<std::string> browser_host(const std::string& host) {
    if (host.starts_with('[')) {
        return lower_ascii(host);
    }
    std::string ascii = host;
    if (needs_idna(host)) {
        char* converted = nullptr;
        if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()), reinterpret_cast<uint8_t**>(&converted),
                           IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK) {
            return std::nullopt;
        }
        ascii = converted;
        idn2_free(converted);
    }
    ascii = lower_ascii(ascii);
    // Mapping may yield "/", ":" and the like (from full-width forms); a name holds none.
    if (ascii.empty() || !std::all_of(ascii.begin(), ascii.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
        })) {
        return std::nullopt;
    }
    return ends_in_number(ascii) ? parse_ipv4_host(ascii) : ascii;
}

// Scheme (one of `schemes`), host and credentials; fills in everything but the
// addresses. The port defaults by scheme: 443 for https and wss, 80 for ws.
PublicHttpsTarget parse_target(const std::string& url, std::initializer_list<std::string_view> schemes,
                               const char* refusal) {
    const std::string address = browser_form(url);
    UrlHandle parsed;
    if (!has_authority(address) || !parsed.set(address)) {
        throw UrlRefused(refusal);
    }
    const auto scheme = parsed.get(CURLUPART_SCHEME);
    if (!scheme || std::find(schemes.begin(), schemes.end(), *scheme) == schemes.end() || parsed.get(CURLUPART_USER) ||
        parsed.get(CURLUPART_PASSWORD)) {
        throw UrlRefused(refusal);
    }
    // Resolve and request the host in the form a browser would.
    const auto raw_host = parsed.get(CURLUPART_HOST);
    const auto host = raw_host ? browser_host(*raw_host) : std::nullopt;
    if (!host || curl_url_set(parsed.handle.get(), CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK) {
        throw UrlRefused(refusal);
    }
    const auto port = parsed.get(CURLUPART_PORT).value_or(*scheme == "ws" ? "80" : "443");
    const auto normalised = parsed.get(CURLUPART_URL);
    if (!normalised) {
        throw UrlRefused(refusal);
    }
    std::string bare_host = *host;
    if (bare_host.front() == '[') {
        bare_host = bare_host.substr(1, bare_host.size() - 2);
    }
    PublicHttpsTarget target{*normalised, bare_host, std::stoi(port), {}};
    target.scheme = *scheme;
    target.path = parsed.get(CURLUPART_PATH).value_or("/");
    if (const auto query = parsed.get(CURLUPART_QUERY)) target.path += "?" + *query;
    return target;
}

// Resolves the target's host with the outbound policy (an address literal is
// taken as it is) and judges every address.
void judge_addresses(PublicHttpsTarget& target) {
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
}

}  // namespace

PublicHttpsTarget check_public_https_url(const std::string& url) {
    PublicHttpsTarget target = parse_target(url, {"https"}, NOT_PUBLIC_HTTPS);
    judge_addresses(target);
    return target;
}

PublicHttpsTarget check_public_websocket_url(const std::string& url) {
    PublicHttpsTarget target = parse_target(url, {"wss", "ws"}, NOT_WEBSOCKET);
    judge_addresses(target);
    return target;
}

void validate_public_https_url(const std::string& url) { check_public_https_url(url); }

std::optional<std::string> resolve_url_reference(const std::string& base, const std::string& reference) {
    UrlHandle parsed;
    // Setting a relative URL on a handle that holds one resolves it against that one.
    if (!parsed.set(browser_form(base)) || !parsed.set(browser_form(reference))) {
        return std::nullopt;
    }
    return parsed.get(CURLUPART_URL);
}

HttpResponse safe_remote_get(const HttpSession& session, const std::string& url, std::chrono::milliseconds timeout,
                             std::optional<std::chrono::milliseconds> time_limit) {
    std::string current = url;
    for (int answer = 0; answer <= MAX_REDIRECTS; ++answer) {
        const PublicHttpsTarget target = check_public_https_url(current);
        HttpRequest request;
        request.url = target.url;
        request.timeout = timeout;
        request.time_limit = time_limit;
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
