/*
 * Picks print layouts by trying candidates and keeping the one with the best score. For a single
 * photo size, layout_for_count asks count_candidate about one or both orientations and compares
 * the answers. For two sizes, layout_mixed_rows runs mixed_pass with the kinds in separate rows,
 * and with shared rows if that finds nothing; a pass tries four turn combinations, each through
 * its own MixedSearch. Inside the helpers an empty optional means no fit, which the two public
 * layout functions turn into InvalidValue.
 */
#include "layout/layout_plan.h"

#include "core/errors.h"
#include "core/id_photo_vocabulary.h"
#include "layout/layout_params.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace fotaro::layout {
namespace {

// Any mode other than "landscape" is laid out upright. Eight 295 x 413 photos, turned, on 1747 x
// 1157 without a gap: 3 rows of 4 fit, one row would need 8 columns and 3 does not divide 8, so
// the result is 2 x 4.
std::optional<CountLayout> count_candidate(std::optional<int> count, const std::string& mode, int avail_w, int avail_h,
                                           int normal_w, int normal_h, int gap_px) {
    const bool turned = mode == "landscape";
    const int photo_w = turned ? normal_h : normal_w, photo_h = turned ? normal_w : normal_h;
    const GridSize fit = layout_capacity(avail_w, avail_h, photo_w, photo_h, gap_px);
    const int capacity = fit.rows * fit.cols;
    if (capacity == 0) return std::nullopt;
    CountLayout layout{fit.rows, fit.cols, photo_w, photo_h, mode, capacity, 0};
    if (!count) {
        layout.area = std::int64_t(fit.rows) * photo_h * fit.cols * photo_w;
        return layout;
    }
    if (*count > capacity) return std::nullopt;
    std::optional<std::tuple<std::int64_t, std::int64_t, int>> best;
    // A count of zero or less never enters the loop and ends as no fit.
    for (int r = 1; r <= std::min(fit.rows, *count); ++r) {
        if (*count % r != 0 || *count / r > fit.cols) continue;
        const int c = *count / r;
        const std::int64_t grid_w = std::int64_t(c) * (photo_w + gap_px), grid_h = std::int64_t(r) * (photo_h + gap_px);
        // The product comes out the same for every divisor of count, so the difference of the
        // sides decides. Two turned photos make 826 x 295 or 413 x 590; the differences are 531
        // and 177, so two rows of one win.
        const std::tuple<std::int64_t, std::int64_t, int> key{grid_w * grid_h, std::llabs(grid_w - grid_h),
                                                              turned ? r : c};
        if (best && key >= *best) continue;
        best = key;
        layout.rows = r;
        layout.cols = c;
        layout.area = grid_w * grid_h;
    }
    if (!best) return std::nullopt;
    return layout;
}

// ---- mixed rows ----------------------------------------------------------------

struct Arrangement {
    int height = 0;
    int width = 0;
    std::vector<MixedRow> rows;
};

struct Sizes {
    int w1, h1, w2, h2;
};

// The search over (remaining one-inch, remaining two-inch) of one pass and one
// turn combination, memoised per state.
class MixedSearch {
public:
    MixedSearch(Sizes sizes, int avail_w, int avail_h, int gap, bool grouped)
        : s_(sizes), avail_w_(avail_w), avail_h_(avail_h), gap_(gap), grouped_(grouped) {}

    // The reference points into memo_ and stays valid through later inserts, as std::map does not
    // move its elements, but not beyond the life of this object. search calls back here for
    // smaller states, so a result is complete before it is stored.
    const std::vector<Arrangement>& arrangements(int one, int two) {
        auto found = memo_.find({one, two});
        if (found != memo_.end()) return found->second;
        std::vector<Arrangement> result = search(one, two);
        return memo_.emplace(std::pair{one, two}, std::move(result)).first->second;
    }

private:
    std::vector<Arrangement> search(int one, int two) {
        // One empty arrangement says that all photos are placed; an empty list says that the rest
        // cannot fit.
        if (one == 0 && two == 0) return {Arrangement{}};
        std::vector<Arrangement> found;  // first of each (height, width), in the order met
        std::set<std::pair<int, int>> keys;
        for (int p = 0; p <= one; ++p) {
            for (int q = 0; q <= two; ++q) {
                // A row without photos would leave the state unchanged and recurse without end.
                if (p == 0 && q == 0) continue;
                // While two-inch photos remain, a grouped row may hold nothing else, which is what
                // puts them on top.
                if (grouped_ && ((p > 0 && q > 0) || (p > 0 && two > 0))) continue;
                const int row_w = p * s_.w1 + q * s_.w2 + (p + q - 1) * gap_;
                if (row_w > avail_w_) continue;
                const int row_h = std::max(p > 0 ? s_.h1 : 0, q > 0 ? s_.h2 : 0);
                for (const Arrangement& rest : arrangements(one - p, two - q)) {
                    const int height = row_h + rest.height + (rest.rows.empty() ? 0 : gap_);
                    const int width = std::max(row_w, rest.width);
                    if (height > avail_h_) continue;
                    // Later steps compare height and width alone, so a second arrangement of the
                    // same size could never win.
                    if (!keys.insert({height, width}).second) continue;
                    Arrangement arrangement{height, width, {MixedRow{p, q, row_w}}};
                    arrangement.rows.insert(arrangement.rows.end(), rest.rows.begin(), rest.rows.end());
                    found.push_back(std::move(arrangement));
                }
            }
        }
        // The free pass carries one arrangement per state, the lowest and then the narrowest,
        // which keeps the lists short. mixed_pass therefore compares just one result per turn
        // combination there, while the grouped pass offers it every distinct size.
        if (!grouped_ && found.size() > 1) {
            auto least = std::min_element(found.begin(), found.end(), [](const Arrangement& a, const Arrangement& b) {
                return std::pair(a.height, a.width) < std::pair(b.height, b.width);
            });
            found = {std::move(*least)};
        }
        return found;
    }

