// Fotaro's reference retouch plug-in. The render is the host's own base render
// followed by the brush strokes in order. A stroke is a disc of diameter size
// drawn along its polyline, softened at the rim by feather and limited by its
// scope (face or neck balance mask); its strength scales the tool's effect.
//
// Tools: heal (the surroundings filled in, keeping texture_preserve of the fine
// detail), clone (copied from source_point), erase (back to the base render),
// paint (color, keeping texture_preserve of the detail), smooth (edge-preserving,
// never on the protected features) and balance (the host's single-mask face
// balance through the stroke).
#include "fotaro_retouch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char* const PLUGIN_VERSION = "1.0.0";

const fotaro_retouch_host* host = nullptr;

class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message, int32_t status = FOTARO_RETOUCH_INVALID)
        : std::runtime_error(message), status(status) {}
    int32_t status;
};

struct FreeMemory {
    void operator()(std::uint8_t* memory) const { std::free(memory); }
};

// An 8-bit image owned here; rows without padding. The memory comes from
// malloc, so a result goes to the host as it is, without a copy.
class Pixels {
public:
    int width = 0, height = 0, channels = 0;

    Pixels() = default;
    // All zero (calloc: fresh pages cost no clearing).
    Pixels(int w, int h, int c) : width(w), height(h), channels(c), memory_(allocate(size(), true)) {}
    Pixels(const Pixels& other) : width(other.width), height(other.height), channels(other.channels) {
        memory_.reset(allocate(size(), false));
        std::memcpy(memory_.get(), other.memory_.get(), size());
    }
    Pixels(Pixels&&) noexcept = default;
    Pixels& operator=(Pixels other) noexcept {
        std::swap(width, other.width), std::swap(height, other.height), std::swap(channels, other.channels);
        std::swap(memory_, other.memory_);
        return *this;
    }
    // Uninitialised memory for w x h x c bytes, to be filled by the caller.
    static Pixels uninitialised(int w, int h, int c) {
        Pixels out;
        out.width = w, out.height = h, out.channels = c;
        out.memory_.reset(allocate(out.size(), false));
        return out;
    }

    std::size_t size() const { return static_cast<std::size_t>(width) * height * channels; }
    std::uint8_t* data() { return memory_.get(); }
    const std::uint8_t* data() const { return memory_.get(); }
    std::uint8_t* at(int x, int y) { return data() + (static_cast<std::size_t>(y) * width + x) * channels; }
    const std::uint8_t* at(int x, int y) const { return data() + (static_cast<std::size_t>(y) * width + x) * channels; }
    // Gives the memory up (to be freed with free).
    std::uint8_t* release() { return memory_.release(); }

private:
    static std::uint8_t* allocate(std::size_t bytes, bool zero) {
        const std::size_t size = std::max<std::size_t>(bytes, 1);
        void* memory = zero ? std::calloc(size, 1) : std::malloc(size);
        if (!memory) throw std::bad_alloc();
        return static_cast<std::uint8_t*>(memory);
    }

    std::unique_ptr<std::uint8_t, FreeMemory> memory_;
};

// A pixel box, right and bottom exclusive.
struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    Box grown(int margin, int width, int height) const {
        return {std::max(0, x0 - margin), std::max(0, y0 - margin), std::min(width, x1 + margin),
                std::min(height, y1 + margin)};
    }
};

// A stroke's coverage (0 ... 255) of a width x height image, kept only over
// the box outside which it is 0.
struct Coverage {
    int width = 0, height = 0;
    Box box;
    Pixels mask;  // the box's pixels

    Coverage(int w, int h, Box b)
        : width(w), height(h), box(b), mask(std::max(0, b.x1 - b.x0), std::max(0, b.y1 - b.y0), 1) {}
    std::uint8_t& at(int x, int y) { return *mask.at(x - box.x0, y - box.y0); }
    std::uint8_t at(int x, int y) const { return *mask.at(x - box.x0, y - box.y0); }
    // Anywhere in the image: 0 outside the box.
    std::uint8_t value(int x, int y) const {
        return x >= box.x0 && x < box.x1 && y >= box.y0 && y < box.y1 ? at(x, y) : 0;
    }
    // The coverage as a mask of the whole image.
    Pixels full() const {
        Pixels out(width, height, 1);
        for (int y = box.y0; y < box.y1; ++y) {
            for (int x = box.x0; x < box.x1; ++x) *out.at(x, y) = at(x, y);
        }
        return out;
    }
};

