#include "core/base64_image.h"

#include "core/base64.h"
#include "core/errors.h"
#include "core/image_intake.h"

namespace fotaro {

std::string decode_layout_image(const nlohmann::json& image_b64) {
    constexpr std::size_t max_text = MAX_LAYOUT_INPUT_BYTES * 4 / 3 + 8;
    if (!image_b64.is_string() || image_b64.get_ref<const std::string&>().size() > max_text)
        throw InvalidValue("排版图片过大");
    std::optional<std::string> bytes = base64_decode(image_b64.get_ref<const std::string&>());
    if (!bytes) throw InvalidValue("排版图片编码无效");
    return take_in_photo(std::move(*bytes)).bytes;
}

}  // namespace fotaro
