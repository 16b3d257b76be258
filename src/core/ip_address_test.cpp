#include "core/ip_address.h"

#include <gtest/gtest.h>

namespace fotaro {
namespace {

struct Case {
    const char* address;
    bool global;
};

class GlobalReachability : public ::testing::TestWithParam<Case> {};

TEST_P(GlobalReachability, FollowsTheSpecialPurposeRegistries) {
    const auto address = parse_ip_address(GetParam().address);
    ASSERT_TRUE(address.has_value()) << GetParam().address;
    EXPECT_EQ(is_globally_reachable(*address), GetParam().global) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    IPv4, GlobalReachability,
    ::testing::Values(Case{"8.8.8.8", true}, Case{"1.1.1.1", true}, Case{"93.184.216.34", true}, Case{"0.0.0.0", false},
                      Case{"0.1.2.3", false}, Case{"10.0.0.1", false}, Case{"10.255.255.255", false},
                      Case{"11.0.0.1", true}, Case{"100.64.0.1", false}, Case{"100.127.255.254", false},
                      Case{"100.63.255.255", true}, Case{"100.128.0.1", true}, Case{"127.0.0.1", false},
                      Case{"127.255.0.9", false}, Case{"169.254.1.1", false}, Case{"172.16.0.1", false},
                      Case{"172.31.255.255", false}, Case{"172.15.255.255", true}, Case{"172.32.0.1", true},
                      Case{"192.0.0.1", false}, Case{"192.0.0.9", true}, Case{"192.0.0.10", true},
                      Case{"192.0.0.170", false}, Case{"192.0.2.1", false}, Case{"198.51.100.7", false},
                      Case{"203.0.113.200", false}, Case{"192.88.99.1", false}, Case{"192.168.1.1", false},
                      Case{"198.18.0.1", false}, Case{"198.19.255.255", false}, Case{"198.20.0.1", true},
                      Case{"224.0.0.1", false}, Case{"239.255.255.250", false}, Case{"240.0.0.1", false},
                      Case{"255.255.255.255", false}));

INSTANTIATE_TEST_SUITE_P(
    IPv6, GlobalReachability,
    ::testing::Values(Case{"2606:4700:4700::1111", true}, Case{"2a00:1450:4001:80b::200e", true}, Case{"::", false},
                      Case{"::1", false}, Case{"::8.8.8.8", false},
                      // IPv4-mapped, NAT64 and 6to4 addresses are judged by the IPv4 address inside.
                      Case{"::ffff:10.0.0.1", false}, Case{"::ffff:127.0.0.1", false}, Case{"::ffff:8.8.8.8", true},
                      Case{"64:ff9b::7f00:1", false}, Case{"64:ff9b::c0a8:101", false}, Case{"64:ff9b::808:808", true},
                      Case{"64:ff9b:1::1", false}, Case{"2002:0a00:0001::", false}, Case{"2002:7f00:1::1", false},
                      Case{"2002:0808:0808::1", true}, Case{"100::1", false}, Case{"100:0:0:1::1", false},
                      Case{"2001::1", false}, Case{"2001:2::1", false}, Case{"2001:10::1", false},
                      Case{"2001:1::1", true}, Case{"2001:1::4", false}, Case{"2001:3::1", true},
                      Case{"2001:4:112::1", true}, Case{"2001:20::1", true}, Case{"2001:30::1", true},
                      Case{"2001:db8::1", false}, Case{"3fff::1", false}, Case{"3fff:1000::1", true},
                      Case{"5f00::1", false}, Case{"fc00::1", false}, Case{"fd12:3456::1", false},
                      Case{"fe80::1", false}, Case{"febf::1", false}, Case{"ff02::1", false}, Case{"ff0e::1", false},
                      // Outside the global unicast space nothing is allocated.
                      Case{"4000::1", false}, Case{"1::1", false}));

TEST(IpAddressParsing, AcceptsNumericFormsOnly) {
    EXPECT_TRUE(parse_ip_address("192.168.0.1"));
    EXPECT_TRUE(parse_ip_address("::ffff:1.2.3.4"));
    for (const char* text : {"", "example.com", "256.0.0.1", "[::1]", "fe80::1%eth0", "1.2.3", " 1.2.3.4"}) {
        EXPECT_FALSE(parse_ip_address(text)) << text;
    }
}

TEST(IpAddressParsing, TextRoundTrips) {
    for (const char* text : {"203.0.113.9", "2001:db8::7", "::1", "::ffff:10.0.0.1"}) {
        EXPECT_EQ(to_string(*parse_ip_address(text)), text);
    }
    EXPECT_NE(*parse_ip_address("10.0.0.1"), *parse_ip_address("::ffff:10.0.0.1"));
}

}  // namespace
}  // namespace fotaro
