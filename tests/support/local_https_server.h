#pragma once
// A real HTTPS server on 127.0.0.1 for tests of outbound HTTP: a throw-away CA
// and a server certificate for localhost, 127.0.0.1 and any names a test uses
// (reached through an injected resolver), plus a log of the requests it saw.
#include "core/outbound_policy.h"
#include "support/temp_dir.h"
#include "test_certificates.h"

#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fotaro::testing {

class LocalHttpsServer {
public:
    explicit LocalHttpsServer(const std::vector<std::string>& dns_names = {});
    ~LocalHttpsServer();
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    // Register handlers here; the server already accepts connections.
    httplib::Server& routes() { return *server_; }
    int port() const { return port_; }
    // https://<host>:<port><path>
    std::string url(const std::string& host, const std::string& path) const;
    const std::filesystem::path& ca_file() const { return certificates_.ca_file; }
    // Paths of the requests received so far, in order.
    std::vector<std::string> requested_paths() const;

private:
    TempDir folder_;
    TestCertificates certificates_;
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
};

// The connection gate of test policies: an address on 127.0.0.0/8 passes; any
// other fails the running test and is refused, so a guard that lets a refused
// address through shows without a connection leaving this machine.
bool only_loopback_connections(const IpAddress& address);

// A policy for tests: the given names resolve to the given addresses (others do
// not resolve), also for requests that pin no addresses; loopback is allowed
// besides globally reachable addresses; ca_file is trusted; connections go
// through only_loopback_connections.
OutboundPolicy test_outbound_policy(std::map<std::string, std::vector<IpAddress>> hosts,
                                    const std::filesystem::path& ca_file);

// The override of the policy lives beside the policy; tests also name it from here.
using fotaro::ScopedOutboundPolicy;

// The program's own address rule (globally reachable addresses only, no
// loopback) with names from the table and only_loopback_connections: for tests
// that what the program refuses goes nowhere, even when the refusal regresses.
OutboundPolicy release_rule_test_policy(std::map<std::string, std::vector<IpAddress>> hosts);

// A port on 127.0.0.1 where nothing listens (connections are refused).
int closed_local_port();

}  // namespace fotaro::testing
