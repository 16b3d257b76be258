/*
 * Reads presets.json once, keeps it as shared read-only JSON, and turns it into the answers the
 * routes send. Both kinds of answer build their categories through category_view, which calls
 * option_views, which asks local_preview_path for a picture on disk before falling back to the
 * remote address. Previews are therefore looked up for each answer, while the catalogue stays as
 * first read. One mutex guards the kept catalogue and the test folder. The views throw on a
 * malformed category, whereas catalogue_preview_urls skips what it cannot use.
 */
#include "generation/presets.h"

#include "core/atomic_file.h"
#include "core/id_photo_vocabulary.h"
#include "core/json_input.h"
#include "core/storage.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace fotaro::generation {
namespace {

namespace fs = std::filesystem;

// The order is the preference: with 007.jpg and 007.png both present, the jpg is taken.
const std::array<const char*, 3> PREVIEW_EXTENSIONS = {"jpg", "png", "webp"};

std::mutex catalogue_mutex;
// Guarded by catalogue_mutex.
std::shared_ptr<const json> catalogue;
std::optional<fs::path> static_dir_for_tests;

json read_catalogue(const fs::path& file) {
    std::error_code error;
    if (!fs::exists(file, error)) return json::object();
    // On failure file_size fills error and returns the largest value, so error is tested after the
    // comparison; such a file goes on to the read instead of being called too large. Exactly
    // 4194304 bytes still pass.
    if (fs::file_size(file, error) > MAX_CATALOGUE_BYTES && !error)
        throw std::runtime_error("presets.json is larger than " + std::to_string(MAX_CATALOGUE_BYTES) + " bytes");
    JsonInput<json> input = read_json_input<json>(read_file_bytes(file));
    if (!input.well_formed()) throw std::runtime_error("presets.json cannot be read: " + input.problem);
    return std::move(input.value);
}

// "7" -> "007", "1234" -> "1234", -7 -> "-07", as printf pads.
std::string padded_index(long long index) {
    char text[32];
    std::snprintf(text, sizeof text, "%03lld", index);
    return text;
}

// A single folder name, so that it cannot lead out of previews/.
bool is_plain_name(const std::string& name) {
    // An empty name or a single dot would mean previews/ itself. A backslash is refused on every
    // platform, and a zero byte because system calls end a path there.
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::optional<std::string> first_existing(const fs::path& folder, const std::string& stem, const std::string& prefix) {
    std::error_code error;
    for (const char* extension : PREVIEW_EXTENSIONS) {
        const std::string name = stem + "." + extension;
        // The overload with error returns false instead of throwing, and a folder named like a
        // picture does not count.
        if (fs::is_regular_file(folder / name, error)) return prefix + name;
    }
    return std::nullopt;
}

// A text member, or "" when absent or of another type.
std::string text_member(const json& object, const char* member) {
    auto found = object.find(member);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// The result refers into category and lasts only as long as it does. A member that is null counts
// as present.
const json& required_member(const json& category, const char* member) {
    auto found = category.find(member);
    if (found == category.end()) throw std::runtime_error(std::string("a preset category has no ") + member);
    return *found;
}

json category_view(const json& category) {
    if (!category.is_object()) throw std::runtime_error("a preset category is not an object");
    const json& id = required_member(category, "id");
    // option_views reads the id as a string, so another type must be stopped here to give the
    // promised std::runtime_error rather than a JSON type error.
    if (!id.is_string()) throw std::runtime_error("a preset category id is not text");
    return {{"id", id}, {"name", required_member(category, "name")}, {"options", option_views(category)}};
}

const json& categories_of(const json& catalogue) {
    // Static because a reference to it is returned.
    static const json none = json::array();
    if (!catalogue.is_object()) return none;
    auto found = catalogue.find("categories");
    return found != catalogue.end() && found->is_array() ? *found : none;
}

}  // namespace

fs::path preset_static_dir() {
    std::lock_guard lock(catalogue_mutex);
    return static_dir_for_tests ? *static_dir_for_tests : storage_paths().static_dir;
}

std::shared_ptr<const json> preset_catalogue() {
    // Asked for before locking: preset_static_dir takes the same mutex, which is not recursive.
    const fs::path file = preset_static_dir() / "presets.json";
    std::lock_guard lock(catalogue_mutex);
    // The lock is held while reading, so simultaneous first callers share one read. If it throws,
    // the pointer stays empty.
    if (!catalogue) catalogue = std::make_shared<const json>(read_catalogue(file));
    return catalogue;
}

std::set<std::string> catalogue_preview_urls(const json& catalogue) {
    std::set<std::string> urls;
    for (const json& category : categories_of(catalogue)) {
        if (!category.is_object() || !category.contains("options") || !category["options"].is_array()) continue;
        for (const json& option : category["options"]) {
            if (!option.is_object()) continue;
            const std::string url = text_member(option, "preview_image_url");
            if (!url.empty()) urls.insert(url);
        }
    }
    return urls;
}

std::optional<std::string> local_preview_path(const std::string& category_id, long long index) {
    if (!is_plain_name(category_id)) return std::nullopt;
    const fs::path previews = preset_static_dir() / "previews";
    const std::string number = padded_index(index);
    std::error_code error;
    // For id a and index 7 this tries previews/a/007.jpg, .png and .webp, then previews/a_007 with
    // the same endings. A folder without that number does not end the search.
    if (fs::is_directory(previews / category_id, error)) {
        auto found = first_existing(previews / category_id, number, "/static/previews/" + category_id + "/");
        if (found) return found;
    }
    return first_existing(previews, category_id + "_" + number, "/static/previews/");
}

json option_views(const json& category) {
    json views = json::array();
    auto options = category.find("options");
    if (options == category.end() || !options->is_array()) return views;
    const std::string category_id = category.at("id");
    for (const json& option : *options) {
        if (!option.is_object()) throw std::runtime_error("a preset option is not an object");
        auto index = option.find("index");
        if (index == option.end() || !index->is_number_integer())
            throw std::runtime_error("a preset option index is not an integer");
        std::optional<std::string> preview = local_preview_path(category_id, index->get<long long>());
        // name and prompt pass through with whatever JSON type they have; only absent ones become
        // empty text.
        views.push_back({{"index", *index},
                         {"name", option.value("name", json(""))},
                         {"prompt", option.value("prompt", json(""))},
                         {"previewUrl", preview ? *preview : text_member(option, "preview_image_url")}});
    }
    return views;
}

json options_answer(const json& catalogue) {
    json categories = json::array();
    for (const json& category : categories_of(catalogue)) {
        // One broken category throws out of the loop, so the whole answer fails.
        json view = category_view(category);
        view["style_type"] = category.value("style_type", json(""));
        categories.push_back(std::move(view));
    }
    json colours = json::object();
    for (const NamedColour& colour : BG_COLORS) colours[colour.name] = colour.colour;
    json sizes = json::object();
    for (const PhotoSize& size : PHOTO_SIZE_PRESETS)
        sizes[size.name] = {{"width_mm", size.width_mm}, {"height_mm", size.height_mm}, {"dpi", size.dpi}};
    return {{"categories", categories}, {"bgColors", colours}, {"photo_sizes", sizes}};
}

json category_answer(const json& catalogue, const std::string& category_id) {
    for (const json& category : categories_of(catalogue)) {
        // A missing id becomes null, which equals no text, so malformed categories are passed over
        // and only the match is checked by category_view.
        if (category.is_object() && category.value("id", json()) == category_id) return category_view(category);
    }
    return json::object();
}

void set_preset_static_dir_for_tests(std::optional<fs::path> dir) {
    std::lock_guard lock(catalogue_mutex);
    static_dir_for_tests = std::move(dir);
    // Callers still holding the old catalogue keep it alive through their own pointer.
    catalogue.reset();
}

}  // namespace fotaro::generation
