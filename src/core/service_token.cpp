#include "core/service_token.h"

#include "core/atomic_file.h"
#include "core/json_answer.h"
#include "core/random.h"
#include "core/storage.h"

#include <unistd.h>

#include <cstdlib>

namespace fotaro {
namespace fs = std::filesystem;

const std::string& service_token() {
    static const std::string token = random::random_hex(32);
    return token;
}

bool same_token(std::string_view candidate, std::string_view token) {
    if (candidate.size() != token.size() || token.empty()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i) difference |= static_cast<unsigned char>(candidate[i] ^ token[i]);
    return difference == 0;
}

std::string token_cookie_name(int port) { return "fotaro_token_" + std::to_string(port); }

fs::path server_file_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && fs::is_directory(runtime)) return fs::path(runtime) / "fotaro" / "server.json";
    return fs::temp_directory_path() / ("fotaro-" + std::to_string(::getuid())) / "server.json";
}

void write_server_file(int port, const std::string& token, const std::string& url) {
    fs::path file = server_file_path();
    create_private_directory(file.parent_path());
    write_file_atomic(file, to_json_text(json{{"pid", ::getpid()}, {"port", port}, {"token", token}, {"url", url}}));
}

}  // namespace fotaro
