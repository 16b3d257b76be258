#include "core/outbound_policy.h"

#include "core/mutex.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

namespace fotaro {

namespace {

// Debian's ca-certificates bundle: the root set the major browsers trust.
constexpr const char* SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

Mutex policy_mutex;
std::optional<OutboundPolicy> test_policy GUARDED_BY(policy_mutex);

}  // namespace

std::vector<IpAddress> resolve_with_system(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results) != 0) {
        return {};
    }
    std::vector<IpAddress> addresses;
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
        const auto address = ip_address_of(entry->ai_addr);
        if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
            addresses.push_back(*address);
        }
    }
    freeaddrinfo(results);
    return addresses;
}

std::string system_ca_file() {
    std::error_code error;
    return std::filesystem::is_regular_file(SYSTEM_CA_BUNDLE, error) ? SYSTEM_CA_BUNDLE : "";
}

OutboundPolicy default_outbound_policy() {
    OutboundPolicy policy;
    policy.resolve = resolve_with_system;
    policy.is_allowed_address = is_globally_reachable;
    policy.ca_file = system_ca_file();
    return policy;
}

OutboundPolicy outbound_policy() {
    const MutexLock lock(policy_mutex);
    return test_policy ? *test_policy : default_outbound_policy();
}

ScopedOutboundPolicy::ScopedOutboundPolicy(OutboundPolicy policy) {
    const MutexLock lock(policy_mutex);
    previous_ = std::exchange(test_policy, std::move(policy));
}

ScopedOutboundPolicy::~ScopedOutboundPolicy() {
    const MutexLock lock(policy_mutex);
    test_policy = std::move(previous_);
}

void set_outbound_policy_for_tests(OutboundPolicy policy) {
    const MutexLock lock(policy_mutex);
    test_policy = std::move(policy);
}

}  // namespace fotaro
