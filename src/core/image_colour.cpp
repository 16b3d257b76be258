#include "core/image_colour.h"

#include <lcms2.h>

#include <memory>
#include <string>
#include <system_error>

namespace fotaro {
namespace {

bool has_profile(const vips::VImage& image) { return image.get_typeof(VIPS_META_ICC_NAME) != 0; }

struct ProfileClose {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};

// True for a profile that describes sRGB itself (its pixels need no change).
// The description is what tells them apart cheaply: sRGB profiles from cameras,
// libvips and the ICC all name it; a profile that cannot be read counts as sRGB,
// as it cannot be applied either.
bool is_srgb_profile(const vips::VImage& image) {
    std::size_t size = 0;
    const void* data = image.get_blob(VIPS_META_ICC_NAME, &size);
    std::unique_ptr<void, ProfileClose> profile(cmsOpenProfileFromMem(data, cmsUInt32Number(size)));
    if (!profile) return true;
    if (cmsGetColorSpace(profile.get()) != cmsSigRgbData) return false;
    char description[256] = {};
    cmsGetProfileInfoASCII(profile.get(), cmsInfoDescription, "en", "US", description, sizeof description);
    return std::string_view(description).find("sRGB") != std::string_view::npos;
}

vips::VImage through_profile(const vips::VImage& image, const std::string& fallback) {
    auto* options = vips::VImage::option()->set("embedded", true)->set("intent", VIPS_INTENT_RELATIVE);
    if (!fallback.empty()) options->set("input_profile", fallback.c_str());
    return image.icc_transform("srgb", options);
}

vips::VImage in_srgb(const vips::VImage& image) {
    switch (image.interpretation()) {
        case VIPS_INTERPRETATION_CMYK:
            return through_profile(image, default_cmyk_profile());
        case VIPS_INTERPRETATION_B_W:
        case VIPS_INTERPRETATION_GREY16:
            return has_profile(image) ? through_profile(image, "") : image.colourspace(VIPS_INTERPRETATION_sRGB);
        case VIPS_INTERPRETATION_sRGB:
        case VIPS_INTERPRETATION_RGB16:
            if (has_profile(image) && !is_srgb_profile(image)) return through_profile(image, "");
            return image.interpretation() == VIPS_INTERPRETATION_sRGB ? image
                                                                      : image.colourspace(VIPS_INTERPRETATION_sRGB);
        default:
            return image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
}

}  // namespace

std::string default_cmyk_profile() {
    std::error_code error;
    return std::filesystem::is_regular_file(DEFAULT_CMYK_PROFILE, error) ? DEFAULT_CMYK_PROFILE : "cmyk";
}

vips::VImage viewable_image(vips::VImage image) {
    image = in_srgb(image.autorot());
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    const int colour_bands = image.has_alpha() ? image.bands() - 1 : image.bands();
    if (colour_bands == 1) image = image.colourspace(VIPS_INTERPRETATION_sRGB);  // one-band RGB mislabelled
    if (image.bands() > 4) image = image.extract_band(0, vips::VImage::option()->set("n", 4));
    return image;
}

vips::VImage decode_viewable(std::string_view bytes) {
    return viewable_image(
        vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "", vips::VImage::option()->set("fail", true)));
}

vips::VImage open_viewable(const std::filesystem::path& file) {
    // Read through a blob of its own rather than by name: libvips caches loads by
    // file name, and would give the old pixels of a file rewritten in place.
    gchar* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(file.c_str(), &contents, &length, &error)) {
        const std::string reason = error->message;
        g_error_free(error);
        throw vips::VError("cannot read " + file.string() + ": " + reason);
    }
    std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> blob(
        vips_blob_new([](void* data, void*) { return g_free(data), 0; }, contents, length),
        [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
    const char* loader = vips_foreign_find_load_buffer(contents, length);
    if (!loader) throw vips::VError(file.filename().string() + " is not an image libvips reads");
    vips::VImage image;
    vips::VImage::call(loader,
                       vips::VImage::option()->set("buffer", blob.get())->set("fail", true)->set("out", &image));
    return viewable_image(image);
}

}  // namespace fotaro
