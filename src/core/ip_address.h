#pragma once
// IP addresses and whether they are globally reachable on the public internet
// (the IANA special-purpose address registries for IPv4 and IPv6).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace fotaro {

struct IpAddress {
    bool is_v6 = false;
    // IPv4 uses the first four bytes; the rest stay zero.
    std::array<std::uint8_t, 16> bytes{};

    bool operator==(const IpAddress&) const = default;
};

// Parses a numeric IPv4 or IPv6 address (no brackets, no zone); nullopt otherwise.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// The address of an AF_INET or AF_INET6 socket address; nullopt for other families.
std::optional<IpAddress> ip_address_of(const sockaddr* socket_address);

// The usual text form ("10.0.0.1", "2001:db8::1").
std::string to_string(const IpAddress& address);

// False for loopback, private, shared, link-local, documentation, benchmarking,
// reserved, multicast and unspecified addresses. IPv6 forms that carry an IPv4
// address (IPv4-mapped, NAT64 64:ff9b::/96, 6to4) are judged by that address.
bool is_globally_reachable(const IpAddress& address);

}  // namespace fotaro
