#include "support/local_https_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace fotaro::testing {

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("local HTTPS server: ") + what);
    }
}

}  // namespace

LocalHttpsServer::LocalHttpsServer(const std::vector<std::string>& dns_names)
    : certificates_(make_test_certificates(folder_.path(), dns_names)),
      server_(std::make_unique<httplib::SSLServer>(certificates_.cert_file.c_str(), certificates_.key_file.c_str())) {
    require(server_->is_valid(), "server could not load its certificate");
    server_->set_tcp_nodelay(true);  // no 40 ms Nagle pauses between header and body writes
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        const std::lock_guard lock(mutex_);
        paths_.push_back(request.path);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    require(port_ > 0, "no port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a loop that has begun; wait for it so teardown cannot hang.
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

LocalHttpsServer::~LocalHttpsServer() {
    server_->stop();
    thread_.join();
}

std::string LocalHttpsServer::url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
}

std::vector<std::string> LocalHttpsServer::requested_paths() const {
    const std::lock_guard lock(mutex_);
    return paths_;
}

bool only_loopback_connections(const IpAddress& address) {
    if (!address.is_v6 && address.bytes[0] == 127) return true;
    ADD_FAILURE() << "a connection to " << to_string(address) << " was attempted";
    return false;
}

OutboundPolicy test_outbound_policy(std::map<std::string, std::vector<IpAddress>> hosts,
                                    const std::filesystem::path& ca_file) {
    OutboundPolicy policy;
    policy.resolve = [hosts = std::move(hosts)](const std::string& host, int) {
        const auto found = hosts.find(host);
        return found == hosts.end() ? std::vector<IpAddress>{} : found->second;
    };
    policy.is_allowed_address = [](const IpAddress& address) {
        const bool loopback_v4 = !address.is_v6 && address.bytes[0] == 127;
        return loopback_v4 || is_globally_reachable(address);
    };
    policy.ca_file = ca_file.string();
    policy.may_connect = only_loopback_connections;
    policy.resolve_every_host = true;
    return policy;
}

OutboundPolicy release_rule_test_policy(std::map<std::string, std::vector<IpAddress>> hosts) {
    OutboundPolicy policy = test_outbound_policy(std::move(hosts), "");
    policy.is_allowed_address = is_globally_reachable;
    return policy;
}

int closed_local_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    require(fd >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    close(fd);
    require(ok, "bind");
    return ntohs(address.sin_port);
}

}  // namespace fotaro::testing
