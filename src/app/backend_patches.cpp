#include "app/backend_patches.h"

#include "core/static_router.h"
#include "core/storage.h"
#include "layout/background.h"
#include "layout/layout_sheet.h"
#include "layout/patch_forms.h"
#include "update/update_addresses.h"

namespace fotaro {
namespace {

using layout::BackgroundRequest;
using layout::LayoutRequest;
using layout::LayoutResult;

const update::PatchCodec<LayoutResult, LayoutRequest> LAYOUT_CODEC{
    layout::layout_patch_arguments, [](const LayoutRequest& request, update::PatchOutput&& output) {
        return layout::layout_patch_result(request, std::move(output.png), output.values_json);
    }};

const update::PatchCodec<std::string, BackgroundRequest> BACKGROUND_CODEC{
    layout::background_patch_arguments, [](const BackgroundRequest& request, update::PatchOutput&& output) {
        return layout::background_patch_result(request, std::move(output.png));
    }};

std::string shipped_public_key() {
    try {
        return update::load_update_public_key(update::update_public_key_folders());
    } catch (const std::exception&) {
        return {};  // the loader names the missing key when a patch is there
    }
}

}  // namespace

void install_backend_patches() {
    const std::string key = shipped_public_key();
    auto loader = std::make_shared<update::BackendPatchLoader>([key]() -> std::optional<update::ActivePatchFolder> {
        OptionalPath dir = active_static_dir();
        if (!dir) return std::nullopt;
        return update::ActivePatchFolder{std::move(*dir), key};
    });
    loader->mark_loads_in(storage_paths().writable_dir);
    install_backend_patches(std::move(loader));
}

void install_backend_patches(std::shared_ptr<update::BackendPatchLoader> loader) {
    if (!loader) {
        layout::set_layout_engine(nullptr);
        layout::set_background_engine(nullptr);
        return;
    }
    layout::set_layout_engine([loader](const LayoutRequest& request) {
        return loader->call("layout_engine", "build_layout_image", layout::build_layout_image_builtin, request,
                            LAYOUT_CODEC);
    });
    layout::set_background_engine([loader](const BackgroundRequest& request) {
        return loader->call("background_engine", "gen_bg_image", layout::gen_bg_image_builtin, request,
                            BACKGROUND_CODEC);
    });
}

}  // namespace fotaro
