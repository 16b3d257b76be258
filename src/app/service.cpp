#include "app/service.h"

#include "app/backend_patches.h"
#include "app/face_landmark_finder.h"
#include "app/frame_routes.h"
#include "app/layout_face_locator.h"
#include "app/local_id_photo_services.h"
#include "app/opened_photo.h"
#include "app/window_host.h"
#include "color_adjustment/editor_routes.h"
#include "compliance/compliance_routes.h"
#include "core/http_frame.h"
#include "core/logging.h"
#include "core/static_router.h"
#include "core/storage.h"
#include "external_editor/photoshop_routes.h"
#include "generation/preset_routes.h"
#include "generation/rh_key_routes.h"
#include "generation/task_journal.h"
#include "generation/task_routes.h"
#include "generation/workflow_routes.h"
#include "layout/layout_routes.h"
#include "layout/photo_crop.h"
#include "output/output_routes.h"
#include "printing/print_color.h"
#include "printing/print_routes.h"
#include "settings/settings_routes.h"
#include "update/full_update_setup.h"
#include "update/static_update_setup.h"
#include "update/update_routes.h"

#include <vips/vips8>

#include <stdexcept>

namespace fotaro {

void initialise_service_module() {
    // Image work (splash, editor, layouts) runs on libvips, started once here.
    if (VIPS_INIT("fotaro") != 0) throw std::runtime_error("libvips failed to start");
    // libvips keeps recent operations with their images (100 MiB by default);
    // requests here rarely repeat one, and an idle service should not hold photos.
    vips_cache_set_max_mem(16 * 1024 * 1024);
    initialise_storage();
    setup_logging();
    update::start_static_update_manager();
    set_override_dir(effective_override_dir());
    update::start_full_update_service();
    install_backend_patches();
    install_window_host();
    // Cloud tasks paid for before the last stop are polled to their end.
    generation::resume_journaled_tasks();
}

void register_service_routes(HttpFrame& frame) {
    register_static_routes(frame);
    register_frame_routes(frame);
    register_opened_photo_routes(frame);
    generation::register_rh_key_routes(frame);
    generation::register_task_routes(frame);
    generation::register_workflow_routes(frame);
    generation::register_preset_routes(frame);
    settings::register_settings_routes(frame, storage_paths().settings_dir);
    layout::register_layout_routes(frame, printing::proof_sheet);
    printing::register_print_routes(frame);
    output::register_output_routes(frame);
    external_editor::register_photoshop_routes(frame);
    register_color_adjustment_service(frame);
    update::register_update_routes(frame);
    // One face-mesh analyser for the compliance check and the print sheets'
    // cuts: its models load once, on first use.
    const compliance::FaceLandmarkFinder faces = face_mesh_landmark_finder(storage_paths().static_dir / "models");
    layout::set_face_locator(face_box_locator(faces));
    compliance::register_compliance_routes(frame, faces);
    local_id_photo::register_local_id_photo_routes(
        frame, local_id_photo_services(faces, storage_paths().static_dir / "models"));
}

}  // namespace fotaro
