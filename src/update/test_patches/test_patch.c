/* A backend patch for the loader tests, serving both entry points. Built once
 * per variant; each variant macro breaks one thing:
 *   FAILS        the entry points answer an error
 *   NO_SYMBOL    exports neither entry point
 *   INIT_FAILS   init answers an error
 *   INIT_ABORTS  init aborts the process
 *   NOT_PNG      the entry points answer bytes that are no PNG
 *   ABI_TWO      reports interface version 2
 *   CRASHES      the entry points write through a null pointer
 *   HANGS        the entry points never return
 * The good variant answers a 1 x 1 PNG and, as values, a one-photo layout on
 * the paper it was asked for (152 x 102 mm when the arguments name none), the
 * arguments it was given and how often init ran. */
#include "fotaro_backend_patch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static int init_calls;

EXPORT int32_t fotaro_patch_abi_version(void) {
#ifdef ABI_TWO
    return 2;
#else
    return FOTARO_BACKEND_PATCH_ABI_VERSION;
#endif
}

EXPORT void fotaro_patch_free(void* memory) { free(memory); }

EXPORT int32_t fotaro_patch_init(fotaro_patch_error* error) {
    ++init_calls;
#ifdef INIT_ABORTS
    abort();
#endif
#ifdef INIT_FAILS
    snprintf(error->message, sizeof error->message, "init refused");
    return 1;
#else
    (void)error;
    return 0;
#endif
}

#ifndef NO_SYMBOL
/* The number after "key": in the arguments, or fallback. */
__attribute__((unused)) static double number_after(const char* arguments_json, const char* key, double fallback) {
    const char* found = strstr(arguments_json, key);
    if (!found) return fallback;
    found += strlen(key);
    while (*found == '"' || *found == ':' || *found == ' ') ++found;
    char* end = NULL;
    const double value = strtod(found, &end);
    return end == found ? fallback : value;
}

#ifdef CRASHES
/* A real fault, not a raised signal; the sanitizers are told it is meant. */
__attribute__((no_sanitize("undefined"))) static void write_through_null(void) {
    volatile int* nowhere = NULL;
    *nowhere = 1;
}
#endif

static int32_t answer(const char* arguments_json, fotaro_patch_result* result, fotaro_patch_error* error) {
#ifdef CRASHES
    write_through_null();
#endif
#ifdef HANGS
    for (volatile int forever = 1; forever;) {
    }
#endif
#ifdef FAILS
    (void)arguments_json;
    (void)result;
    snprintf(error->message, sizeof error->message, "patch refused the arguments");
    return 3;
#else
    (void)error;
#ifdef NOT_PNG
    static const char BYTES[] = "GIF89a not a png";
    result->png = malloc(sizeof BYTES);
    memcpy(result->png, BYTES, sizeof BYTES);
    result->png_size = sizeof BYTES;
#else
    static const unsigned char PNG_1X1[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
        0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9,
        0xfe, 0x92, 0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    result->png = malloc(sizeof PNG_1X1);
    memcpy(result->png, PNG_1X1, sizeof PNG_1X1);
    result->png_size = sizeof PNG_1X1;
#endif
    size_t size = strlen(arguments_json) + 200;
    result->values_json = malloc(size);
    snprintf(result->values_json, size,
             "{\"rows\": 1, \"cols\": 1, \"placed\": 1, \"paper_width_mm\": %g, \"paper_height_mm\": %g, "
             "\"orientation\": \"portrait\", \"arguments\": %s, \"init_calls\": %d}",
             number_after(arguments_json, "\"paper_width_mm\"", 152),
             number_after(arguments_json, "\"paper_height_mm\"", 102), arguments_json, init_calls);
    return 0;
#endif
}

EXPORT int32_t build_layout_image(const char* arguments_json, fotaro_patch_result* result, fotaro_patch_error* error) {
    return answer(arguments_json, result, error);
}

EXPORT int32_t gen_bg_image(const char* arguments_json, fotaro_patch_result* result, fotaro_patch_error* error) {
    return answer(arguments_json, result, error);
}
#endif
