#include "core/result_cache.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/digest.h"
#include "core/generated_files.h"
#include "core/image_check.h"
#include "core/logging.h"
#include "core/outbound_http.h"
#include "core/public_url.h"
#include "core/storage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fotaro {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds RESULT_DOWNLOAD_TIMEOUT{60};
// On top of the whole-download deadline, per announced byte: 1 s per 256 KiB
// (a line of 2 Mbit/s), so a large image on a slow line still arrives.
constexpr std::size_t ALLOWANCE_BYTES_PER_SECOND = 256 * 1024;

std::atomic<std::chrono::milliseconds> download_timeout{RESULT_DOWNLOAD_TIMEOUT};

// The image bytes of a public HTTPS address, read no further than one byte past the limit.
std::string fetch_result(const std::string& url) {
    const std::chrono::milliseconds timeout = download_timeout.load();
    HttpResponse response = safe_remote_get(create_session(false), url, timeout, timeout);
    if (const auto length = response.header("Content-Length")) {
        const std::size_t announced =
            std::min<std::size_t>(std::strtoull(length->c_str(), nullptr, 10), MAX_RESULT_BYTES);
        response.extend_deadline(std::chrono::seconds(announced / ALLOWANCE_BYTES_PER_SECOND));
    }
    std::string bytes = response.read(MAX_RESULT_BYTES + 1);
    response.close();
    if (bytes.size() > MAX_RESULT_BYTES) throw std::runtime_error(MESSAGE_RESULT_TOO_LARGE);
    validate_image_bytes(bytes, MAX_RESULT_BYTES);
    return bytes;
}

}  // namespace

std::string cached_result_path(const std::string& url) {
    return (storage_paths().cache_dir / (md5_hex(url) + ".png")).string();
}

std::string download_and_cache_image(const std::string& url) {
    try {
        const std::string path = cached_result_path(url);
        if (fs::exists(path)) return path;
        write_file_atomic(path, fetch_result(url));
        return path;
    } catch (const std::exception& error) {
        logger().warning("Failed to download result image " + url + ": " + error.what());
        return "";
    }
}

void set_result_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout) {
    download_timeout = timeout.value_or(RESULT_DOWNLOAD_TIMEOUT);
}

int clean_up_cached_results() {
    const double now = clock::now_seconds();
    int removed = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(storage_paths().cache_dir, error)) {
        std::error_code entry_error;
        if (!entry.is_regular_file(entry_error)) continue;
        auto written = fs::last_write_time(entry.path(), entry_error);
        if (entry_error) continue;
        auto modified = std::chrono::file_clock::to_sys(written);
        if (now - std::chrono::duration<double>(modified.time_since_epoch()).count() <= CACHE_KEEP_SECONDS) continue;
        if (fs::remove(entry.path(), entry_error)) ++removed;
    }
    return removed;
}

}  // namespace fotaro
