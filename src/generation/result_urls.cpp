#include "generation/result_urls.h"

#include "core/logging.h"
#include "generation/json_fields.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <unordered_set>

namespace fotaro {
namespace {

bool is_one_of(const std::string& name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_address_name(const std::string& search_name) {
    return is_one_of(search_name, {"url", "fileurl", "outputurl", "resulturl", "downloadurl"});
}

bool is_container_name(const std::string& search_name) {
    return is_one_of(search_name, {"files", "images", "output", "result", "outputs", "results", "outputdata",
                                   "resultdata", "nodeoutputs"});
}

struct FoundUrls {
    std::vector<std::string> urls;
    std::unordered_set<std::string> seen;
};

void collect(const ordered_json& value, FoundUrls& found) {
    if (!value.is_string()) return;
    const std::string& text = value.get_ref<const std::string&>();
    if (!text.starts_with("https://") && !text.starts_with("http://")) return;
    if (found.seen.insert(text).second) found.urls.push_back(text);
}

void collect_results(const ordered_json& answer, FoundUrls& found) {
    // The state of a value is whether it lies inside an output container.
    walk_json(answer, false, [&](const std::string* name, const ordered_json& value, bool in_container) {
        if (name) {
            const std::string search_name = field_search_name(*name);
            if (is_address_name(search_name)) {
                if (!value.is_array()) collect(value, found);
                if (value.is_array()) {
                    for (const ordered_json& element : value) collect(element, found);
                }
            }
            in_container = in_container || is_container_name(search_name);
        }
        if (in_container && value.is_primitive()) collect(value, found);
        return in_container;
    });
}

}  // namespace

std::vector<std::string> get_result_urls(const ordered_json& answer) {
    FoundUrls found;
    try {
        collect_results(answer, found);
    } catch (const std::exception& error) {
        logger().warning(std::string("Failed to parse result URLs: ") + error.what());
    }
    return found.urls;
}

}  // namespace fotaro
