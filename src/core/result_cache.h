#pragma once
// Result images of finished tasks, kept in cache/ under the MD5 digest of their
// address, so that an address is downloaded once however often it is asked for.
#include <chrono>
#include <optional>
#include <string>

namespace fotaro {

inline constexpr const char* MESSAGE_RESULT_TOO_LARGE = "结果图片超过 64 MB";
// Cached results older than this are deleted by the clean-up.
inline constexpr double CACHE_KEEP_SECONDS = 604800;

// cache/<md5 of the address>.png
std::string cached_result_path(const std::string& url);

// The local path of the cached image: the existing file, else the image
// fetched from a public HTTPS address (at most 64 MiB, an acceptable image) and
// written atomically. Empty text on any failure, logged as a WARNING.
std::string download_and_cache_image(const std::string& url);

// Tests only: the download time-out (nullopt: the usual 60 seconds).
void set_result_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout);

// Clean-up pass: deletes files directly in cache/ older than seven days. Gives
// how many went.
int clean_up_cached_results();

}  // namespace fotaro
