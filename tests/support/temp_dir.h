#pragma once
// A temporary folder that is removed with everything in it when the test ends.
#include <filesystem>
#include <string>
#include <string_view>

namespace fotaro::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating its folders; throws when it cannot.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or "" when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace fotaro::testing