// A balance mask the host lent for the call, read in place.
struct MaskView {
    const std::uint8_t* pixels = nullptr;
    int width = 0, height = 0, stride = 0;
    std::uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * stride + x]; }
};

// An image the host lent, read in place.
struct ImageView {
    const fotaro_image& image;
    const std::uint8_t* at(int x, int y) const {
        return image.pixels + static_cast<std::size_t>(y) * image.stride + static_cast<std::size_t>(x) * image.channels;
    }
};

Pixels read_image(const fotaro_image* image, bool mask) {
    if (!image || !image->pixels || image->width <= 0 || image->height <= 0 ||
        image->stride < image->width * image->channels) {
        throw Failure("image is malformed");
    }
    if (mask ? image->channels != 1 : image->channels != 3 && image->channels != 4) {
        throw Failure(mask ? "mask must be 8-bit single-channel" : "image must be RGB or RGBA");
    }
    Pixels out = Pixels::uninitialised(image->width, image->height, image->channels);
    const std::size_t row = static_cast<std::size_t>(image->width) * image->channels;
    for (int y = 0; y < image->height; ++y) {
        std::memcpy(out.data() + row * y, image->pixels + static_cast<std::size_t>(y) * image->stride, row);
    }
    return out;
}

void hand_out(Pixels pixels, fotaro_image* out) {
    if (!out) throw Failure("out is required");
    *out = {pixels.width, pixels.height, pixels.channels, pixels.width * pixels.channels, pixels.release()};
}

fotaro_image view_of(const Pixels& pixels) {
    return {pixels.width, pixels.height, pixels.channels, pixels.width * pixels.channels,
            const_cast<std::uint8_t*>(pixels.data())};
}

// An image the host made, given back to it when this goes.
class HostImage {
public:
    HostImage() = default;
    HostImage(const HostImage&) = delete;
    HostImage& operator=(const HostImage&) = delete;
    ~HostImage() {
        if (image_.pixels) host->free_image(&image_);
    }
    fotaro_image* out() { return &image_; }
    const fotaro_image& image() const { return image_; }

private:
    fotaro_image image_{};
};

void check_host_status(int32_t status, const fotaro_retouch_error& error) {
    if (status != FOTARO_RETOUCH_OK) throw Failure(std::string("host: ") + error.message, status);
}

// Runs one export: any exception becomes a status and a message.
template <typename Work>
int32_t guarded(fotaro_retouch_error* error, Work work) {
    auto fail = [&](const char* message, int32_t status) {
        if (error) std::snprintf(error->message, sizeof error->message, "%s", message);
        return status;
    };
    try {
        work();
        return FOTARO_RETOUCH_OK;
    } catch (const Failure& failure) {
        return fail(failure.what(), failure.status);
    } catch (const std::exception& failure) {
        return fail(failure.what(), FOTARO_RETOUCH_FAILED);
    } catch (...) {
        return fail("unknown failure", FOTARO_RETOUCH_FAILED);
    }
}

// --- Stroke rasterising ---

double segment_distance2(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double length2 = dx * dx + dy * dy;
    double t = length2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / length2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    const double cx = ax + t * dx - px, cy = ay + t * dy - py;
    return cx * cx + cy * cy;
}

