#include "update/updater_core/candidates.h"

#include "platform/process.h"
#include "update/updater_core/file_steps.h"
#include "update/updater_core/updater_errors.h"

#include <charconv>
#include <string>
#include <vector>

namespace fotaro::updater {
namespace fs = std::filesystem;
namespace {

std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\f\v";
    std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string diagnostics(const platform::ProgramRun& run) {
    std::string errors = trimmed(run.errors);
    if (!errors.empty()) return errors;
    std::string output = trimmed(run.output);
    return output.empty() ? "no diagnostics" : output;
}

}  // namespace

std::string decimal_seconds(double seconds) {
    char text[64];
    auto [end, error] = std::to_chars(text, text + sizeof text, seconds);
    std::string number(text, error == std::errc() ? end : text);
    if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
    return number;
}

void apply_xdelta(const fs::path& xdelta_exe, const fs::path& installed_exe, const fs::path& patch,
                  const fs::path& candidate, double timeout_seconds) {
    fs::path output = fs::absolute(candidate);
    fs::create_directories(output.parent_path());
    remove_quietly(output);
    platform::ProgramRun run;
    try {
        std::vector<std::string> argv = {
            fs::absolute(xdelta_exe).string(), "-d",           "-s", fs::absolute(installed_exe).string(),
            fs::absolute(patch).string(),      output.string()};
        run = platform::run_program(argv, output.parent_path(), timeout_seconds, MAX_DECODER_OUTPUT_BYTES);
    } catch (const std::exception& error) {
        throw PatchFailed(std::string("xdelta could not start: ") + error.what());
    }
    if (run.timed_out) {
        remove_quietly(output);
        throw PatchFailed("xdelta timed out after " + decimal_seconds(timeout_seconds) + " seconds");
    }
    if (run.exit_code != 0) {
        remove_quietly(output);
        throw PatchFailed("xdelta failed with exit code " + std::to_string(run.exit_code) + ": " + diagnostics(run));
    }
    if (!fs::is_regular_file(output)) throw PatchFailed("xdelta succeeded but candidate output is missing");
}

void prepare_full_candidate(const fs::path& downloaded_exe, const fs::path& candidate) {
    if (!fs::is_regular_file(downloaded_exe))
        throw PatchFailed("downloaded executable is missing: " + downloaded_exe.string());
    fs::path temp = candidate.string() + ".tmp";
    try {
        copy_file_synced(downloaded_exe, temp);
        rename_synced(temp, candidate);
    } catch (const std::exception& error) {
        remove_quietly(temp);
        throw PatchFailed(std::string("could not prepare full candidate: ") + error.what());
    }
    remove_quietly(temp);
}

}  // namespace fotaro::updater
