#pragma once
// Producing a candidate executable inside the updater: from a differential
// patch (xdelta3, VCDIFF) against the installed executable, or from a
// downloaded complete executable. Jobs of mode "replace" arrive with a ready
// candidate and need neither.
#include <filesystem>

namespace fotaro::updater {

// A decoder's diagnostics are cut to this many bytes of each stream.
inline constexpr std::size_t MAX_DECODER_OUTPUT_BYTES = 64 * 1024;

// Runs `xdelta_exe -d -s <installed_exe> <patch> <candidate>` (no shell) within
// the time limit. Throws PatchFailed: "xdelta timed out after 120.0 seconds",
// "xdelta could not start: ...", "xdelta failed with exit code N: <diagnostics>",
// "xdelta succeeded but candidate output is missing". A failed run leaves no candidate.
void apply_xdelta(const std::filesystem::path& xdelta_exe, const std::filesystem::path& installed_exe,
                  const std::filesystem::path& patch, const std::filesystem::path& candidate,
                  double timeout_seconds = 120.0);

// Copies the downloaded executable to the candidate path (through "<candidate>.tmp",
// forced to disk, permission bits and timestamps kept). Throws PatchFailed.
void prepare_full_candidate(const std::filesystem::path& downloaded_exe, const std::filesystem::path& candidate);

// A number of seconds as a decimal number that always shows a fraction ("120.0", "0.25").
std::string decimal_seconds(double seconds);

}  // namespace fotaro::updater
