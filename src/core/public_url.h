#pragma once
// Remote images are fetched only from public HTTPS addresses: the URL is checked,
// its host resolved and every address judged before anything is sent, and the
// connection is then pinned to exactly those addresses so that a DNS answer that
// changes in between cannot lead inside the local network. Redirects are
// followed by hand (at most three), each target checked again.
#include "core/errors.h"
#include "core/ip_address.h"
#include "core/outbound_http.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fotaro {

// A refused URL; the text is shown to the user as it is.
class UrlRefused : public InvalidValue {
public:
    using InvalidValue::InvalidValue;
};

// A URL that passed the check, with the addresses it may be reached at.
struct PublicHttpsTarget {
    std::string url;  // normalised form, the one to request
    std::string host;
    int port = 443;
    std::vector<IpAddress> addresses;
    std::string scheme = "https";
    std::string path = "/";  // path and query, as sent in the request line
};

// Reads the URL as a browser does (C0 controls and blanks trimmed at both ends,
// tabs and line breaks dropped, blanks and non-ASCII bytes after the host
// percent-encoded, an international host name in its ASCII form, lower case,
// numeric IPv4 forms such as 127.1 or 0x7f.1 as the dotted address), checks
// scheme, host and credentials, resolves a host name with the outbound policy
// (an address literal is judged as it is, never resolved) and judges every
// address. Throws UrlRefused.
PublicHttpsTarget check_public_https_url(const std::string& url);
void validate_public_https_url(const std::string& url);

// The same checks for a WebSocket address: scheme wss or ws (port 443 or 80 by
// default), host resolved with the outbound policy and every address judged.
// Throws UrlRefused.
PublicHttpsTarget check_public_websocket_url(const std::string& url);

// GET with at most three redirects, every hop checked and pinned. Answers with
// status 400 or above throw HttpStatusError; any other answer is returned open
// for the caller to read a bounded number of bytes from. Refusals throw
// UrlRefused, transport failures HttpTransportError. A time limit bounds each hop
// whole (see HttpRequest::time_limit).
HttpResponse safe_remote_get(const HttpSession& session, const std::string& url,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30),
                             std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Resolves an absolute or relative reference against a base URL (RFC 3986),
// both first read as a browser does (see above); nullopt when either cannot be
// parsed.
std::optional<std::string> resolve_url_reference(const std::string& base, const std::string& reference);

}  // namespace fotaro
