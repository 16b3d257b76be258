#include "printing/print_color.h"

#include "core/errors.h"
#include "core/image_colour.h"
#include "core/image_resolution.h"
#include "core/logging.h"
#include "core/png_writer.h"
#include "core/text.h"

#include <lcms2.h>
#include <vips/vips8>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>

namespace fotaro::printing {
namespace {

namespace fs = std::filesystem;

// A Little CMS context of its own per call, so that the failure reason is this
// call's and not another thread's.
class LcmsCall {
public:
    LcmsCall() : context_(cmsCreateContext(nullptr, &reason_)) {
        if (context_) cmsSetLogErrorHandlerTHR(context_, record);
    }
    ~LcmsCall() {
        if (context_) cmsDeleteContext(context_);
    }
    LcmsCall(const LcmsCall&) = delete;
    LcmsCall& operator=(const LcmsCall&) = delete;

    cmsContext context() const { return context_; }
    std::string reason(const char* fallback) const { return reason_.empty() ? fallback : reason_; }

private:
    static void record(cmsContext context, cmsUInt32Number, const char* text) {
        auto* reason = static_cast<std::string*>(cmsGetContextUserData(context));
        if (reason && reason->empty() && text) *reason = text;
    }

    std::string reason_;
    cmsContext context_;
};

struct ProfileCloser {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

std::string lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

fs::path home_dir() {
    const char* home = std::getenv("HOME");
    return home ? fs::path(home) : fs::path();
}

void add_with_subfolders(std::vector<fs::path>& dirs, const fs::path& dir) {
    std::error_code error;
    if (dir.empty() || !fs::is_directory(dir, error)) return;
    dirs.push_back(dir);
    std::vector<fs::path> subfolders;
    std::size_t examined = 0;
    for (fs::directory_iterator it(dir, error), end; !error && it != end && examined < MAX_ICC_SCAN_ENTRIES;
         it.increment(error), ++examined)
        if (it->is_directory(error)) subfolders.push_back(it->path());
    std::sort(subfolders.begin(), subfolders.end());
    dirs.insert(dirs.end(), subfolders.begin(), subfolders.end());
}

// The profile file named by the path, trimmed; throws InvalidValue when there is none.
std::string existing_profile_path(const std::string& path_text) {
    const std::string path(trim_white_space(path_text));
    if (path.empty()) throw InvalidValue("未指定 ICC 配置文件");
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        throw InvalidValue("ICC 配置文件不存在: " + fs::path(path).filename().string());
    return path;
}

// Runs the transform made from sRGB and the printer profile over the image's pixels.
template <typename MakeTransform>
void transform_through_profile(RgbImage& image, const std::string& path_text, MakeTransform make) {
    const std::string path = existing_profile_path(path_text);
    LcmsCall call;
    if (!call.context()) throw InvalidValue("ICC 配置转换失败: cannot create a Little CMS context");
    Profile srgb(cmsCreate_sRGBProfileTHR(call.context()));
    Profile printer(cmsOpenProfileFromFileTHR(call.context(), path.c_str(), "r"));
    if (!srgb || !printer) throw InvalidValue("ICC 配置转换失败: " + call.reason("cannot open the profile"));
    cmsHTRANSFORM transform = make(call.context(), srgb.get(), printer.get());
    if (!transform) throw InvalidValue("ICC 配置转换失败: " + call.reason("cannot create the transform"));
    cmsDoTransform(transform, image.pixels.data(), image.pixels.data(),
                   cmsUInt32Number(std::size_t(image.width) * image.height));
    cmsDeleteTransform(transform);
}

}  // namespace

RgbImage decode_rgb(std::string_view bytes) {
    vips::VImage image = decode_viewable(bytes);
    if (image.bands() == 4) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    RgbImage rgb{image.width(), image.height(), {}};
    std::size_t size = 0;
    void* memory = image.write_to_memory(&size);
    const auto* begin = static_cast<const unsigned char*>(memory);
    rgb.pixels.assign(begin, begin + size);
    g_free(memory);
    return rgb;
}

void apply_icc_profile(RgbImage& image, const std::string& path) {
    transform_through_profile(image, path, [](cmsContext context, cmsHPROFILE srgb, cmsHPROFILE printer) {
        return cmsCreateTransformTHR(context, srgb, TYPE_RGB_8, printer, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    });
}

void soft_proof(RgbImage& image, const std::string& path, bool gamut_warning) {
    transform_through_profile(image, path, [gamut_warning](cmsContext context, cmsHPROFILE srgb, cmsHPROFILE printer) {
        cmsUInt16Number alarm[cmsMAXCHANNELS] = {0x8080, 0x8080, 0x8080};  // #808080
        cmsSetAlarmCodesTHR(context, alarm);
        const cmsUInt32Number flags = cmsFLAGS_SOFTPROOFING | (gamut_warning ? cmsFLAGS_GAMUTCHECK : 0);
        return cmsCreateProofingTransformTHR(context, srgb, TYPE_RGB_8, srgb, TYPE_RGB_8, printer, INTENT_PERCEPTUAL,
                                             INTENT_RELATIVE_COLORIMETRIC, flags);
    });
}

std::string proof_sheet(const std::string& png, const std::string& profile_path, bool gamut_warning, int dpi) {
    RgbImage image = decode_rgb(png);
    soft_proof(image, profile_path, gamut_warning);
    return encode_png({image.pixels.data(), image.width, image.height, 3}, Resolution{double(dpi), double(dpi)});
}

std::string icc_profile_problem(const fs::path& path) {
    LcmsCall call;
    if (!call.context()) return "cannot create a Little CMS context";
    Profile profile(cmsOpenProfileFromFileTHR(call.context(), path.c_str(), "r"));
    if (!profile) return call.reason("cannot open the profile");
    // The print pipeline converts sRGB into the profile's RGB, so only a
    // profile that takes colours in and gives RGB out can serve it.
    const cmsColorSpaceSignature space = cmsGetColorSpace(profile.get());
    if (space != cmsSigRgbData) {
        const char* name = space == cmsSigCmykData   ? "CMYK"
                           : space == cmsSigGrayData ? "灰度"
                           : space == cmsSigLabData  ? "Lab"
                                                     : "非 RGB";
        return std::string("这是") + name + "配置文件，打印只能使用 RGB 输出配置文件";
    }
    const cmsProfileClassSignature kind = cmsGetDeviceClass(profile.get());
    if (kind == cmsSigLinkClass || kind == cmsSigAbstractClass || kind == cmsSigNamedColorClass ||
        !cmsIsIntentSupported(profile.get(), INTENT_PERCEPTUAL, LCMS_USED_AS_OUTPUT))
        return "该配置文件不能用作 RGB 输出配置文件";
    return {};
}

void convert_to_grey(RgbImage& image) {
    for (std::size_t i = 0; i + 2 < image.pixels.size(); i += 3) {
        const double luma = 0.299 * image.pixels[i] + 0.587 * image.pixels[i + 1] + 0.114 * image.pixels[i + 2];
        const auto grey = static_cast<unsigned char>(std::clamp(std::nearbyint(luma), 0.0, 255.0));
        image.pixels[i] = image.pixels[i + 1] = image.pixels[i + 2] = grey;
    }
}

std::vector<fs::path> icc_profile_dirs() {
    std::vector<fs::path> dirs;
    const char* data_dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        if (end > start) add_with_subfolders(dirs, fs::path(list.substr(start, end - start)) / "color" / "icc");
        start = end + 1;
    }
    add_with_subfolders(dirs, "/var/lib/colord/icc");
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const fs::path home = home_dir();
    if (data_home && *data_home)
        add_with_subfolders(dirs, fs::path(data_home) / "icc");
    else if (!home.empty())
        add_with_subfolders(dirs, home / ".local" / "share" / "icc");
    if (!home.empty()) add_with_subfolders(dirs, home / ".color" / "icc");
    return dirs;
}

std::vector<IccProfileEntry> scan_icc_profiles() {
    std::vector<IccProfileEntry> entries;
    std::set<std::string> seen;
    std::size_t examined = 0;
    for (const fs::path& dir : icc_profile_dirs()) {
        std::vector<fs::path> icc, icm;
        std::error_code error;
        for (fs::directory_iterator it(dir, error), end; !error && it != end && examined < MAX_ICC_SCAN_ENTRIES;
             it.increment(error), ++examined) {
            const std::string extension = lower(it->path().extension().string());
            std::error_code type_error;
            if ((extension == ".icc" || extension == ".icm") && it->is_regular_file(type_error))
                (extension == ".icc" ? icc : icm).push_back(it->path());
        }
        for (std::vector<fs::path>* files : {&icc, &icm}) {
            std::sort(files->begin(), files->end());
            for (const fs::path& file : *files) {
                std::error_code resolve_error;
                fs::path resolved = fs::canonical(file, resolve_error);
                if (resolve_error) resolved = file;
                if (seen.insert(resolved.string()).second && icc_profile_problem(resolved).empty())
                    entries.push_back({resolved.filename().string(), resolved.string()});
            }
        }
        if (examined >= MAX_ICC_SCAN_ENTRIES) {
            logger().warning("ICC profile scan stopped after " + std::to_string(examined) + " folder entries");
            break;
        }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return lower(a.name) < lower(b.name); });
    return entries;
}

}  // namespace fotaro::printing
