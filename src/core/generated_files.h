#pragma once
// Finding the program's own result images: by file name inside results/ or
// cache/, and by the service address the interface holds for one. Nothing
// outside those two folders is ever found.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fotaro {

// The existing regular file `name` (may hold sub-folders) inside results/,
// else inside cache/, as a full path with links and ".." resolved; nothing when
// it is in neither or would lie outside them.
std::optional<std::filesystem::path> resolve_generated_file(const std::string& name);

// The file behind a service address such as "/api/result-image/a.png" (also
// /api/download-image/ and /api/download/). An address with a scheme or host is
// taken only when it is http(s), carries no user name or password, and names
// request_host, the Host of the request being handled (none outside a request).
// Query and fragment are ignored; a path holding an encoded slash or backslash
// (%2f, %5c) finds nothing.
std::optional<std::filesystem::path> resolve_generated_file_from_url(const std::string& address,
                                                                     const std::optional<std::string>& request_host);

// The bytes of the result image behind a service address (as above), refused
// before reading when larger than MAX_RESULT_BYTES and then checked like any
// result image. Throws InvalidValue "找不到该结果图片" when nothing is found,
// MESSAGE_RESULT_TOO_LARGE when too large, or validate_image_bytes's refusal.
std::string read_result_image(const std::string& address, const std::optional<std::string>& request_host);

// Every byte percent-encoded except ASCII letters, digits and "_.-~" (so "/"
// is encoded too).
std::string percent_encode(std::string_view text);
// "/api/result-image/" and "/api/download-image/" with the file name
// percent-encoded.
std::string result_image_address(const std::string& file_name);
std::string download_image_address(const std::string& file_name);

// Deletes the file if it exists; any other failure is logged as a WARNING and
// otherwise ignored.
void remove_file_quietly(const std::filesystem::path& path);

}  // namespace fotaro
