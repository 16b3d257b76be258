#pragma once
// A folder of files that appears whole or not at all: it is filled as a hidden
// staging folder beside its final place and renamed into place when complete.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace fotaro::output {

class BatchFolder {
public:
    // Creates the staging folder "." + final name + "." + a random part next
    // to final_path. Throws std::filesystem::filesystem_error when it cannot.
    explicit BatchFolder(std::filesystem::path final_path);
    // Removes the staging folder with everything in it unless it was put in place.
    ~BatchFolder();
    BatchFolder(const BatchFolder&) = delete;
    BatchFolder& operator=(const BatchFolder&) = delete;

    // Writes a new file under name, or under the first free stem_2.ext, ...;
    // returns its path in the staging folder. Throws std::runtime_error.
    std::filesystem::path add_file(const std::string& name, std::string_view bytes);

    // Renames the staging folder to the final path, never over anything that
    // appeared there in the meantime (not even an empty folder). Throws
    // std::runtime_error; the staging folder is then still removed.
    void put_in_place();

private:
    std::filesystem::path final_path_;
    std::filesystem::path staging_;
    std::set<std::string> names_;  // the staging folder holds these and nothing else
    bool placed_ = false;
};

}  // namespace fotaro::output
