#pragma once
// Applying an xdelta3 (VCDIFF) patch with Debian's decoder, run as its own
// process with a time limit.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace fotaro::update {

inline constexpr const char* DEFAULT_XDELTA3 = "/usr/bin/xdelta3";
inline constexpr std::chrono::seconds XDELTA_TIME_LIMIT{300};

class XdeltaApplyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes `patch` against `base` into `output` (its folder created first):
// `xdelta3 -d -f -s <base> <patch> <output>` in the output's folder. The
// decoder is `executable`, or /usr/bin/xdelta3 when none is given. Throws
// XdeltaApplyError with the decoder's own message when it fails.
void apply_xdelta_patch(const std::filesystem::path& base, const std::filesystem::path& patch,
                        const std::filesystem::path& output,
                        const std::optional<std::filesystem::path>& executable = std::nullopt,
                        std::chrono::milliseconds time_limit = XDELTA_TIME_LIMIT);

}  // namespace fotaro::update
