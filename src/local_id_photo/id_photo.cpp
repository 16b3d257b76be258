#include "local_id_photo/id_photo.h"

#include "core/errors.h"
#include "core/id_photo_vocabulary.h"
#include "core/image_colour.h"
#include "layout/background.h"
#include "layout/colour_text.h"

namespace fotaro::local_id_photo {
namespace {

constexpr const char* MESSAGE_BAD_COLOUR = "背景颜色无效";
constexpr const char* MESSAGE_BAD_MODE = "背景模式无效";

std::array<std::uint8_t, 3> colour_of(const std::string& text) {
    const auto parsed = layout::parse_colour_text(text);
    if (!parsed || parsed->alpha_written) throw InvalidValue(MESSAGE_BAD_COLOUR);
    return {parsed->red, parsed->green, parsed->blue};
}

}  // namespace

vips::VImage decode_photo(const std::string& bytes) {
    vips::VImage image = decode_viewable(bytes);
    if (image.has_alpha()) image = image.flatten(vips::VImage::option()->set("background", 255));
    return image.extract_band(0, vips::VImage::option()->set("n", 3)).cast(VIPS_FORMAT_UCHAR).copy_memory();
}

BackgroundChoice background_choice(const std::string& mode, const std::string& colour, const std::string& colour2) {
    BackgroundChoice choice{normalize_bg_mode(std::string_view(mode)), colour, colour2, colour_of(colour)};
    if (choice.mode != "solid" && choice.mode != "updown" && choice.mode != "center") {
        throw InvalidValue(MESSAGE_BAD_MODE);
    }
    if (!colour2.empty()) colour_of(colour2);
    return choice;
}

Rgb8 composed(const Rgb8& photo, const Matte& matte, const BackgroundChoice& choice) {
    if (choice.mode == "solid") return compose(photo, matte, choice.rgb);
    const layout::BackgroundRequest request{photo.width, photo.height, choice.mode, choice.colour, choice.colour2};
    const std::string png = layout::gen_bg_image(request);
    const vips::VImage background = vips::VImage::new_from_buffer(png.data(), png.size(), "");
    return compose(photo, matte, rgb8_of(background.extract_band(0, vips::VImage::option()->set("n", 3))));
}

DocumentPhoto make_id_photo(const vips::VImage& rgb, const BackgroundChoice& choice, const DocumentChoice& document,
                            const Services& services, const PersonSegmenter& segmenter) {
    const std::string face = services.face_problem(rgb);
    if (!face.empty()) throw InvalidValue(face);
    const Rgb8 photo = rgb8_of(rgb);
    const Matte matte = refine_matte(photo, segmenter.mask(photo));
    const std::string problem = matte_problem(matte);
    if (!problem.empty()) throw InvalidValue(problem);
    return services.document_crop(image_of(composed(photo, matte, choice)), document);
}

}  // namespace fotaro::local_id_photo
