#include "app/local_id_photo_services.h"

#include "compliance/compliance.h"
#include "compliance/document_rules.h"
#include "core/errors.h"
#include "generation/history.h"

namespace fotaro {

namespace {
constexpr const char* MESSAGE_BAD_DOCUMENT = "证件类型无效";
}

local_id_photo::Services local_id_photo_services(compliance::FaceLandmarkFinder finder,
                                                 const std::filesystem::path& model_dir) {
    local_id_photo::Services services;
    services.face_problem = [finder](const vips::VImage& rgb) { return finder(rgb).problem; };
    // The crop is measured on the composed photo: its crown and background
    // rules then see the new background.
    services.document_crop = [finder](const vips::VImage& rgb, const std::string& id) {
        const compliance::DocumentRules* document = compliance::find_document_rules(id);
        if (!document) throw InvalidValue(MESSAGE_BAD_DOCUMENT);
        const compliance::FaceLandmarks face = finder(rgb);
        if (!face.problem.empty()) throw InvalidValue(face.problem);
        const compliance::ComplianceReport report = compliance::check_compliance(
            *document, compliance::rgb_pixels(rgb), compliance::DEFAULT_COMPLIANCE_DPI, face.points, face.faces);
        if (!report.crop) throw InvalidValue(report.crop_reason);
        return local_id_photo::DocumentPhoto{compliance::crop_to_document(rgb, report),
                                             compliance::DEFAULT_COMPLIANCE_DPI};
    };
    services.record_history = [](const nlohmann::json& entry) { generation::add_history_entry(entry); };
    services.model_path = model_dir / local_id_photo::SEGMENTATION_MODEL;
    return services;
}

}  // namespace fotaro