// Discs of diameter size along the polyline; full inside (1 - feather) of the
// radius, falling smoothly to 0 at the rim.
Coverage rasterize(const fotaro_stroke& stroke, int width, int height) {
    if (!stroke.points || stroke.point_count <= 0 || !(stroke.size > 0)) return Coverage(width, height, {});
    const double radius = stroke.size / 2;
    const double inner = radius * (1 - std::clamp(stroke.feather, 0.0, 1.0));
    std::vector<std::pair<double, double>> points;
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (int i = 0; i < stroke.point_count; ++i) {
        const double x = stroke.points[i].x * width, y = stroke.points[i].y * height;
        points.emplace_back(x, y);
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
    Box box{static_cast<int>(std::floor(x0 - radius)), static_cast<int>(std::floor(y0 - radius)),
            static_cast<int>(std::ceil(x1 + radius)) + 1, static_cast<int>(std::ceil(y1 + radius)) + 1};
    box = box.grown(0, width, height);
    Coverage coverage(width, height, box);
    if (box.empty()) return coverage;
    // The squared distance to the nearest segment, each segment visiting only
    // the pixels within a radius of it (farther ones stay out of the stroke).
    const int box_width = box.x1 - box.x0;
    std::vector<double> nearest(static_cast<std::size_t>(box_width) * (box.y1 - box.y0), 1e300);
    // Segments between neighbours; a single point is a segment of length 0.
    const std::size_t segments = std::max<std::size_t>(points.size() - 1, 1);
    for (std::size_t i = 0; i < segments; ++i) {
        const auto& a = points[i];
        const auto& b = points[std::min(i + 1, points.size() - 1)];
        const int sx0 = std::max(box.x0, static_cast<int>(std::floor(std::min(a.first, b.first) - radius)) - 1);
        const int sy0 = std::max(box.y0, static_cast<int>(std::floor(std::min(a.second, b.second) - radius)) - 1);
        const int sx1 = std::min(box.x1, static_cast<int>(std::ceil(std::max(a.first, b.first) + radius)) + 1);
        const int sy1 = std::min(box.y1, static_cast<int>(std::ceil(std::max(a.second, b.second) + radius)) + 1);
        for (int y = sy0; y < sy1; ++y) {
            double* row = nearest.data() + static_cast<std::size_t>(y - box.y0) * box_width;
            for (int x = sx0; x < sx1; ++x) {
                double& d2 = row[x - box.x0];
                d2 = std::min(d2, segment_distance2(x + 0.5, y + 0.5, a.first, a.second, b.first, b.second));
            }
        }
    }
    for (int y = box.y0; y < box.y1; ++y) {
        for (int x = box.x0; x < box.x1; ++x) {
            const double distance2 = nearest[static_cast<std::size_t>(y - box.y0) * box_width + (x - box.x0)];
            // Squared distances spare the root where the answer is plain 0 or 255.
            std::uint8_t value = 0;
            if (distance2 <= inner * inner) {
                value = 255;
            } else if (distance2 < radius * radius) {
                const double distance = std::sqrt(distance2);
                if (distance <= inner) {
                    value = 255;
                } else if (distance < radius) {
                    const double t = (radius - distance) / (radius - inner);
                    value = static_cast<std::uint8_t>(std::lround(t * t * (3 - 2 * t) * 255));
                }
            }
            coverage.at(x, y) = value;
        }
    }
    return coverage;
}

// The coverage of a whole mask (for the single-tool exports).
Coverage coverage_of(const fotaro_image* mask, int width, int height) {
    if (!mask) {
        Coverage all(width, height, {0, 0, width, height});
        std::fill(all.mask.data(), all.mask.data() + all.mask.size(), 255);
        return all;
    }
    const Pixels full = read_image(mask, true);
    if (full.width != width || full.height != height) throw Failure("mask size must match the image");
    Box b{width, height, 0, 0};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (*full.at(x, y) == 0) continue;
            b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x + 1),
            b.y1 = std::max(b.y1, y + 1);
        }
    }
    if (b.empty()) b = {};
    Coverage coverage(width, height, b);
    for (int y = b.y0; y < b.y1; ++y) {
        for (int x = b.x0; x < b.x1; ++x) coverage.at(x, y) = *full.at(x, y);
    }
    return coverage;
}

// --- Region filters (RGB as floats over a box) ---

struct Region {
    Box box;
    int width = 0, height = 0;
    std::vector<float> rgb;  // 3 per pixel
    float* at(int x, int y) { return rgb.data() + (static_cast<std::size_t>(y - box.y0) * width + (x - box.x0)) * 3; }
};

Region region_of(const Pixels& image, Box box) {
    Region region{box, box.x1 - box.x0, box.y1 - box.y0, {}};
    region.rgb.resize(static_cast<std::size_t>(region.width) * region.height * 3);
    for (int y = box.y0; y < box.y1; ++y) {
        for (int x = box.x0; x < box.x1; ++x) {
            const std::uint8_t* p = image.at(x, y);
            float* r = region.at(x, y);
            r[0] = p[0], r[1] = p[1], r[2] = p[2];
        }
    }
    return region;
}

// Floats of blur scratch a thread keeps between strokes (16 MiB).
constexpr std::size_t MAX_KEPT_SCRATCH = std::size_t(1) << 22;

