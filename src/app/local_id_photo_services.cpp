#include "app/local_id_photo_services.h"

#include "compliance/compliance.h"
#include "compliance/document_rules.h"
#include "core/errors.h"
#include "generation/history.h"

namespace fotaro {

namespace {

constexpr const char* MESSAGE_BAD_DOCUMENT = "证件类型无效";

// A photo given by its size only: the table's rules for sizes without rules
// of their own (head position and size by the usual proportions).
compliance::DocumentRules sized_document(const local_id_photo::DocumentChoice& choice) {
    compliance::DocumentRules rules;
    rules.id = "custom";
    rules.name = "自定义尺寸";
    rules.width_mm = choice.width_mm;
    rules.height_mm = choice.height_mm;
    rules.gradient_allowed = true;
    return rules;
}

// The report's crop resampled (Lanczos 3) to the document's size at dpi.
vips::VImage crop_at(const vips::VImage& rgb, const compliance::ComplianceReport& report, double dpi) {
    if (dpi == compliance::DEFAULT_COMPLIANCE_DPI) return compliance::crop_to_document(rgb, report);
    const compliance::CropRect& crop = *report.crop;
    const auto size = compliance::document_pixel_size(*report.document, dpi);
    return rgb.extract_area(crop.x, crop.y, crop.width, crop.height)
        .resize(
            double(size[0]) / crop.width,
            vips::VImage::option()->set("vscale", double(size[1]) / crop.height)->set("kernel", VIPS_KERNEL_LANCZOS3))
        .embed(0, 0, size[0], size[1], vips::VImage::option()->set("extend", VIPS_EXTEND_COPY))
        .cast(VIPS_FORMAT_UCHAR);
}

}  // namespace

local_id_photo::Services local_id_photo_services(compliance::FaceLandmarkFinder finder,
                                                 const std::filesystem::path& model_dir) {
    local_id_photo::Services services;
    services.face_problem = [finder](const vips::VImage& rgb) { return finder(rgb).problem; };
    // The crop is measured on the composed photo: its crown and background
    // rules then see the new background.
    services.document_crop = [finder](const vips::VImage& rgb, const local_id_photo::DocumentChoice& choice) {
        const compliance::DocumentRules custom = sized_document(choice);
        const compliance::DocumentRules* document =
            choice.id.empty() ? &custom : compliance::find_document_rules(choice.id);
        if (!document) throw InvalidValue(MESSAGE_BAD_DOCUMENT);
        const compliance::FaceLandmarks face = finder(rgb);
        if (!face.problem.empty()) throw InvalidValue(face.problem);
        const compliance::ComplianceReport report = compliance::check_compliance(
            *document, compliance::rgb_pixels(rgb), compliance::DEFAULT_COMPLIANCE_DPI, face.points, face.faces);
        if (!report.crop) throw InvalidValue(report.crop_reason);
        return local_id_photo::DocumentPhoto{crop_at(rgb, report, choice.dpi), choice.dpi};
    };
    services.record_history = [](const nlohmann::json& entry) { generation::add_history_entry(entry); };
    services.model_path = model_dir / local_id_photo::SEGMENTATION_MODEL;
    return services;
}

}  // namespace fotaro