    Sizes s_;
    int avail_w_, avail_h_, gap_;
    bool grouped_;
    std::map<std::pair<int, int>, std::vector<Arrangement>> memo_;
};

std::optional<MixedLayout> mixed_pass(bool grouped, int one_count, int two_count, int avail_w, int avail_h, int dpi,
                                      int gap_px) {
    const PhotoSize* one = find_photo_size("一寸");
    const PhotoSize* two = find_photo_size("二寸");
    if (!one || !two) throw std::logic_error("photo size presets lack 一寸 or 二寸");
    const int w1 = mm_to_px(one->width_mm, dpi), h1 = mm_to_px(one->height_mm, dpi);
    const int w2 = mm_to_px(two->width_mm, dpi), h2 = mm_to_px(two->height_mm, dpi);
    std::optional<MixedLayout> best;
    std::tuple<int, int, int> best_score;
    for (const auto& [one_turned, two_turned] : {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
        const Sizes sizes{one_turned ? h1 : w1, one_turned ? w1 : h1, two_turned ? h2 : w2, two_turned ? w2 : h2};
        // The memo is keyed by counts without sizes, so a search cannot be reused for another turn
        // combination.
        MixedSearch search(sizes, avail_w, avail_h, gap_px, grouped);
        for (const Arrangement& a : search.arrangements(one_count, two_count)) {
            const int free_w = avail_w - a.width, free_h = avail_h - a.height;
            // Smaller is better. For 4 + 2 photos on 1747 x 1157 at 300 dpi, turning the two-inch
            // ones leaves 567 by 331 free, a difference of 236; upright they leave 567 by 165, a
            // difference of 402, and lose. On equal scores the earlier combination stays.
            const std::tuple<int, int, int> score{grouped && one_turned ? 1 : 0, std::abs(free_w - free_h),
                                                  free_w + free_h};
            if (best && score >= best_score) continue;
            best_score = score;
            best =
                MixedLayout{sizes.w1, sizes.h1, sizes.w2, sizes.h2, one_turned, two_turned, a.rows, a.width, a.height};
        }
    }
    return best;
}

}  // namespace

GridSize layout_capacity(int avail_w, int avail_h, int photo_w, int photo_h, int gap_px) {
    // The division below can still give 0: a 90 pixel photo with a gap of 20 passes this check in
    // 100 pixels, but its cell of 110 does not fit. Photo side plus gap must not be zero.
    if (photo_w > avail_w || photo_h > avail_h) return {0, 0};
    return {avail_h / (photo_h + gap_px), avail_w / (photo_w + gap_px)};
}

CountLayout layout_for_count(std::optional<int> count, const std::string& orientation, int avail_w, int avail_h,
                             int normal_w, int normal_h, int gap_px) {
    const auto candidate = [&](const char* mode) {
        return count_candidate(count, mode, avail_w, avail_h, normal_w, normal_h, gap_px);
    };
    std::optional<CountLayout> chosen;
    if (orientation == "portrait" || orientation == "landscape") {
        chosen = candidate(orientation.c_str());
    } else {
        chosen = candidate("portrait");
        std::optional<CountLayout> landscape = candidate("landscape");
        if (!chosen) {
            chosen = std::move(landscape);
        } else if (landscape) {
            // Negating the second member reverses its order: with a count, less area wins and then
            // more capacity; without one, more capacity and then less area. Eight 295 x 413 photos
            // cover 974680 either way, so the turned grid wins with room for 12 against 10. A full
            // tie stays portrait.
            const bool better =
                count ? std::pair(landscape->area, -landscape->capacity) < std::pair(chosen->area, -chosen->capacity)
                      : std::pair(landscape->capacity, -landscape->area) > std::pair(chosen->capacity, -chosen->area);
            if (better) chosen = std::move(landscape);
        }
    }
    if (!chosen) throw InvalidValue(MESSAGE_NO_FIT);
    return *chosen;
}

MixedLayout layout_mixed_rows(int one_count, int two_count, int avail_w, int avail_h, int dpi, int gap_px) {
    for (bool grouped : {true, false})
        if (auto layout = mixed_pass(grouped, one_count, two_count, avail_w, avail_h, dpi, gap_px)) return *layout;
    throw InvalidValue(MESSAGE_NO_FIT);
}

}  // namespace fotaro::layout