// Box blur of radius r along rows, then columns, edges extended; values has
// `depth` (at most 4) floats per pixel. Built for AVX2 as well as the baseline
// and chosen at load: eight lanes in the float loops and the same bytes (AVX2
// brings no fused multiply-add).
[[gnu::target_clones("avx2", "default")]] void box_blur(std::vector<float>& values, int width, int height, int depth,
                                                        int radius) {
    if (radius <= 0) return;
    const float scale = 1.0f / static_cast<float>(2 * radius + 1);
    const std::size_t stride = static_cast<std::size_t>(width) * depth;
    std::vector<float> line(static_cast<std::size_t>(width + 2 * radius + 1) * depth);
    for (int y = 0; y < height; ++y) {
        float* row = values.data() + y * stride;
        for (int i = -radius; i <= width + radius; ++i) {
            const float* from = row + static_cast<std::size_t>(std::clamp(i, 0, width - 1)) * depth;
            std::copy(from, from + depth, line.data() + static_cast<std::size_t>(i + radius) * depth);
        }
        float sum[4] = {0, 0, 0, 0};
        for (int i = 0; i <= 2 * radius; ++i) {
            for (int d = 0; d < depth; ++d) sum[d] += line[static_cast<std::size_t>(i) * depth + d];
        }
        for (int x = 0; x < width; ++x) {
            for (int d = 0; d < depth; ++d) {
                row[static_cast<std::size_t>(x) * depth + d] = sum[d] * scale;
                sum[d] += line[static_cast<std::size_t>(x + 2 * radius + 1) * depth + d] -
                          line[static_cast<std::size_t>(x) * depth + d];
            }
        }
    }
    // The column pass reads rows it has already written: it reads a copy,
    // kept per thread so that its memory is reused from stroke to stroke.
    thread_local std::vector<float> source;
    source.assign(values.begin(), values.end());
    auto row = [&](int y) { return source.data() + static_cast<std::size_t>(std::clamp(y, 0, height - 1)) * stride; };
    std::vector<float> sum(stride, 0.0f);
    for (int y = -radius; y <= radius; ++y) {
        const float* r = row(y);
        for (std::size_t i = 0; i < stride; ++i) sum[i] += r[i];
    }
    for (int y = 0; y < height; ++y) {
        float* out = values.data() + y * stride;
        const float* enter = row(y + radius + 1);
        const float* leave = row(y - radius);
        for (std::size_t i = 0; i < stride; ++i) {
            out[i] = sum[i] * scale;
            sum[i] += enter[i] - leave[i];
        }
    }
    // A whole-image pass (a single-tool export without a mask) does not keep its megabytes.
    if (source.capacity() > MAX_KEPT_SCRATCH) std::vector<float>().swap(source);
}

// Three box passes: close to a Gaussian of standard deviation about radius.
void soft_blur(std::vector<float>& values, int width, int height, int depth, double sigma) {
    const int radius = std::max(1, static_cast<int>(std::lround(sigma)));
    for (int i = 0; i < 3; ++i) box_blur(values, width, height, depth, radius);
}

// Mixes target into the image where the coverage is, by coverage * strength.
template <typename Target>
void blend_into(Pixels& image, const Coverage& coverage, double strength, Target target) {
    for (int y = coverage.box.y0; y < coverage.box.y1; ++y) {
        for (int x = coverage.box.x0; x < coverage.box.x1; ++x) {
            const double w = coverage.at(x, y) / 255.0 * std::clamp(strength, 0.0, 1.0);
            if (w <= 0) continue;
            float goal[3];
            target(x, y, goal);
            std::uint8_t* p = image.at(x, y);
            for (int c = 0; c < 3; ++c) {
                const double value = p[c] * (1 - w) + std::clamp<double>(goal[c], 0, 255) * w;
                p[c] = static_cast<std::uint8_t>(std::clamp(std::nearbyint(value), 0.0, 255.0));
            }
        }
    }
}

// Fine detail: the image minus a light blur of it.
Region detail_of(const Region& source) {
    Region low = source;
    soft_blur(low.rgb, low.width, low.height, 3, 1.5);
    Region detail = source;
    for (std::size_t i = 0; i < detail.rgb.size(); ++i) detail.rgb[i] -= low.rgb[i];
    return detail;
}

