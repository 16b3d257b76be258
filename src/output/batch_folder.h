#pragma once
// A folder of files that appears whole or not at all: it is filled as a hidden
// staging folder beside its final place and renamed into place when complete.
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fotaro::output {

// A step of a batch folder that failed: what() is a log text naming the paths,
// error() the errno value.
class BatchFolderError : public std::runtime_error {
public:
    BatchFolderError(const std::string& text, int error) : std::runtime_error(text), error_(error) {}
    int error() const { return error_; }

private:
    int error_;
};

class BatchFolder {
public:
    // Creates the staging folder "." + final name + "." + a random part next
    // to final_path. Throws BatchFolderError when it cannot.
    explicit BatchFolder(std::filesystem::path final_path);
    // Removes the staging folder with everything in it unless it was put in place.
    ~BatchFolder();
    BatchFolder(const BatchFolder&) = delete;
    BatchFolder& operator=(const BatchFolder&) = delete;

    // Writes a new file under name, or under the first free stem_2.ext, ...;
    // returns its path in the staging folder. Throws BatchFolderError (the
    // name is then not taken).
    std::filesystem::path add_file(const std::string& name, std::string_view bytes);

    // Renames the staging folder to the final path, never over anything that
    // appeared there in the meantime (not even an empty folder). Where the file
    // system cannot rename without replacing (renameat2 with RENAME_NOREPLACE
    // fails with EINVAL on ntfs-3g, exFAT and other FUSE file systems), the
    // final name is first claimed with mkdir, which fails when anything has it,
    // and that empty folder of our own is then replaced. Throws
    // BatchFolderError; the staging folder is then still removed.
    void put_in_place();

private:
    void move_into_place();

    std::filesystem::path final_path_;
    std::filesystem::path staging_;
    std::set<std::string> names_;  // the staging folder holds these and nothing else
    bool placed_ = false;
};

namespace detail {

// Tests only: the renameat2(RENAME_NOREPLACE) of put_in_place (it returns -1 and
// sets errno on failure); nullptr brings back the system's.
using RenameNoReplace = int (*)(const char* from, const char* to);
void set_rename_noreplace_for_tests(RenameNoReplace rename);

}  // namespace detail
}  // namespace fotaro::output
