#include "update/updater_core/boundary_hook.h"

namespace fotaro::updater {
namespace {
BoundaryHook installed_hook;  // set before a run starts; read by the run's one thread
}  // namespace

void set_boundary_hook(BoundaryHook hook) { installed_hook = std::move(hook); }

void reach_boundary(std::string_view boundary) {
    if (installed_hook) installed_hook(boundary);
}

}  // namespace fotaro::updater