// radius: how far inside the stroke a pixel can lie from its edge.
void heal(Pixels& image, const Coverage& coverage, double strength, double texture_preserve, double radius) {
    if (coverage.box.empty()) return;
    const double sigma = std::max(2.0, radius / 2);
    const int margin = static_cast<int>(std::ceil(3 * sigma));
    const Box box = coverage.box.grown(margin, image.width, image.height);
    Region source = region_of(image, box);
    // Colour of the surroundings: a blur of the pixels outside the stroke,
    // divided by the blurred weight of those pixels.
    std::vector<float> weighted(static_cast<std::size_t>(source.width) * source.height * 4);
    for (int y = box.y0; y < box.y1; ++y) {
        for (int x = box.x0; x < box.x1; ++x) {
            const float outside = 1 - coverage.value(x, y) / 255.0f;
            float* w = weighted.data() + (static_cast<std::size_t>(y - box.y0) * source.width + (x - box.x0)) * 4;
            const float* s = source.at(x, y);
            w[0] = s[0] * outside, w[1] = s[1] * outside, w[2] = s[2] * outside, w[3] = outside;
        }
    }
    soft_blur(weighted, source.width, source.height, 4, sigma);
    // Detail as fine as the surroundings' texture is kept; the blemish's own
    // edges, far stronger, are cut down to that level.
    Region detail = detail_of(source);
    double texture = 0;
    int texture_count = 0;
    for (int y = box.y0; y < box.y1; ++y) {
        for (int x = box.x0; x < box.x1; ++x) {
            if (coverage.value(x, y) >= 128) continue;
            const float* d = detail.at(x, y);
            texture += std::abs(d[0]) + std::abs(d[1]) + std::abs(d[2]);
            texture_count += 3;
        }
    }
    const float limit = static_cast<float>(std::max(2.0, 2.5 * texture / std::max(1, texture_count)));
    for (float& value : detail.rgb) value = std::clamp(value, -limit, limit);
    blend_into(image, coverage, strength, [&](int x, int y, float* goal) {
        const float* w = weighted.data() + (static_cast<std::size_t>(y - box.y0) * source.width + (x - box.x0)) * 4;
        const float* d = detail.at(x, y);
        const float* s = source.at(x, y);
        for (int c = 0; c < 3; ++c) {
            const float fill = w[3] > 1e-4f ? w[c] / w[3] : s[c];
            goal[c] = fill + static_cast<float>(texture_preserve) * d[c];
        }
    });
}

void clone(Pixels& image, const Coverage& coverage, double strength, double dx, double dy) {
    if (coverage.box.empty()) return;
    // The source area as it is before the stroke (it may overlap the stroke).
    const int ox = static_cast<int>(std::lround(dx)), oy = static_cast<int>(std::lround(dy));
    const Box& b = coverage.box;
    Pixels source(b.x1 - b.x0, b.y1 - b.y0, 3);
    for (int y = b.y0; y < b.y1; ++y) {
        for (int x = b.x0; x < b.x1; ++x) {
            const std::uint8_t* p =
                image.at(std::clamp(x + ox, 0, image.width - 1), std::clamp(y + oy, 0, image.height - 1));
            std::copy(p, p + 3, source.at(x - b.x0, y - b.y0));
        }
    }
    blend_into(image, coverage, strength, [&](int x, int y, float* goal) {
        const std::uint8_t* p = source.at(x - b.x0, y - b.y0);
        goal[0] = p[0], goal[1] = p[1], goal[2] = p[2];
    });
}

void erase(Pixels& image, const Coverage& coverage, double strength, const ImageView& base) {
    blend_into(image, coverage, strength, [&](int x, int y, float* goal) {
        const std::uint8_t* p = base.at(x, y);
        goal[0] = p[0], goal[1] = p[1], goal[2] = p[2];
    });
}

