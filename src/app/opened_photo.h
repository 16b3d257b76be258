#pragma once
// The photo the program is opened with: the first image file named on the
// command line (a file manager's "open with"), or one that a later launch hands
// to the running instance. One photo waits at a time, the newest wins, and the
// interface takes it once through GET /api/opened-photo, which runs it through
// the same intake as a picked photo.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fotaro {

class HttpFrame;

// A file read for handing over: its name (no folder) and its content.
struct OpenedPhoto {
    std::string name;
    std::string bytes;
};

// Reads path when it is a regular file of at most MAX_UPLOAD_BYTES whose
// content starts like an image; none otherwise, with a log line that says why.
std::optional<OpenedPhoto> read_opened_photo(const std::filesystem::path& path);

// The first argument that is neither an option (starting with '-') nor the
// value of an option that takes one, and that read_opened_photo accepts, made
// absolute; after "--" every argument is a file. None when there is no such
// argument; each file passed over is logged.
std::optional<std::filesystem::path> first_opened_photo_argument(const std::vector<std::string>& args);

// Reads the file (as read_opened_photo) and makes it the waiting photo,
// replacing any earlier one. False when the file was not taken. Any thread.
bool offer_opened_photo(const std::filesystem::path& path);

// GET /api/opened-photo: the waiting photo, handed over once, as the intake
// makes it (the bytes with their image type, X-Source-Format, and the file name
// percent-encoded in X-Photo-Name); 204 when none waits; the intake's 400 when
// it refuses the photo, which is then dropped too.
void register_opened_photo_routes(HttpFrame& frame);

// Drops the waiting photo, for tests.
void clear_opened_photo_for_tests();

}  // namespace fotaro
