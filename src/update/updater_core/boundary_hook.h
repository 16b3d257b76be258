#pragma once
// The transaction announces every step boundary (each persisted phase, each
// file moved, each launch) by name. The shipped updater uses it only to log the
// phases; the test build of the updater ends itself at a chosen boundary to
// prove that a crash anywhere leaves a recoverable installation.
#include <functional>
#include <string_view>

namespace fotaro::updater {

// Boundary names: "state-temp:<phase>" (the state file's temporary copy is
// written, the rename not yet done), "persisted:<phase>", "staging-written",
// "backup-linked", "candidate-renamed", "launched", "acknowledged",
// "backup-removed", "restored", "old-launched".
using BoundaryHook = std::function<void(std::string_view boundary)>;

// Installs the process-wide hook (empty: none). Call before a transaction runs,
// not during one.
void set_boundary_hook(BoundaryHook hook);

// Calls the hook, if any.
void reach_boundary(std::string_view boundary);

}  // namespace fotaro::updater
