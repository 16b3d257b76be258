#pragma once
// Routes the sheet builder and the background renderer through the backend
// patch loader, so that a verified patch of the active static update runs in
// their place and the built-in function runs whenever there is none or it fails.
#include "update/backend_patch_loader.h"

#include <memory>

namespace fotaro {

// With the loader over the active static update's folder (whatever
// FOTARO_DISABLE_STATIC_OVERRIDE says) and the shipped update public key, read
// once here; without a key every patch is refused. Never throws.
void install_backend_patches();
// With the given loader; null restores the built-in functions.
void install_backend_patches(std::shared_ptr<update::BackendPatchLoader> loader);

}  // namespace fotaro
