#pragma once
// The policy every update URL passes before anything is fetched from it:
// HTTPS only, no credentials, no fragment, and a host from an approved set.
#include <set>
#include <string>
#include <string_view>

namespace fotaro::update {

// Returns the normalised URL: "https://" + the lower-cased host without trailing
// dots (in brackets when it is an IPv6 address) + ":port" only when the URL named
// one + the path unchanged + "?query" when the query is not empty; the fragment
// is dropped. Blank entries of `allowed_hosts` are ignored; the others are
// compared trimmed, lower-cased and without trailing dots. Control characters
// (C0 and DEL) in the path or query are refused as a malformed URL.
// Throws URLValidationError.
std::string validate_update_url(std::string_view url, const std::set<std::string>& allowed_hosts);

namespace detail {
// The parts other URL checks look at, split by the same rules as above. The
// host is as written (without IPv6 brackets). Throws std::invalid_argument
// when the authority is malformed.
struct UrlSummary {
    std::string scheme;
    bool has_credentials = false;
    std::string host;
    std::string fragment;
};
UrlSummary summarise_url(std::string_view url);
}  // namespace detail

}  // namespace fotaro::update
