#include "update/post_update.h"

#include "core/atomic_file.h"
#include "core/text.h"
#include "update/updater_core/handover_files.h"

#include <unistd.h>

#include <array>

namespace fotaro::update {
namespace {

// The three numbers of a release version, or nothing.
std::optional<std::array<unsigned long long, 3>> release_numbers(std::string_view text) {
    std::array<unsigned long long, 3> numbers{};
    const std::string trimmed = std::string(trim_white_space(text));
    std::size_t start = 0;
    for (std::size_t index = 0;; ++index) {
        const std::size_t dot = trimmed.find('.', start);
        const std::string part = trimmed.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (index >= 3 || part.empty() || part.size() > 18 ||
            part.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        numbers[index] = std::stoull(part);
        if (dot == std::string::npos) return numbers;
        start = dot + 1;
    }
}

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

InternalUpdateArgs parse_internal_update_args(const std::vector<std::string>& args) {
    InternalUpdateArgs parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (arg == "--post-update" && has_value) {
            parsed.post_update = args[++i];
        } else if (arg == "--expected-version" && has_value) {
            parsed.expected_version = args[++i];
        } else if (arg == "--health-file" && has_value) {
            parsed.health_file = args[++i];
        } else if (arg == "--rollback-notice") {
            parsed.rollback_notice = true;
        }
    }
    return parsed;
}

bool same_release_version(std::string_view a, std::string_view b) {
    const auto left = release_numbers(a);
    const auto right = release_numbers(b);
    return left && right && *left == *right;
}

bool acknowledge_post_update(const InternalUpdateArgs& args, std::string_view current_version) {
    if (!given(args.post_update) || !given(args.expected_version) || !given(args.health_file) ||
        !same_release_version(*args.expected_version, current_version)) {
        return false;
    }
    const updater::HealthAck health{true, ::getpid(), *args.post_update, *args.expected_version};
    const std::filesystem::path path = *args.health_file;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    write_file_atomic(path, updater::handover_file_text(health));
    return true;
}

}  // namespace fotaro::update
