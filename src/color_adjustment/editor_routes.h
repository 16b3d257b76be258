#pragma once
// The colour editor's six routes under /api/color-adjustment/: open a session
// (on a result image or an uploaded photo), read it, analyse the face, preview,
// apply (a new PNG in results/) and delete. They keep no state of their own:
// the session store holds everything between requests.
#include "color_adjustment/session_store.h"
#include "core/http_frame.h"

#include <filesystem>
#include <optional>
#include <string>

namespace fotaro {

inline constexpr const char* TEMPORARY_UPLOAD_PREFIX = "color_adjustment_upload_";

// The process's store over results/ and cache/, created on first use; a
// session that ends by eviction or expiry takes its temporary upload with it.
ColorAdjustmentSessionStore& color_adjustment_sessions();

// The routes on the given store (tests pass their own).
void register_color_adjustment_routes(HttpFrame& frame, ColorAdjustmentSessionStore& sessions);
// The routes on the process's store, and once its clean-up pass.
void register_color_adjustment_service(HttpFrame& frame);

// Makes the store remove a temporary upload whose session it discards, unless
// another live session still uses it, and drop the full-size decode its
// preview kept.
void remove_uploads_with_their_sessions(ColorAdjustmentSessionStore& sessions);
// Tests only: forgets the process's preview proxies and kept decodes (their
// memory reservations go with them), which outlive a test's own store.
void forget_preview_proxies_for_tests();
// Clean-up: ends expired sessions, then deletes temporary uploads in results/
// that no live session uses and that are at least the sessions' lifetime old
// (left behind by a restart). Gives how many uploads went.
int clean_up_color_adjustment_sessions(ColorAdjustmentSessionStore& sessions);

// Whether the file is a temporary upload: in results/, named
// color_adjustment_upload_<32 hex digits>.jpg|png|webp.
bool is_temporary_upload(const std::filesystem::path& file);

namespace detail {

// <stem>_edited_<12 hex digits>.png, the stem made safe from the source's.
std::string edited_result_name(const std::filesystem::path& source);
// The source behind sourceUrl: a result address of this host (or a bare
// path), or a public https address downloaded into cache/. None when there is
// no such file.
std::optional<std::filesystem::path> resolve_color_adjustment_source(const JsonValue& value,
                                                                     const std::optional<std::string>& request_host);

}  // namespace detail

}  // namespace fotaro
