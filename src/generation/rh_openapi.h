#pragma once
// One POST to RunningHub's OpenAPI: the deployment's base address checked as a
// public HTTPS address and the connection pinned to the addresses it resolved
// to, a new direct session (no proxy) per call, the key as a bearer token, the
// answer read as JSON in document order. Shared by the client's operations.
#include "core/json_input.h"
#include "core/outbound_http.h"

#include <chrono>
#include <optional>
#include <string>

namespace fotaro::generation {

inline constexpr std::chrono::seconds RH_UPLOAD_TIMEOUT{60};
inline constexpr std::chrono::seconds RH_CREATE_TIMEOUT{30};
inline constexpr std::chrono::seconds RH_QUERY_TIMEOUT{15};
// Whole-request bounds (see HttpRequest::time_limit); queries use their time-out.
inline constexpr std::chrono::seconds RH_CREATE_DEADLINE{60};
inline constexpr std::chrono::seconds RH_UPLOAD_DEADLINE{60};
// Added to the upload's deadline per byte sent: 1 s per 256 KiB.
inline constexpr std::size_t RH_UPLOAD_BYTES_PER_SECOND = 256 * 1024;
// Answers longer than this are refused rather than read whole.
inline constexpr std::size_t MAX_RH_ANSWER_BYTES = 4 * 1024 * 1024;
// A base address that is not a public HTTPS address.
inline constexpr const char* MESSAGE_RH_ADDRESS_REFUSED = "RunningHub 服务地址不是公开网络的 HTTPS 地址，已拒绝连接";

struct RhPost {
    const char* path;
    // Names the answer in failure texts, such as "RunningHub 账户状态".
    const char* label;
    std::string key;
    // A JSON body (sent with Content-Type application/json), or a file sent as
    // the multipart part "file".
    std::optional<std::string> json_body;
    std::optional<MultipartFile> file;
    // Every wait for data.
    std::chrono::milliseconds timeout;
    // The whole request; none: the time-out bounds the whole request too.
    std::optional<std::chrono::milliseconds> deadline = std::nullopt;
};

// The answer, any JSON value. Throws std::runtime_error (never InvalidValue):
// the refused address, HttpTransportError, HttpStatusError for status 400 and
// above, "{label}返回内容过大" and "{label}返回无法解析: …". The request is sent
// once: the session repeats it only when it cannot have reached the server.
ordered_json post_to_rh(const RhPost& post);

// The time-out the operations use instead of theirs, for tests; none: their own.
std::chrono::milliseconds rh_timeout(std::chrono::seconds normal);
void set_rh_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout);

}  // namespace fotaro::generation
