#pragma once
// The image the editor opens: a result file of the program, a public HTTPS
// image cached in cache/, or a crop the interface uploads into cache/.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace fotaro::external_editor {

// Longest Base64 text of an upload, in characters.
inline constexpr std::size_t MAX_UPLOAD_TEXT_CHARACTERS = 16777224;
inline constexpr const char* DEFAULT_UPLOAD_NAME = "cropped_photo.png";

struct ImageSource {
    std::optional<std::filesystem::path> file;
    std::optional<std::string> source_url;  // the new service address, when the file is new to the interface
};

// The file behind an address: a result file (by name or service address, see
// core/generated_files.h), else a public https address without user name or
// password, downloaded into cache/, with "/api/result-image/<name>" as its new
// address. Nothing when neither works (failures logged as warnings).
ImageSource resolve_photoshop_image_source(const std::string& address, const std::optional<std::string>& request_host);

// The image bytes of an uploaded crop. Throws InvalidValue "上传图片过大" (not
// text or too long), "上传图片编码无效" (not strict Base64), or InvalidImage
// with the acceptance message of the bytes (any size from 1 pixel).
std::string decode_photoshop_upload_image(const nlohmann::json& image_b64);

// A safe file name for an upload: the last component of the requested name
// when it is .png, .jpg or .jpeg (any case), made safe; else DEFAULT_UPLOAD_NAME.
std::string photoshop_upload_filename(const nlohmann::json& requested);

// The image file as the editor gets it: its full path, links resolved (never
// read as an option: it starts with "/"). The file must lie in results/ or
// cache/ and hold a PNG, JPEG or WEBP image by its content (any size from 1
// pixel, at most MAX_RESULT_BYTES). Throws InvalidValue "只能用外部编辑器打开
// Fotaro 的结果图片" when it lies elsewhere, is missing or unreadable or too
// large, else InvalidImage with the acceptance message of its bytes.
std::filesystem::path editor_image_argument(const std::filesystem::path& image);

// Writes the upload to a new file of that name in cache/ (name_2, name_3, ...
// when taken, also when another file appears meanwhile). Throws InvalidValue
// "图片文件名无效" when the name leads outside cache/, std::runtime_error when
// the file cannot be written. Gives the new file.
std::filesystem::path store_photoshop_upload(const std::string& name, const std::string& bytes);

}  // namespace fotaro::external_editor
