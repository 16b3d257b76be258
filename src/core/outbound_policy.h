#pragma once
// Which addresses outbound downloads may reach, how host names are resolved and
// which root certificates are trusted. The program always runs with the default
// policy; only test code replaces it, to reach servers on 127.0.0.1.
#include "core/ip_address.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fotaro {

struct OutboundPolicy {
    // All addresses of a host for stream sockets; empty when it cannot be resolved.
    std::function<std::vector<IpAddress>(const std::string& host, int port)> resolve;
    std::function<bool(const IpAddress&)> is_allowed_address;
    // PEM file of trusted roots; empty means the TLS library's default store.
    std::string ca_file;
    // Tests only; the program leaves both unset. may_connect is asked with the
    // address of every outbound socket before it is opened (a proxy's too), and
    // false refuses that socket: the connection fails without a packet sent.
    std::function<bool(const IpAddress&)> may_connect;
    // True: requests that pin no addresses resolve their host through `resolve`
    // too and connect directly, so no name reaches the system resolver.
    bool resolve_every_host = false;

    bool allows_connection(const IpAddress& address) const { return !may_connect || may_connect(address); }
};

// The system resolver, globally reachable addresses only, the system root set.
OutboundPolicy default_outbound_policy();

// The policy in force (a copy, so callers need no lock).
OutboundPolicy outbound_policy();

// Tests only: policy is in force while the object lives; its end puts back the
// policy that was in force before. Overrides nest; create and destroy on one
// thread, innermost first.
class ScopedOutboundPolicy {
public:
    explicit ScopedOutboundPolicy(OutboundPolicy policy);
    ~ScopedOutboundPolicy();
    ScopedOutboundPolicy(const ScopedOutboundPolicy&) = delete;
    ScopedOutboundPolicy& operator=(const ScopedOutboundPolicy&) = delete;

private:
    std::optional<OutboundPolicy> previous_;
};

// For a program that reaches local servers for its whole run (the demo, the
// benchmarks, the update test program): this policy from now on. Tests use
// ScopedOutboundPolicy.
void set_outbound_policy_for_tests(OutboundPolicy policy);

// Resolves through getaddrinfo (stream sockets, any family).
std::vector<IpAddress> resolve_with_system(const std::string& host, int port);

// The common public root set when the system has it, else empty (the default store).
std::string system_ca_file();

}  // namespace fotaro
