#pragma once
// The per-run secret that every caller of the service's /api/ routes must show
// (the health probe excepted): web pages of other sites on this machine cannot
// learn it, so they cannot drive the service. The interface's pages get it
// through a cookie set when the shell opens them at the address that carries
// it; scripts of the same user read it from the server file in the user's
// runtime folder.
#include <filesystem>
#include <string>
#include <string_view>

namespace fotaro {

// The request header that carries the token.
inline constexpr const char* SERVICE_TOKEN_HEADER = "X-Fotaro-Token";

// 64 lower-case hex digits of 32 random bytes, made on the first call and kept
// for the life of the process. Thread-safe.
const std::string& service_token();

// Whether candidate equals token; the time taken does not depend on where they differ.
bool same_token(std::string_view candidate, std::string_view token);

// The cookie that carries the token for the service on port: one name per port,
// since cookies are shared by every port of a host.
std::string token_cookie_name(int port);

// Where scripts of the same user find the running service:
// $XDG_RUNTIME_DIR/fotaro/server.json, or fotaro-<uid>/server.json in the temp
// folder when there is no runtime folder.
std::filesystem::path server_file_path();

// Writes {"pid", "port", "token", "url"} to server_file_path(), the file 0600 in
// a 0700 folder, atomically. Throws std::runtime_error or
// std::filesystem::filesystem_error when it cannot.
void write_server_file(int port, const std::string& token, const std::string& url);

}  // namespace fotaro
