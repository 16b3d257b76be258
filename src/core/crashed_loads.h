#pragma once
// Code loaded into the process (plug-ins, patches) that ends it while being
// opened or initialised would do so at every start. Each load is marked: a
// file in the state folder names it until the load returns. A marker that the
// first look of a process finds is what a load that died left behind: its
// record joins the list of crashed loads, which keeps each record (also for
// later runs) as long as it still names what would be loaded now.
//
// Records are JSON objects chosen by the caller (a folder and its file's size
// and time, a module and its digest). Thread safety: none; callers hold their
// own lock around every call. File errors are logged and never thrown.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fotaro {

class CrashedLoads {
public:
    // The files are <kind>_loading.json and <kind>_disabled.json in folder;
    // an empty folder marks nothing and finds nothing.
    CrashedLoads(std::filesystem::path folder, std::string kind);

    // The records of loads that ended the program and still_current accepts;
    // the files are read on the first call only.
    const std::vector<nlohmann::json>& crashed(const std::function<bool(const nlohmann::json&)>& still_current);

    // The marker naming record, from construction until destruction.
    class Marking {
    public:
        explicit Marking(std::filesystem::path marker) : marker_(std::move(marker)) {}
        Marking(const Marking&) = delete;
        Marking& operator=(const Marking&) = delete;
        ~Marking();

    private:
        std::filesystem::path marker_;  // empty: nothing to remove
    };
    [[nodiscard]] Marking mark(const nlohmann::json& record) const;

private:
    std::filesystem::path marker_file() const;
    std::filesystem::path list_file() const;

    std::filesystem::path folder_;
    std::string kind_;
    bool read_ = false;
    std::vector<nlohmann::json> crashed_;
};

}  // namespace fotaro
