/*
 * Checks the layout functions in two ways: against results worked out for one default sheet, and
 * against a slow second implementation. brute_force repeats the two passes and the scoring of the
 * mixed mode, but gets its arrangements from enumerate_grouped and least_free, which recurse
 * without a memo. The last test runs both over several sheets and compares the turns, the size and
 * the rows. The order in which the helpers try rows matters, since ties go to the first one met.
 */
#include "layout/layout_plan.h"

#include "core/errors.h"
#include "layout/layout_params.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

namespace fotaro::layout {
namespace {

// The default sheet's usable area at 300 dpi and the one-inch photo.
constexpr int AVAIL_W = 1747, AVAIL_H = 1157, ONE_W = 295, ONE_H = 413;

TEST(LayoutPlan, CapacityCountsCellsOfPhotoAndGap) {
    EXPECT_EQ(layout_capacity(AVAIL_W, AVAIL_H, ONE_W, ONE_H, 0), (GridSize{2, 5}));
    EXPECT_EQ(layout_capacity(AVAIL_W, AVAIL_H, ONE_H, ONE_W, 0), (GridSize{3, 4}));
    // The gap belongs to the cell, also for the last column: four cells of 413 + 24 need 1748
    // pixels, one more than the sheet has, so three columns remain.
    EXPECT_EQ(layout_capacity(AVAIL_W, AVAIL_H, ONE_H, ONE_W, 24), (GridSize{3, 3}));
    EXPECT_EQ(layout_capacity(100, 100, 101, 10, 0), (GridSize{0, 0}));
    EXPECT_EQ(layout_capacity(100, 100, 90, 90, 20), (GridSize{0, 0}));
}

// The rows cover both ways to choose an orientation. With a gap of 24 the full page holds 10
// upright photos but 9 turned ones, so "auto" changes to portrait, while without a gap 12 turned
// photos beat 10. Ten photos go portrait because no turned grid of at most 3 x 4 makes exactly 10.
TEST(LayoutPlan, CountLayoutsOnTheDefaultSheet) {
    struct Case {
        std::optional<int> count;
        const char* orientation;
        int gap;
        int rows, cols;
        const char* chosen;
    } cases[] = {
        {std::nullopt, "auto", 0, 3, 4, "landscape"},
        {8, "auto", 0, 2, 4, "landscape"},
        {10, "auto", 0, 2, 5, "portrait"},
        {9, "auto", 0, 3, 3, "landscape"},
        {2, "landscape", 0, 2, 1, "landscape"},
        {2, "portrait", 0, 1, 2, "portrait"},
        {std::nullopt, "auto", 24, 2, 5, "portrait"},
        {12, "auto", 0, 3, 4, "landscape"},
        {std::nullopt, "portrait", 0, 2, 5, "portrait"},
        {1, "auto", 0, 1, 1, "landscape"},
        {4, "portrait", 0, 2, 2, "portrait"},
    };
    for (const auto& c : cases) {
        const CountLayout layout = layout_for_count(c.count, c.orientation, AVAIL_W, AVAIL_H, ONE_W, ONE_H, c.gap);
        EXPECT_EQ(std::tuple(layout.rows, layout.cols, layout.orientation), std::tuple(c.rows, c.cols, c.chosen))
            << c.count.value_or(0) << " " << c.orientation << " gap " << c.gap;
        const bool turned = layout.orientation == "landscape";
        EXPECT_EQ(layout.photo_w, turned ? ONE_H : ONE_W);
    }
    // These counts have no complete grid: 7 and 11 are primes longer than any row, and 13 exceeds
    // the larger capacity of 12.
    for (int count : {7, 11, 13})
        EXPECT_THROW(layout_for_count(count, "auto", AVAIL_W, AVAIL_H, ONE_W, ONE_H, 0), InvalidValue) << count;
    // Caught by hand because the message is checked too, which EXPECT_THROW alone does not do.
    try {
        layout_for_count(std::nullopt, "auto", 100, 100, ONE_W, ONE_H, 0);
        FAIL();
    } catch (const InvalidValue& error) {
        EXPECT_STREQ(error.what(), MESSAGE_NO_FIT);
    }
}

TEST(LayoutPlan, MixedRowsOnTheDefaultSheet) {
    // Two turned two-inch photos make a row of 2 x 579 = 1158, four upright one-inch photos one of
    // 4 x 295 = 1180. Both rows are 413 high, 826 together.
    const MixedLayout a = layout_mixed_rows(4, 2, AVAIL_W, AVAIL_H, 300, 0);
    EXPECT_FALSE(a.one_turned);
    EXPECT_TRUE(a.two_turned);
    EXPECT_EQ(std::tuple(a.two_w, a.two_h), std::tuple(579, 413));
    EXPECT_EQ(a.rows, (std::vector<MixedRow>{{0, 2, 1158}, {4, 0, 1180}}));
    EXPECT_EQ(std::tuple(a.width, a.height), std::tuple(1180, 826));

    // Six upright photos would be 1770 wide, and splitting them makes three rows of at least 413,
    // too high for 1157. Turned, they take two rows of 295, and 413 + 2 x 295 = 1003. The row of 2
    // stands above the row of 4 because the search tries smaller rows first and drops the equally
    // large reverse order.
    const MixedLayout b = layout_mixed_rows(6, 2, AVAIL_W, AVAIL_H, 300, 0);
    EXPECT_TRUE(b.one_turned);
    EXPECT_TRUE(b.two_turned);
    ASSERT_EQ(b.rows.size(), 3u);
    EXPECT_EQ(std::tuple(b.rows[0].one_inch, b.rows[0].two_inch), std::tuple(0, 2));
    EXPECT_EQ(std::tuple(b.rows[1].one_inch, b.rows[1].two_inch), std::tuple(2, 0));
    EXPECT_EQ(std::tuple(b.rows[2].one_inch, b.rows[2].two_inch), std::tuple(4, 0));
    EXPECT_EQ(std::tuple(b.width, b.height), std::tuple(1652, 1003));

    // The photos alone cover 2174858 pixels and the area has 2021279, so no arrangement can exist.
    EXPECT_THROW(layout_mixed_rows(10, 4, AVAIL_W, AVAIL_H, 300, 0), InvalidValue);
}

// ---- the search against a plain enumeration ----------------------------------

struct Found {
    int height = 0, width = 0;
    std::vector<MixedRow> rows;
};

// Every complete arrangement of the grouped rule, in search order, without memo.
void enumerate_grouped(int one, int two, int w1, int h1, int w2, int h2, int avail_w, int avail_h, int gap,
                       const std::function<void(const Found&)>& emit) {
    // A std::function, so that the lambda can call itself by name. path holds the rows chosen so
    // far from the top, each with its height, and is restored after every step.
    std::function<void(int, int, std::vector<std::pair<MixedRow, int>>&)> walk =
        [&](int a, int b, std::vector<std::pair<MixedRow, int>>& path) {
            if (a == 0 && b == 0) {
                Found found;
                for (std::size_t i = 0; i < path.size(); ++i) {
                    found.height += path[i].second + (i ? gap : 0);
                    found.width = std::max(found.width, path[i].first.width);
                    found.rows.push_back(path[i].first);
                }
                // Only arrangements whose every tail fits, as the search keeps them.
                int tail = 0;
                // Counts up from the bottom row; the test before the decrement keeps the unsigned
                // index from wrapping. The last tail is the whole stack, so this also enforces the
                // sheet height.
                for (std::size_t i = path.size(); i-- > 0;) {
                    tail += path[i].second + (i + 1 < path.size() ? gap : 0);
                    if (tail > avail_h) return;
                }
                emit(found);
                return;
            }
            for (int p = 0; p <= a; ++p)
                for (int q = 0; q <= b; ++q) {
                    // The same row rule as the grouped search: one-inch photos have to wait until
                    // no two-inch photo is left.
                    if ((p == 0 && q == 0) || (p > 0 && q > 0) || (p > 0 && b > 0)) continue;
                    const int width = p * w1 + q * w2 + (p + q - 1) * gap;
                    if (width > avail_w) continue;
                    path.push_back({MixedRow{p, q, width}, std::max(p ? h1 : 0, q ? h2 : 0)});
                    walk(a - p, b - q, path);
                    path.pop_back();
                }
        };
    std::vector<std::pair<MixedRow, int>> path;
    walk(one, two, path);
}

// The free rule: every state keeps only its least (height, width), first met.
std::optional<Found> least_free(int a, int b, int w1, int h1, int w2, int h2, int avail_w, int avail_h, int gap) {
    // Nothing left to place is a success with no rows, unlike the empty optional, which means no
    // fit.
    if (a == 0 && b == 0) return Found{};
    std::optional<Found> best;
    for (int p = 0; p <= a; ++p)
        for (int q = 0; q <= b; ++q) {
            if (p == 0 && q == 0) continue;
            const int width = p * w1 + q * w2 + (p + q - 1) * gap;
            if (width > avail_w) continue;
            const auto rest = least_free(a - p, b - q, w1, h1, w2, h2, avail_w, avail_h, gap);
            if (!rest) continue;
            Found found{std::max(p ? h1 : 0, q ? h2 : 0) + rest->height + (rest->rows.empty() ? 0 : gap),
                        std::max(width, rest->width),
                        {MixedRow{p, q, width}}};
            found.rows.insert(found.rows.end(), rest->rows.begin(), rest->rows.end());
            if (found.height > avail_h) continue;
            // The strict comparison keeps the first of equal sizes, as the search does; with <=
            // the rows could differ although the size agrees.
            if (!best || std::pair(found.height, found.width) < std::pair(best->height, best->width)) best = found;
        }
    return best;
}

std::optional<MixedLayout> brute_force(int one, int two, int avail_w, int avail_h, int gap) {
    // Pixel sizes of the two presets at 300 dpi, which must agree with the dpi that the comparing
    // test passes to layout_mixed_rows.
    const int w1 = 295, h1 = 413, w2 = 413, h2 = 579;
    for (bool grouped : {true, false}) {
        std::optional<MixedLayout> best;
        std::tuple<int, int, int> best_score;
        for (const auto& [t1, t2] : {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
            const int a_w = t1 ? h1 : w1, a_h = t1 ? w1 : h1, b_w = t2 ? h2 : w2, b_h = t2 ? w2 : h2;
            const auto consider = [&](const Found& f) {
                const int fw = avail_w - f.width, fh = avail_h - f.height;
                // Same order of criteria as in mixed_pass: the turned one-inch photo counts
                // against a layout in the grouped pass alone.
                const std::tuple<int, int, int> score{grouped && t1, std::abs(fw - fh), fw + fh};
                if (best && score >= best_score) return;
                best_score = score;
                best = MixedLayout{a_w, a_h, b_w, b_h, t1, t2, f.rows, f.width, f.height};
            };
            // The enumeration also emits arrangements of equal size, which the search drops. Both
            // end with the first one, because consider refuses equal scores.
            if (grouped) {
                enumerate_grouped(one, two, a_w, a_h, b_w, b_h, avail_w, avail_h, gap, consider);
            } else if (auto f = least_free(one, two, a_w, a_h, b_w, b_h, avail_w, avail_h, gap)) {
                consider(*f);
            }
        }
        // Any grouped result ends the search, even if shared rows would leave more even space.
        if (best) return best;
    }
    return std::nullopt;
}

// Five sheets with 36 pairs of counts make 180 cases, with and without gaps and in both sheet
// directions. Counts stop at 6 because the helpers solve the same states again and again.
TEST(LayoutPlan, MixedSearchMatchesPlainEnumeration) {
    struct Sheet {
        int avail_w, avail_h, gap;
    } sheets[] = {{AVAIL_W, AVAIL_H, 0}, {AVAIL_W, AVAIL_H, 24}, {1157, 1747, 0}, {2433, 3460, 12}, {900, 1300, 0}};
    int compared = 0;
    for (const Sheet& s : sheets) {
        for (int one = 1; one <= 6; ++one) {
            for (int two = 1; two <= 6; ++two) {
                const auto expected = brute_force(one, two, s.avail_w, s.avail_h, s.gap);
                std::optional<MixedLayout> got;
                try {
                    got = layout_mixed_rows(one, two, s.avail_w, s.avail_h, 300, s.gap);
                } catch (const InvalidValue&) {
                }
                // Fatal on purpose: when one side found a layout and the other did not, reading
                // expected further down would be invalid.
                ASSERT_EQ(got.has_value(), expected.has_value()) << one << "+" << two << " on " << s.avail_w;
                if (!got) continue;
                ++compared;
                EXPECT_EQ(std::tuple(got->one_turned, got->two_turned, got->width, got->height),
                          std::tuple(expected->one_turned, expected->two_turned, expected->width, expected->height))
                    << one << "+" << two << " on " << s.avail_w;
                EXPECT_EQ(got->rows, expected->rows) << one << "+" << two << " on " << s.avail_w;
            }
        }
    }
    // Cases where both sides find nothing agree trivially, so enough real layouts must have been
    // compared.
    EXPECT_GT(compared, 60);
}

}  // namespace
}  // namespace fotaro::layout
