#include "core/image_intake.h"

#include "core/image_colour.h"
#include "core/logging.h"

#include <libheif/heif.h>
#include <vips/vips8>

#include <algorithm>
#include <memory>
#include <string_view>

namespace fotaro {
namespace {

[[noreturn]] void refuse(std::string_view message) { throw InvalidImage(std::string(message)); }

[[noreturn]] void refuse_missing_decoder(std::string_view format) {
    refuse("无法读取 " + std::string(format) + " 图片：本机缺少解码组件");
}

bool is_heif_family(std::string_view format) { return format != "TIFF"; }

// The libvips loader for a convertible format.
const char* loader_of(std::string_view format) {
    return is_heif_family(format) ? "heifload_buffer" : "tiffload_buffer";
}

// False when libvips lacks the loader (its module is not installed) or it has
// been blocked.
bool has_loader(const char* nickname) {
    const GType type = vips_type_find("VipsOperation", nickname);
    if (type == 0) return false;
    gpointer operation_class = g_type_class_ref(type);
    const bool blocked = (VIPS_OPERATION_CLASS(operation_class)->flags & VIPS_OPERATION_BLOCKED) != 0;
    g_type_class_unref(operation_class);
    return !blocked;
}

// libheif may lack the codec inside the container: it is built without it or
// its plug-in is not installed. A plain HEIF may hold either codec, or another.
bool has_heif_codec(std::string_view format) {
    // Loads the codec plug-ins of libheif builds that have them; never undone.
    static const heif_error initialised = heif_init(nullptr);
    (void)initialised;
    if (format == "HEIC") return heif_have_decoder_for_format(heif_compression_HEVC) != 0;
    if (format == "AVIF") return heif_have_decoder_for_format(heif_compression_AV1) != 0;
    return true;
}

struct HeifContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HeifHandleRelease {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};

// The size the primary picture of a HEIF declares, rotation included, read
// from the boxes without decoding anything. libheif refuses sizes beyond its own
// security limit while it reads them; those are far beyond ours.
void check_heif_declared_size(const std::string& bytes, int min_side) {
    std::unique_ptr<heif_context, HeifContextFree> context(heif_context_alloc());
    heif_error error = heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr);
    if (error.code == heif_error_Memory_allocation_error && error.subcode == heif_suberror_Security_limit_exceeded)
        refuse(TOO_MANY_PIXELS_MESSAGE);
    if (error.code != heif_error_Ok) refuse(BROKEN_IMAGE_MESSAGE);
    heif_image_handle* primary = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &primary).code != heif_error_Ok)
        refuse(BROKEN_IMAGE_MESSAGE);
    std::unique_ptr<heif_image_handle, HeifHandleRelease> handle(primary);
    const int width = heif_image_handle_get_width(primary);
    const int height = heif_image_handle_get_height(primary);
    check_image_dimensions(std::max(width, 0), std::max(height, 0), min_side);
}

// Opens the image without decoding its pixels: libvips reads the header now and
// the pixels only when something asks for them. The blob is a copy owned by
// libvips, so the image may outlive bytes (its operation cache keeps it).
vips::VImage open_header(const std::string& bytes, std::string_view format) {
    std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> blob(vips_blob_copy(bytes.data(), bytes.size()),
                                                        [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
    auto* options = vips::VImage::option()->set("buffer", blob.get())->set("fail_on", VIPS_FAIL_ON_ERROR);
    vips::VImage image;
    vips::VImage::call(loader_of(format), options->set("out", &image));
    return image;
}

// Pixels as they are meant to be seen. libheif has applied a HEIF's irot and
// imir boxes already; any orientation libvips found must not turn it again.
vips::VImage upright(vips::VImage image, std::string_view format) {
    if (format == "TIFF") return image.autorot();
    image = image.copy();
    image.remove(VIPS_META_ORIENTATION);
    return image;
}

// 8-bit sRGB or grey without alpha, the colours described by the ICC profile it
// carries (a CMYK image is turned into sRGB through its own profile).
vips::VImage jpeg_ready(vips::VImage image) {
    switch (image.interpretation()) {
        case VIPS_INTERPRETATION_sRGB:
        case VIPS_INTERPRETATION_B_W:
            break;
        case VIPS_INTERPRETATION_GREY16:
            image = image.colourspace(VIPS_INTERPRETATION_B_W);
            break;
        case VIPS_INTERPRETATION_CMYK:
            image = viewable_image(image);
            break;
        default:
            image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    if (image.has_alpha()) image = image.flatten(vips::VImage::option()->set("background", 255));
    return image.format() == VIPS_FORMAT_UCHAR ? image : image.cast(VIPS_FORMAT_UCHAR);
}

std::string encode_jpeg(const vips::VImage& image) {
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(".jpg", &buffer, &size, vips::VImage::option()->set("Q", INTAKE_JPEG_QUALITY));
    std::string jpeg(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return jpeg;
}

std::string converted_to_jpeg(const std::string& bytes, std::string_view format, int min_side) {
    if (!has_loader(loader_of(format))) refuse_missing_decoder(format);
    if (is_heif_family(format)) {
        if (!has_heif_codec(format)) refuse_missing_decoder(format);
        check_heif_declared_size(bytes, min_side);
    }
    vips::VImage header;
    try {
        header = open_header(bytes, format);
    } catch (const vips::VError&) {
        vips_error_clear();
        refuse(BROKEN_IMAGE_MESSAGE);
    }
    // Before any decoding: a small file may declare an enormous picture.
    check_image_dimensions(header.width(), header.height(), min_side);
    try {
        return encode_jpeg(jpeg_ready(upright(header, format)));
    } catch (const vips::VError& error) {
        logger().warning("A " + std::string(format) + " photo could not be decoded: " + error.what());
        vips_error_clear();  // libvips keeps collecting its messages until someone clears them
        refuse(BROKEN_IMAGE_MESSAGE);
    }
}

}  // namespace

IntakePhoto take_in_photo(std::string bytes, std::size_t max_bytes, int min_side) {
    const std::string_view format = convertible_format_of(bytes);
    if (format.empty()) {
        ImageInfo info = validate_image_bytes(bytes, max_bytes, min_side);
        std::string source_format = info.format;
        return {std::move(bytes), std::move(info), std::move(source_format)};
    }
    check_image_byte_size(bytes, max_bytes);
    std::string jpeg = converted_to_jpeg(bytes, format, min_side);
    ImageInfo info = validate_image_bytes(jpeg, MAX_RESULT_BYTES, min_side);
    logger().info("Converted a " + std::string(format) + " photo of " + std::to_string(bytes.size()) +
                  " bytes to a JPEG of " + std::to_string(jpeg.size()) + " bytes");
    return {std::move(jpeg), std::move(info), std::string(format)};
}

}  // namespace fotaro
