#include "update/xdelta_patch.h"

#include "core/text.h"
#include "platform/process.h"

#include <string>

namespace fotaro::update {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t MESSAGE_LIMIT = 500;
constexpr std::size_t OUTPUT_LIMIT = 64 * 1024;  // what is kept of each stream

std::string failure_text(const platform::ProgramRun& run) {
    std::string text(trim_white_space(run.errors));
    if (text.empty()) text = trim_white_space(run.output);
    if (text.empty()) text = "xdelta3 failed";
    return text.substr(0, MESSAGE_LIMIT);
}

}  // namespace

void apply_xdelta_patch(const fs::path& base, const fs::path& patch, const fs::path& output,
                        const std::optional<fs::path>& executable, std::chrono::milliseconds time_limit) {
    const fs::path runner = executable.value_or(DEFAULT_XDELTA3);
    std::error_code error;
    if (!fs::is_regular_file(runner, error)) {
        throw XdeltaApplyError(executable ? "xdelta3 executable is missing: " + runner.string()
                                          : "bundled xdelta3 executable is missing: " + runner.string());
    }
    const fs::path folder = fs::absolute(output).parent_path();
    fs::create_directories(folder);
    platform::ProgramRun run;
    try {
        run = platform::run_program({fs::absolute(runner).string(), "-d", "-f", "-s", fs::absolute(base).string(),
                                     fs::absolute(patch).string(), fs::absolute(output).string()},
                                    folder, std::chrono::duration<double>(time_limit).count(), OUTPUT_LIMIT);
    } catch (const std::runtime_error& failure) {
        throw XdeltaApplyError(std::string("xdelta3 could not run: ") + failure.what());
    }
    if (run.timed_out)
        throw XdeltaApplyError("xdelta3 could not run: timed out after " + std::to_string(time_limit.count() / 1000) +
                               " seconds");
    if (run.exit_code != 0) throw XdeltaApplyError(failure_text(run));
    if (!fs::is_regular_file(output, error)) throw XdeltaApplyError("xdelta3 completed without creating the candidate");
}

}  // namespace fotaro::update
