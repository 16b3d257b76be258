#pragma once
// The preset catalogue: static/presets.json of the program's own static folder
// (a static update's folder is never consulted), with the clothing and
// hairstyle styles the interface offers, each style's prompt and preview
// picture. Local previews live under static/previews/, as
// <category id>/<NNN>.<ext> or <category id>_<NNN>.<ext>.
#include "core/json_answer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace fotaro::generation {

// The largest catalogue file read.
inline constexpr std::uintmax_t MAX_CATALOGUE_BYTES = 4194304;

// The catalogue, read at the first call and kept for the life of the process.
// A missing file counts as {}. Throws std::runtime_error for a file that cannot
// be read, is larger than MAX_CATALOGUE_BYTES or is not JSON; nothing is kept
// then, so the next call reads it again. Safe from any thread.
std::shared_ptr<const json> preset_catalogue();

// The non-empty preview_image_url texts the catalogue names.
std::set<std::string> catalogue_preview_urls(const json& catalogue);

// /static/previews/<category id>/NNN.<ext>, else /static/previews/<category
// id>_NNN.<ext>, for the first of jpg, png and webp that exists; NNN is the
// index with at least three digits. None when no file exists or the id is not
// a plain folder name.
std::optional<std::string> local_preview_path(const std::string& category_id, long long index);

// {"index", "name", "prompt", "previewUrl"} for each option of a category.
// Throws std::runtime_error when an option is not an object or its index is not
// an integer.
json option_views(const json& category);

// The /api/options answer: categories with their option views, bgColors and
// photo_sizes. Throws std::runtime_error for a category without text id or
// without name.
json options_answer(const json& catalogue);

// {"id", "name", "options"} of the first category with that id, or {}.
json category_answer(const json& catalogue, const std::string& category_id);

// The folder holding presets.json and previews/: the program's static folder.
std::filesystem::path preset_static_dir();

// Tests only: take the catalogue and previews from another folder (none: the
// program's own) and forget the catalogue read so far.
void set_preset_static_dir_for_tests(std::optional<std::filesystem::path> dir);

}  // namespace fotaro::generation
