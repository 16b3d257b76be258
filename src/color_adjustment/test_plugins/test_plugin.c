/* A retouch plug-in for the loader tests. Built once per variant; each
 * variant macro breaks one thing:
 *   NO_APPLY            no apply_edit_state export
 *   ABI_TWO             reports interface version 2
 *   INIT_FAILS          init answers an error
 *   INIT_ABORTS         init aborts the process
 *   UNRESOLVED          needs a symbol nothing provides
 *   CAPS_FAIL           capabilities answers an error
 *   CAPS_NO_MANUAL      capabilities says manualRetouch false
 *   CAPS_MINIMAL        capabilities says only manualRetouch true
 *   NO_RASTERIZER       declares neckMask but has no rasterize_mask_strokes
 *   MALFORMED           apply_edit_state answers an image of the wrong size
 *   CRASHES             apply_edit_state writes through a null pointer
 *   LOOPS               apply_edit_state never returns
 *   NECK_CRASHES        capabilities as CAPS_MINIMAL; rasterize_mask_strokes
 *                       writes through a null pointer
 * The good variant renders by asking the host for the base render and then
 * inverting the red channel once per stroke; it counts init calls. When
 * FOTARO_TEST_PLUGIN_RECORD names a file, each render appends a line to it:
 * the image's width and height, then each stroke's size. */
#include "fotaro_retouch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static const fotaro_retouch_host* host;
static int init_calls;

#ifdef UNRESOLVED
extern int fotaro_test_symbol_nobody_defines(void);
#endif

EXPORT int32_t fotaro_retouch_abi_version(void) {
#ifdef ABI_TWO
    return 2;
#else
    return FOTARO_RETOUCH_ABI_VERSION;
#endif
}

EXPORT int32_t fotaro_retouch_init(const fotaro_retouch_host* table, fotaro_retouch_error* error) {
#ifdef UNRESOLVED
    init_calls += fotaro_test_symbol_nobody_defines();
#endif
#ifdef INIT_ABORTS
    abort();
#endif
#ifdef INIT_FAILS
    snprintf(error->message, sizeof error->message, "init refused");
    return FOTARO_RETOUCH_FAILED;
#endif
    (void)error;
    host = table;
    ++init_calls;
    return FOTARO_RETOUCH_OK;
}

EXPORT void fotaro_retouch_free(void* memory) { free(memory); }

EXPORT int32_t fotaro_retouch_capabilities(char** json, fotaro_retouch_error* error) {
#ifdef CAPS_FAIL
    snprintf(error->message, sizeof error->message, "no capabilities");
    (void)json;
    return FOTARO_RETOUCH_FAILED;
#else
    (void)error;
    char text[200];
#if defined(CAPS_NO_MANUAL)
    snprintf(text, sizeof text, "{\"manualRetouch\": false, \"neckMask\": true}");
#elif defined(CAPS_MINIMAL) || defined(NECK_CRASHES)
    snprintf(text, sizeof text, "{\"manualRetouch\": true}");
#else
    snprintf(text, sizeof text,
             "{\"manualRetouch\": 1, \"neckMask\": 0, \"pluginApiVersion\": 1, "
             "\"pluginVersion\": \"test-%d\"}",
             init_calls);
#endif
    *json = malloc(strlen(text) + 1);
    strcpy(*json, text);
    return FOTARO_RETOUCH_OK;
#endif
}

#ifndef NO_APPLY
static void record_request(const fotaro_image* image, const fotaro_edit_request* request) {
    const char* path = getenv("FOTARO_TEST_PLUGIN_RECORD");
    if (path == NULL || *path == '\0') return;
    FILE* file = fopen(path, "a");
    if (file == NULL) return;
    fprintf(file, "%d %d", (int)image->width, (int)image->height);
    for (int32_t s = 0; s < request->stroke_count; ++s) fprintf(file, " %g", request->strokes[s].size);
    fprintf(file, "\n");
    fclose(file);
}

#ifdef CRASHES
/* A real fault, not a raised signal; the sanitizers are told it is meant. */
__attribute__((no_sanitize("undefined"))) static void write_through_null(void) {
    volatile int* nowhere = NULL;
    *nowhere = 1;
}
#endif

EXPORT int32_t fotaro_retouch_apply_edit_state(const fotaro_image* image, const fotaro_edit_request* request,
                                               fotaro_image* out, fotaro_retouch_error* error) {
    fotaro_image base = {0};
#ifdef CRASHES
    write_through_null();
#endif
#ifdef LOOPS
    for (volatile int forever = 1; forever;) {
    }
#endif
    int32_t status = host->base_render(request->context, image, &base, error);
    if (status != FOTARO_RETOUCH_OK) return status;
    size_t bytes = (size_t)base.height * base.stride;
#ifdef MALFORMED
    out->width = base.width + 1;
#else
    out->width = base.width;
#endif
    out->height = base.height;
    out->channels = base.channels;
    out->stride = base.stride;
    out->pixels = malloc(bytes);
    memcpy(out->pixels, base.pixels, bytes);
    host->free_image(&base);
    record_request(image, request);
    for (int32_t s = 0; s < request->stroke_count; ++s) {
        for (int32_t y = 0; y < out->height; ++y) {
            for (int32_t x = 0; x < image->width; ++x) {
                uint8_t* p = out->pixels + (size_t)y * out->stride + (size_t)x * out->channels;
                p[0] = (uint8_t)(255 - p[0]);
            }
        }
    }
    return FOTARO_RETOUCH_OK;
}
#endif

#ifndef NO_RASTERIZER
/* A full mask when any stroke is given, none otherwise. */
EXPORT int32_t fotaro_retouch_rasterize_mask_strokes(const fotaro_stroke* strokes, int32_t count, int32_t width,
                                                     int32_t height, fotaro_image* out, fotaro_retouch_error* error) {
    (void)strokes;
    (void)error;
#ifdef NECK_CRASHES
    *(volatile int*)0 = count;
#endif
    if (count == 0) return FOTARO_RETOUCH_OK;
    out->width = width;
    out->height = height;
    out->channels = 1;
    out->stride = width;
    out->pixels = malloc((size_t)width * height);
    memset(out->pixels, 255, (size_t)width * height);
    return FOTARO_RETOUCH_OK;
}
#endif