void paint(Pixels& image, const Coverage& coverage, double strength, const char* color, double texture_preserve) {
    if (coverage.box.empty()) return;
    unsigned r = 0, g = 0, b = 0;
    if (!color || std::strlen(color) != 7 || std::sscanf(color, "#%2x%2x%2x", &r, &g, &b) != 3) {
        r = g = b = 255;  // no colour given: white
    }
    const Box box = coverage.box.grown(4, image.width, image.height);
    Region detail = detail_of(region_of(image, box));
    const float paint_colour[3] = {static_cast<float>(r), static_cast<float>(g), static_cast<float>(b)};
    blend_into(image, coverage, strength, [&](int x, int y, float* goal) {
        const float* d = detail.at(x, y);
        for (int c = 0; c < 3; ++c) goal[c] = paint_colour[c] + static_cast<float>(texture_preserve) * d[c];
    });
}

void smooth(Pixels& image, Coverage coverage, double strength, double texture_preserve,
            const std::optional<MaskView>& protect) {
    if (coverage.box.empty()) return;
    if (protect) {
        for (int y = coverage.box.y0; y < coverage.box.y1; ++y) {
            for (int x = coverage.box.x0; x < coverage.box.x1; ++x) {
                std::uint8_t& m = coverage.at(x, y);
                m = static_cast<std::uint8_t>(m * (255 - protect->at(x, y)) / 255);
            }
        }
    }
    const int radius = std::clamp((coverage.box.x1 - coverage.box.x0) / 16, 2, 8);
    const Box box = coverage.box.grown(3 * radius, image.width, image.height);
    Region source = region_of(image, box);
    Region blurred = source;
    soft_blur(blurred.rgb, blurred.width, blurred.height, 3, radius);
    // Edges are where a light blur and the strong one differ much; fine noise,
    // which the light blur already removes, does not count.
    Region light = source;
    soft_blur(light.rgb, light.width, light.height, 3, 1.5);
    constexpr float EDGE = 18;
    const float keep = static_cast<float>(0.5 * std::clamp(texture_preserve, 0.0, 1.0));
    blend_into(image, coverage, strength, [&](int x, int y, float* goal) {
        const float* s = source.at(x, y);
        const float* b = blurred.at(x, y);
        const float* l = light.at(x, y);
        const float difference = std::abs(l[0] - b[0]) + std::abs(l[1] - b[1]) + std::abs(l[2] - b[2]);
        const float flat = std::exp(-(difference * difference) / (2 * EDGE * EDGE));
        for (int c = 0; c < 3; ++c) {
            const float smoothed = s[c] + (b[c] - s[c]) * flat;
            goal[c] = smoothed + keep * (s[c] - smoothed);
        }
    });
}

void balance(Pixels& image, const Coverage& coverage, double strength, const fotaro_balance_settings& settings) {
    if (coverage.box.empty()) return;
    fotaro_balance_settings through = settings;
    through.enabled = 1;
    through.strength = std::clamp(strength, 0.0, 1.0);
    // Outside the stroke's box the mask is 0: those pixels are neither
    // measured nor changed, so the box alone goes to the host.
    const Box& b = coverage.box;
    const fotaro_image source = {b.x1 - b.x0, b.y1 - b.y0, image.channels, image.width * image.channels,
                                 image.at(b.x0, b.y0)};
    const fotaro_image mask = view_of(coverage.mask);
    HostImage out;
    fotaro_retouch_error error{};
    check_host_status(host->single_mask_balance(&source, &mask, &through, out.out(), &error), error);
    const Pixels balanced = read_image(&out.image(), false);
    if (balanced.width != source.width || balanced.height != source.height || balanced.channels != image.channels) {
        throw Failure("host: balance returned a malformed image");
    }
    const std::size_t row = static_cast<std::size_t>(balanced.width) * balanced.channels;
    for (int y = 0; y < balanced.height; ++y) std::memcpy(image.at(b.x0, b.y0 + y), balanced.at(0, y), row);
}

// --- The render ---

std::optional<MaskView> find_mask(const fotaro_edit_request& request, const char* name, int width, int height) {
    for (int i = 0; i < request.mask_count; ++i) {
        const fotaro_named_mask& named = request.masks[i];
        if (!named.name || std::strcmp(named.name, name) != 0) continue;
        const fotaro_image& m = named.mask;
        if (!m.pixels || m.channels != 1 || m.width != width || m.height != height || m.stride < m.width) {
            throw Failure(std::string("mask ") + name + " does not match the image");
        }
        return MaskView{m.pixels, m.width, m.height, m.stride};
    }
    return std::nullopt;
}

