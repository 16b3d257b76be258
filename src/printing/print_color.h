#pragma once
// Colour for printing: ICC conversion from sRGB to a printer profile (Little
// CMS), greyscale by luma, and the ICC profiles installed on the system.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fotaro::printing {

// 8-bit RGB pixels, row after row without padding.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;
};

struct IccProfileEntry {
    std::string name;  // the file name
    std::string path;  // the full path
};

// Converts the image from sRGB to the profile at path (8-bit RGB, perceptual,
// no further flags). Throws InvalidValue: "未指定 ICC 配置文件" for a blank
// path, "ICC 配置文件不存在: <name>", "ICC 配置转换失败: <reason>".
void apply_icc_profile(RgbImage& image, const std::string& path);

// The encoded image (any format libvips reads) as 8-bit sRGB without alpha.
RgbImage decode_rgb(std::string_view bytes);

// What paper printed through the profile at path would show, back in sRGB: a
// proofing transform sRGB → profile → sRGB (perceptual, the proof relative
// colorimetric). With gamut_warning, colours the profile cannot reproduce turn
// grey (#808080). Throws InvalidValue with the messages of apply_icc_profile.
void soft_proof(RgbImage& image, const std::string& path, bool gamut_warning = false);

// soft_proof on an encoded sheet, given back as PNG at dpi: what the layout
// preview shows for proof_icc (layout::SheetProof).
std::string proof_sheet(const std::string& png, const std::string& profile_path, bool gamut_warning, int dpi);

// Empty when the file opens as an ICC profile the print pipeline can convert
// into (RGB data, usable as output), else why not (Chinese when it opens).
std::string icc_profile_problem(const std::filesystem::path& path);

// Each pixel replaced by its BT.601 luma (0.299 R + 0.587 G + 0.114 B) on all
// three channels.
void convert_to_grey(RgbImage& image);

// Most folder entries the ICC scan looks at, in all folders together (and in
// one folder when looking for its subfolders); a scan that reaches it lists
// what it found so far.
inline constexpr std::size_t MAX_ICC_SCAN_ENTRIES = 5000;

// The ICC folders that exist: each $XDG_DATA_DIRS entry's color/icc,
// /var/lib/colord/icc, $XDG_DATA_HOME/icc, ~/.color/icc; each followed by its
// direct subfolders (packages install into color/icc/<package>/).
std::vector<std::filesystem::path> icc_profile_dirs();

// The *.icc then *.icm files of those folders (names in any case) that
// icc_profile_problem accepts, each file once by its resolved path, sorted by
// the lower-cased name.
std::vector<IccProfileEntry> scan_icc_profiles();

}  // namespace fotaro::printing
