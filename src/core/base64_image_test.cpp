#include "core/base64_image.h"

#include "core/base64.h"
#include "core/errors.h"
#include "core/image_check.h"
#include "core/png_writer.h"

#include <gtest/gtest.h>

namespace fotaro {
namespace {

std::string refusal_of(const nlohmann::json& value) {
    try {
        decode_layout_image(value);
    } catch (const InvalidValue& error) {
        return error.what();
    }
    return "";
}

TEST(Base64Image, DecodesStrictBase64OfAnAcceptedImage) {
    std::vector<unsigned char> pixels(128 * 128 * 3, 7);
    const std::string png = encode_png({pixels.data(), 128, 128, 3});
    EXPECT_EQ(decode_layout_image(base64_encode(png)), png);
    const std::string too_long(MAX_LAYOUT_INPUT_BYTES * 4 / 3 + 9, 'A');
    struct Case {
        nlohmann::json value;
        std::string message;
    } cases[] = {
        {5, "排版图片过大"},
        {nullptr, "排版图片过大"},
        {too_long, "排版图片过大"},
        {"data:image/png;base64," + base64_encode(png), "排版图片编码无效"},
        {base64_encode(png) + "\n", "排版图片编码无效"},
        {"", "图片内容为空"},
        {base64_encode("GIF89a"), "仅支持 JPG、PNG 和 WEBP 图片"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal_of(c.value), c.message) << c.value.dump().substr(0, 40);
}

}  // namespace
}  // namespace fotaro
