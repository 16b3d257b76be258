#pragma once
// Throw-away certificates for servers on 127.0.0.1: a CA made on the spot and a
// server certificate it issued. Used by the test servers and the simulators,
// which clients trust through the CA file alone.
#include <filesystem>
#include <string>
#include <vector>

namespace fotaro::testing {

// A CA certificate and a server key and certificate it issued, as PEM files.
struct TestCertificates {
    std::filesystem::path ca_file;
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
};

// Writes new certificates into folder; the server certificate names localhost,
// 127.0.0.1 and dns_names. Throws std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates(const std::filesystem::path& folder, const std::vector<std::string>& dns_names);

}  // namespace fotaro::testing
