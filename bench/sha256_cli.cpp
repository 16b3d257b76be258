// sha256_file as a command, for the comparison with `openssl dgst -sha256` in
// update_download_vs_curl.sh. It links only the core base (OpenSSL's libcrypto),
// as the updater does, so its start-up is that of a digest program rather than
// of one that also loads libcurl and its TLS, LDAP and Kerberos libraries.
//   sha256_cli FILE
#include "core/digest.h"

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: sha256_cli FILE\n";
        return 2;
    }
    try {
        std::cout << fotaro::sha256_file(argv[1]) << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "sha256_cli: " << error.what() << "\n";
        return 1;
    }
}
