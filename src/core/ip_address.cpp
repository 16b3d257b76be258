#include "core/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace fotaro {

namespace {

enum class Reach { NOT_GLOBAL, GLOBAL, EMBEDDED_V4 };

struct Block {
    const char* prefix;
    int length;
    Reach reach;
    int v4_offset = 0;  // where the embedded IPv4 address starts, for EMBEDDED_V4
};

// First match wins, so the globally reachable exceptions precede their blocks.
constexpr Block V4_BLOCKS[] = {
    {"192.0.0.9", 32, Reach::GLOBAL},         // PCP anycast
    {"192.0.0.10", 32, Reach::GLOBAL},        // TURN anycast
    {"0.0.0.0", 8, Reach::NOT_GLOBAL},        // "this network"
    {"10.0.0.0", 8, Reach::NOT_GLOBAL},       // private
    {"100.64.0.0", 10, Reach::NOT_GLOBAL},    // shared address space (carrier NAT)
    {"127.0.0.0", 8, Reach::NOT_GLOBAL},      // loopback
    {"169.254.0.0", 16, Reach::NOT_GLOBAL},   // link-local
    {"172.16.0.0", 12, Reach::NOT_GLOBAL},    // private
    {"192.0.0.0", 24, Reach::NOT_GLOBAL},     // IETF protocol assignments
    {"192.0.2.0", 24, Reach::NOT_GLOBAL},     // documentation TEST-NET-1
    {"192.88.99.0", 24, Reach::NOT_GLOBAL},   // deprecated 6to4 relay anycast
    {"192.168.0.0", 16, Reach::NOT_GLOBAL},   // private
    {"198.18.0.0", 15, Reach::NOT_GLOBAL},    // benchmarking
    {"198.51.100.0", 24, Reach::NOT_GLOBAL},  // documentation TEST-NET-2
    {"203.0.113.0", 24, Reach::NOT_GLOBAL},   // documentation TEST-NET-3
    {"224.0.0.0", 4, Reach::NOT_GLOBAL},      // multicast
    {"240.0.0.0", 4, Reach::NOT_GLOBAL},      // reserved, includes limited broadcast
};

constexpr Block V6_BLOCKS[] = {
    {"::ffff:0:0", 96, Reach::EMBEDDED_V4, 12},  // IPv4-mapped
    {"::", 96, Reach::NOT_GLOBAL},               // unspecified, loopback, IPv4-compatible
    {"64:ff9b::", 96, Reach::EMBEDDED_V4, 12},   // NAT64 well-known prefix
    {"64:ff9b:1::", 48, Reach::NOT_GLOBAL},      // local-use IPv4/IPv6 translation
    {"100::", 64, Reach::NOT_GLOBAL},            // discard-only
    {"100:0:0:1::", 64, Reach::NOT_GLOBAL},      // dummy prefix
    {"2001:1::1", 128, Reach::GLOBAL},           // PCP anycast
    {"2001:1::2", 128, Reach::GLOBAL},           // TURN anycast
    {"2001:1::3", 128, Reach::GLOBAL},           // DNS-SD service registration anycast
    {"2001:3::", 32, Reach::GLOBAL},             // AMT
    {"2001:4:112::", 48, Reach::GLOBAL},         // AS112-v6
    {"2001:20::", 28, Reach::GLOBAL},            // ORCHIDv2
    {"2001:30::", 28, Reach::GLOBAL},            // drone remote ID
    {"2001::", 23, Reach::NOT_GLOBAL},           // IETF protocol assignments, Teredo
    {"2001:db8::", 32, Reach::NOT_GLOBAL},       // documentation
    {"2002::", 16, Reach::EMBEDDED_V4, 2},       // 6to4
    {"3fff::", 20, Reach::NOT_GLOBAL},           // documentation
    {"5f00::", 16, Reach::NOT_GLOBAL},           // segment routing SIDs
    {"fc00::", 7, Reach::NOT_GLOBAL},            // unique local
    {"fe80::", 10, Reach::NOT_GLOBAL},           // link-local
    {"ff00::", 8, Reach::NOT_GLOBAL},            // multicast
    {"2000::", 3, Reach::GLOBAL},                // global unicast
    // Everything else is unallocated IETF-reserved space: not reachable.
    {"::", 0, Reach::NOT_GLOBAL},
};

struct ParsedBlock {
    IpAddress prefix;
    int length;
    Reach reach;
    int v4_offset;
};

std::vector<ParsedBlock> parse_blocks(const Block* begin, const Block* end) {
    std::vector<ParsedBlock> blocks;
    for (const Block* block = begin; block != end; ++block) {
        blocks.push_back({*parse_ip_address(block->prefix), block->length, block->reach, block->v4_offset});
    }
    return blocks;
}

const std::vector<ParsedBlock>& v4_blocks() {
    static const std::vector<ParsedBlock> blocks = parse_blocks(std::begin(V4_BLOCKS), std::end(V4_BLOCKS));
    return blocks;
}

const std::vector<ParsedBlock>& v6_blocks() {
    static const std::vector<ParsedBlock> blocks = parse_blocks(std::begin(V6_BLOCKS), std::end(V6_BLOCKS));
    return blocks;
}

bool has_prefix(const IpAddress& address, const IpAddress& prefix, int length) {
    for (int bit = 0; bit < length; ++bit) {
        const int mask = 0x80 >> (bit % 8);
        if ((address.bytes[bit / 8] & mask) != (prefix.bytes[bit / 8] & mask)) {
            return false;
        }
    }
    return true;
}

IpAddress embedded_v4(const IpAddress& address, int offset) {
    IpAddress v4;
    for (int i = 0; i < 4; ++i) {
        v4.bytes[i] = address.bytes[offset + i];
    }
    return v4;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    const std::string copy(text);
    IpAddress address;
    if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
        return address;
    }
    address.is_v6 = true;
    if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
        return address;
    }
    return std::nullopt;
}

std::optional<IpAddress> ip_address_of(const sockaddr* socket_address) {
    IpAddress address;
    if (socket_address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(socket_address);
        std::copy_n(reinterpret_cast<const std::uint8_t*>(&v4->sin_addr), 4, address.bytes.begin());
        return address;
    }
    if (socket_address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(socket_address);
        std::copy_n(reinterpret_cast<const std::uint8_t*>(&v6->sin6_addr), 16, address.bytes.begin());
        address.is_v6 = true;
        return address;
    }
    return std::nullopt;
}

std::string to_string(const IpAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(address.is_v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
    return text;
}

bool is_globally_reachable(const IpAddress& address) {
    const auto& blocks = address.is_v6 ? v6_blocks() : v4_blocks();
    for (const ParsedBlock& block : blocks) {
        if (!has_prefix(address, block.prefix, block.length)) {
            continue;
        }
        switch (block.reach) {
            case Reach::GLOBAL:
                return true;
            case Reach::NOT_GLOBAL:
                return false;
            case Reach::EMBEDDED_V4:
                return is_globally_reachable(embedded_v4(address, block.v4_offset));
        }
    }
    return true;  // IPv4 outside every special-purpose block
}

}  // namespace fotaro
