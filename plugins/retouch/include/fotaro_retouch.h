/*
 * The retouch plug-in interface: a shared library named retouch.so in a
 * folder named retouch_module, loaded by the Fotaro service with
 * dlopen(RTLD_NOW | RTLD_LOCAL). The plug-in's own companion libraries sit in
 * the same folder and are found through its RUNPATH ($ORIGIN).
 *
 * Rules both sides keep:
 *  - Every operation returns FOTARO_RETOUCH_OK or an error status, and on an
 *    error writes a NUL-terminated message into error->message.
 *  - No C++ exception ever crosses this boundary.
 *  - Inputs belong to the caller and are only read during the call.
 *  - Images and text a plug-in returns are allocated by the plug-in and given
 *    back to it through fotaro_retouch_free; images the host table returns are
 *    given back through host->free_image.
 *  - Images are 8 bits per channel, channels 1 (mask), 3 (RGB) or 4 (RGBA,
 *    alpha not premultiplied); row y starts at pixels + y * stride.
 *  - Points are fractions of the image's width and height, origin top-left.
 */
#ifndef FOTARO_RETOUCH_H
#define FOTARO_RETOUCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FOTARO_RETOUCH_ABI_VERSION 1

enum { FOTARO_RETOUCH_OK = 0, FOTARO_RETOUCH_INVALID = 1, FOTARO_RETOUCH_FAILED = 2 };

typedef struct fotaro_retouch_error {
    char message[512];
} fotaro_retouch_error;

typedef struct fotaro_image {
    int32_t width;
    int32_t height;
    int32_t channels;
    int32_t stride; /* bytes per row, at least width * channels */
    uint8_t* pixels;
} fotaro_image;

typedef struct fotaro_point {
    double x;
    double y;
} fotaro_point;

/* One brush stroke, validated by the host. size is in pixels of the image the
 * stroke is applied to. */
typedef struct fotaro_stroke {
    const char* tool; /* heal, clone, erase, paint, smooth, balance */
    const fotaro_point* points;
    int32_t point_count;
    double size;
    double feather;          /* 0 ... 1 */
    double strength;         /* 0 ... 1 */
    double texture_preserve; /* 0 ... 1 */
    int32_t has_source_point;
    fotaro_point source_point;
    const char* scope; /* face, free, neck */
    const char* color; /* "#rrggbb", or NULL */
} fotaro_stroke;

typedef struct fotaro_balance_settings {
    int32_t enabled;
    double sensitivity;
    double strength;
    const char* scope; /* face or face_neck */
} fotaro_balance_settings;

typedef struct fotaro_named_mask {
    const char* name; /* face, left, right, left_face, right_face, protected, neck */
    fotaro_image mask;
} fotaro_named_mask;

/* Everything one render needs. context is the host's own and is only passed
 * back to host->base_render. */
typedef struct fotaro_edit_request {
    const void* context;
    const char* global_adjustments_json;
    fotaro_balance_settings balance_settings;
    const fotaro_named_mask* masks; /* the balance masks; none when mask_count is 0 */
    int32_t mask_count;
    const fotaro_stroke* strokes;
    int32_t stroke_count;
    const fotaro_stroke* neck_mask_strokes;
    int32_t neck_mask_stroke_count;
    const char* backend; /* NULL unless a caller named one */
} fotaro_edit_request;

/* What the host offers a plug-in, so that it never carries a renderer of its
 * own. Images written to *out are freed with free_image. */
typedef struct fotaro_retouch_host {
    int32_t abi_version;
    /* The service's own render of the request: global adjustments, then face balance. */
    int32_t (*base_render)(const void* context, const fotaro_image* image, fotaro_image* out,
                           fotaro_retouch_error* error);
    /* source * (1 - w) + edited * w, w = mask / 255 * strength; alpha from source. */
    int32_t (*blend_mask)(const fotaro_image* image, const fotaro_image* edited, const fotaro_image* mask,
                          double strength, fotaro_image* out, fotaro_retouch_error* error);
    /* Single-mask face balance of the masked area. */
    int32_t (*single_mask_balance)(const fotaro_image* image, const fotaro_image* mask,
                                   const fotaro_balance_settings* settings, fotaro_image* out,
                                   fotaro_retouch_error* error);
    void (*free_image)(fotaro_image* image);
} fotaro_retouch_host;

/* Required exports. */
int32_t fotaro_retouch_abi_version(void);
int32_t fotaro_retouch_init(const fotaro_retouch_host* host, fotaro_retouch_error* error);
/* The rendered image, RGB or RGBA, of the image's size. */
int32_t fotaro_retouch_apply_edit_state(const fotaro_image* image, const fotaro_edit_request* request,
                                        fotaro_image* out, fotaro_retouch_error* error);
/* Releases what the plug-in returned: image pixels and capability text. */
void fotaro_retouch_free(void* memory);

/* Optional exports. */
/* A JSON object: {"manualRetouch": true, "neckMask": ..., "pluginApiVersion": ..., "pluginVersion": ...}. */
int32_t fotaro_retouch_capabilities(char** json, fotaro_retouch_error* error);
/* The neck mask painted by the strokes; out->pixels stays NULL for none. */
int32_t fotaro_retouch_rasterize_mask_strokes(const fotaro_stroke* strokes, int32_t count, int32_t width,
                                              int32_t height, fotaro_image* out, fotaro_retouch_error* error);
int32_t fotaro_retouch_rasterize_stroke(const fotaro_stroke* stroke, int32_t width, int32_t height, fotaro_image* out,
                                        fotaro_retouch_error* error);
/* mask may be NULL (the whole image); backend may be NULL. */
int32_t fotaro_retouch_apply_soft_skin(const fotaro_image* image, const fotaro_image* mask, double strength,
                                       double texture_preserve, const char* backend, fotaro_image* out,
                                       fotaro_retouch_error* error);
int32_t fotaro_retouch_apply_heal(const fotaro_image* image, const fotaro_image* mask, double strength,
                                  const char* backend, fotaro_image* out, fotaro_retouch_error* error);
int32_t fotaro_retouch_apply_clone(const fotaro_image* image, const fotaro_image* mask,
                                   const fotaro_point* source_point, double strength, const char* backend,
                                   fotaro_image* out, fotaro_retouch_error* error);
/* color is "#rrggbb" or NULL. */
int32_t fotaro_retouch_apply_paint(const fotaro_image* image, const fotaro_image* mask, double strength,
                                   const char* color, double texture_preserve, fotaro_image* out,
                                   fotaro_retouch_error* error);

#ifdef __cplusplus
}
#endif

#endif
