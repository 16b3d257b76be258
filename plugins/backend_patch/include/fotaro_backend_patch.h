/*
 * The backend patch interface: a shared library backend/<module>.so inside a
 * static update's folder that replaces one built-in function of the Fotaro
 * service. The modules and their entry points:
 *
 *   layout_engine      build_layout_image   the print-sheet builder
 *   background_engine  gen_bg_image         the background image renderer
 *
 * The service loads a patch only after the update's signed manifest and the
 * file's digests check out, from a sealed in-memory copy of those very bytes,
 * with dlopen(RTLD_NOW | RTLD_LOCAL). A loaded patch stays loaded for the life
 * of the process.
 *
 * Rules both sides keep:
 *  - fotaro_patch_abi_version must return FOTARO_BACKEND_PATCH_ABI_VERSION.
 *  - fotaro_patch_init, when exported, runs once, right after loading; a
 *    non-zero return refuses the patch for the life of the process.
 *  - An entry point takes its arguments as one JSON object (UTF-8 text,
 *    NUL-terminated) with the built-in function's parameter names, and fills
 *    *result on success. Every operation returns 0 on success; anything else
 *    is a failure, with a NUL-terminated reason in error->message.
 *  - result->png holds PNG bytes; result->values_json the function's other
 *    values as a JSON object, or NULL when it has none. Both are allocated by
 *    the patch and given back to it through fotaro_patch_free.
 *  - Entry points may run on several threads at once.
 *  - No C++ exception ever crosses this boundary.
 *  - On any failure, or a result of the wrong shape, the service runs its
 *    built-in function with the same arguments.
 *
 * Arguments and values:
 *  build_layout_image  {"photo_path", "paper_width_mm", "paper_height_mm", "dpi",
 *                       "rows", "cols", "show_guides", "guide_color",
 *                       "guide_style", "photo_w_mm", "photo_h_mm", "gap_mm",
 *                       "orientation", "count", "one_inch_count",
 *                       "two_inch_count"} (absent options are null)
 *                      -> the sheet as PNG and {"rows", "cols", "placed",
 *                       "paper_width_mm", "paper_height_mm", "orientation"}
 *                       (orientation "portrait", "landscape" or "mixed")
 *  gen_bg_image        {"width", "height", "bg_mode", "color1", "color2"}
 *                      -> a width x height PNG, no values
 */
#ifndef FOTARO_BACKEND_PATCH_H
#define FOTARO_BACKEND_PATCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FOTARO_BACKEND_PATCH_ABI_VERSION 1

typedef struct fotaro_patch_error {
    char message[512];
} fotaro_patch_error;

typedef struct fotaro_patch_result {
    unsigned char* png;
    size_t png_size;
    char* values_json;
} fotaro_patch_result;

/* Required exports. */
int32_t fotaro_patch_abi_version(void);
void fotaro_patch_free(void* memory);

/* Optional export. */
int32_t fotaro_patch_init(fotaro_patch_error* error);

/* The shape of every entry point. */
typedef int32_t (*fotaro_patch_entry)(const char* arguments_json, fotaro_patch_result* result,
                                      fotaro_patch_error* error);

#ifdef __cplusplus
}
#endif

#endif