void limit_to(Coverage& coverage, const std::optional<MaskView>& scope_mask) {
    for (int y = coverage.box.y0; y < coverage.box.y1; ++y) {
        for (int x = coverage.box.x0; x < coverage.box.x1; ++x) {
            std::uint8_t& m = coverage.at(x, y);
            m = scope_mask ? static_cast<std::uint8_t>(m * scope_mask->at(x, y) / 255) : 0;
        }
    }
}

bool is(const char* text, const char* expected) { return text && std::strcmp(text, expected) == 0; }

void apply_stroke(Pixels& image, const fotaro_stroke& stroke, const ImageView& base, const fotaro_edit_request& request,
                  const std::optional<MaskView>& face, const std::optional<MaskView>& neck,
                  const std::optional<MaskView>& protect) {
    Coverage coverage = rasterize(stroke, image.width, image.height);
    if (is(stroke.scope, "face")) limit_to(coverage, face);
    if (is(stroke.scope, "neck")) limit_to(coverage, neck);
    const double strength = stroke.strength;
    if (is(stroke.tool, "heal")) {
        heal(image, coverage, strength, stroke.texture_preserve, stroke.size / 2);
    } else if (is(stroke.tool, "clone")) {
        if (!stroke.has_source_point || stroke.point_count <= 0) return;
        const double dx = (stroke.source_point.x - stroke.points[0].x) * image.width;
        const double dy = (stroke.source_point.y - stroke.points[0].y) * image.height;
        clone(image, coverage, strength, dx, dy);
    } else if (is(stroke.tool, "erase")) {
        erase(image, coverage, strength, base);
    } else if (is(stroke.tool, "paint")) {
        paint(image, coverage, strength, stroke.color, stroke.texture_preserve);
    } else if (is(stroke.tool, "smooth")) {
        smooth(image, coverage, strength, stroke.texture_preserve, protect);
    } else if (is(stroke.tool, "balance")) {
        balance(image, coverage, strength, request.balance_settings);
    } else {
        throw Failure(std::string("unknown tool: ") + (stroke.tool ? stroke.tool : "(none)"));
    }
}

// A single-tool export: the tool over the mask (or the whole image).
template <typename Tool>
int32_t single_tool(const fotaro_image* image, const fotaro_image* mask, fotaro_image* out, fotaro_retouch_error* error,
                    Tool tool) {
    return guarded(error, [&] {
        Pixels pixels = read_image(image, false);
        const Coverage coverage = coverage_of(mask, pixels.width, pixels.height);
        tool(pixels, coverage);
        hand_out(std::move(pixels), out);
    });
}

}  // namespace

EXPORT int32_t fotaro_retouch_abi_version(void) { return FOTARO_RETOUCH_ABI_VERSION; }

EXPORT int32_t fotaro_retouch_init(const fotaro_retouch_host* table, fotaro_retouch_error* error) {
    return guarded(error, [&] {
        if (!table || table->abi_version != FOTARO_RETOUCH_ABI_VERSION || !table->base_render ||
            !table->single_mask_balance || !table->free_image) {
            throw Failure("host interface is incompatible");
        }
        host = table;
    });
}

EXPORT void fotaro_retouch_free(void* memory) { std::free(memory); }

EXPORT int32_t fotaro_retouch_capabilities(char** json, fotaro_retouch_error* error) {
    return guarded(error, [&] {
        if (!json) throw Failure("json is required");
        char text[160];
        std::snprintf(
            text, sizeof text,
            "{\"manualRetouch\": true, \"neckMask\": true, \"pluginApiVersion\": %d, \"pluginVersion\": \"%s\"}",
            FOTARO_RETOUCH_ABI_VERSION, PLUGIN_VERSION);
        *json = static_cast<char*>(std::malloc(std::strlen(text) + 1));
        if (!*json) throw std::bad_alloc();
        std::strcpy(*json, text);
    });
}

EXPORT int32_t fotaro_retouch_apply_edit_state(const fotaro_image* image, const fotaro_edit_request* request,
                                               fotaro_image* out, fotaro_retouch_error* error) {
    return guarded(error, [&] {
        if (!request || !host) throw Failure("request is required");
        HostImage rendered;
        fotaro_retouch_error host_error{};
        check_host_status(host->base_render(request->context, image, rendered.out(), &host_error), host_error);
        // The strokes work on a copy; erase reads the host's render in place.
        Pixels result = read_image(&rendered.image(), false);
        const ImageView base{rendered.image()};
        const auto face = find_mask(*request, "face", result.width, result.height);
        const auto neck = find_mask(*request, "neck", result.width, result.height);
        const auto protect = find_mask(*request, "protected", result.width, result.height);
        for (int i = 0; i < request->stroke_count; ++i) {
            apply_stroke(result, request->strokes[i], base, *request, face, neck, protect);
        }
        hand_out(std::move(result), out);
    });
}

