// The artifact download as a command, for the peer comparison in
// update_download_vs_curl.sh (the file digest alone is sha256_cli).
//   artifact_cli download URL SIZE SHA256 CA_FILE DESTINATION
#include "core/outbound_http.h"
#include "update/artifact_download.h"
#include "update/update_url.h"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using namespace fotaro;
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "download" && argc == 7) {
            SessionOptions options;
            options.use_system_proxy = false;
            options.ca_file = argv[5];
            const update::ArtifactRequest artifact{argv[2], std::stoull(argv[3]), argv[4]};
            const std::string host = update::detail::summarise_url(artifact.url).host;
            const auto result = update::download_artifact(HttpSession(options), artifact, argv[6], {host});
            std::cout << result.sha256 << "\n";
            return 0;
        }
    } catch (const std::exception& error) {
        std::cerr << "artifact_cli: " << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: artifact_cli download URL SIZE SHA256 CA_FILE DESTINATION\n";
    return 2;
}