EXPORT int32_t fotaro_retouch_rasterize_stroke(const fotaro_stroke* stroke, int32_t width, int32_t height,
                                               fotaro_image* out, fotaro_retouch_error* error) {
    return guarded(error, [&] {
        if (!stroke || width <= 0 || height <= 0) throw Failure("stroke and size are required");
        hand_out(rasterize(*stroke, width, height).full(), out);
    });
}

EXPORT int32_t fotaro_retouch_rasterize_mask_strokes(const fotaro_stroke* strokes, int32_t count, int32_t width,
                                                     int32_t height, fotaro_image* out, fotaro_retouch_error* error) {
    return guarded(error, [&] {
        if ((count > 0 && !strokes) || width <= 0 || height <= 0 || !out)
            throw Failure("strokes and size are required");
        *out = {};
        Pixels mask(width, height, 1);
        bool painted = false;
        for (int i = 0; i < count; ++i) {
            const Coverage coverage = rasterize(strokes[i], width, height);
            const bool erasing = is(strokes[i].tool, "erase");
            const double strength = std::clamp(strokes[i].strength, 0.0, 1.0);
            for (int y = coverage.box.y0; y < coverage.box.y1; ++y) {
                for (int x = coverage.box.x0; x < coverage.box.x1; ++x) {
                    const int v = static_cast<int>(std::lround(coverage.at(x, y) * strength));
                    std::uint8_t& m = *mask.at(x, y);
                    m = static_cast<std::uint8_t>(erasing ? m * (255 - v) / 255 : std::max<int>(m, v));
                }
            }
            painted = painted || !erasing;
        }
        const bool any =
            painted && std::any_of(mask.data(), mask.data() + mask.size(), [](std::uint8_t v) { return v; });
        if (any) hand_out(std::move(mask), out);
    });
}

EXPORT int32_t fotaro_retouch_apply_soft_skin(const fotaro_image* image, const fotaro_image* mask, double strength,
                                              double texture_preserve, const char*, fotaro_image* out,
                                              fotaro_retouch_error* error) {
    return single_tool(image, mask, out, error, [&](Pixels& pixels, const Coverage& coverage) {
        smooth(pixels, coverage, strength, texture_preserve, std::nullopt);
    });
}

EXPORT int32_t fotaro_retouch_apply_heal(const fotaro_image* image, const fotaro_image* mask, double strength,
                                         const char*, fotaro_image* out, fotaro_retouch_error* error) {
    return single_tool(image, mask, out, error, [&](Pixels& pixels, const Coverage& coverage) {
        const Box& b = coverage.box;
        heal(pixels, coverage, strength, 0.7, std::min(b.x1 - b.x0, b.y1 - b.y0) / 2.0);
    });
}

EXPORT int32_t fotaro_retouch_apply_clone(const fotaro_image* image, const fotaro_image* mask,
                                          const fotaro_point* source_point, double strength, const char*,
                                          fotaro_image* out, fotaro_retouch_error* error) {
    return single_tool(image, mask, out, error, [&](Pixels& pixels, const Coverage& coverage) {
        if (!source_point) throw Failure("source point is required");
        // The mask's centre is copied from the source point.
        const double cx = (coverage.box.x0 + coverage.box.x1) / 2.0, cy = (coverage.box.y0 + coverage.box.y1) / 2.0;
        clone(pixels, coverage, strength, source_point->x * pixels.width - cx, source_point->y * pixels.height - cy);
    });
}

EXPORT int32_t fotaro_retouch_apply_paint(const fotaro_image* image, const fotaro_image* mask, double strength,
                                          const char* color, double texture_preserve, fotaro_image* out,
                                          fotaro_retouch_error* error) {
    return single_tool(image, mask, out, error, [&](Pixels& pixels, const Coverage& coverage) {
        paint(pixels, coverage, strength, color, texture_preserve);
    });
}
