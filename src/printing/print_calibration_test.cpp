#include "printing/print_calibration.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace fotaro::printing {
namespace {

namespace fs = std::filesystem;

TEST(PrintCalibration, MeasuresGiveTheInverseScaleOnThePapersAxes) {
    testing::TempDir dir;
    PrintCalibrationStore store(dir.path());
    EXPECT_FALSE(store.correction("P", "A4"));
    const json portrait = store.apply("P", "A4", false, {100, 101}, {100, 99});
    EXPECT_DOUBLE_EQ(portrait["scale_x"], 100 / 101.0);
    EXPECT_DOUBLE_EQ(portrait["scale_y"], 100 / 99.0);
    EXPECT_EQ(portrait["measured_x_mm"], 101.0);

    // Landscape: the horizontal ruler lies on the long edge.
    store.apply("P", "6寸", true, {100, 102}, {60, 59.4});
    const auto landscape = store.correction("P", "6寸");
    ASSERT_TRUE(landscape);
    EXPECT_DOUBLE_EQ(landscape->scale_x, 60 / 59.4);
    EXPECT_DOUBLE_EQ(landscape->scale_y, 100 / 102.0);
    const auto a4 = store.correction("P", "A4");
    ASSERT_TRUE(a4);
    EXPECT_DOUBLE_EQ(a4->scale_x, 100 / 101.0);
}

TEST(PrintCalibration, MeasuresOutsideFivePercentAreRefused) {
    testing::TempDir dir;
    PrintCalibrationStore store(dir.path());
    const struct {
        RulerMeasure horizontal, vertical;
        bool accepted;
    } cases[] = {
        {{100, 95}, {100, 105}, true},
        {{80, 76}, {100, 100}, true},
        {{100, 94.9}, {100, 100}, false},
        {{100, 100}, {100, 105.1}, false},
        {{80, 85}, {100, 100}, false},
        {{100, 0}, {100, 100}, false},
        {{100, std::nan("")}, {100, 100}, false},
        {{5, 5}, {100, 100}, false},
    };
    for (const auto& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(store.apply("P", "A4", false, c.horizontal, c.vertical)) << c.horizontal.measured_mm;
            continue;
        }
        try {
            store.apply("Q", "A4", false, c.horizontal, c.vertical);
            ADD_FAILURE() << "accepted " << c.horizontal.measured_mm << " / " << c.vertical.measured_mm;
        } catch (const InvalidValue& error) {
            EXPECT_STREQ(error.what(), "测量值必须在标尺长度的 95%–105% 之间");
        }
    }
    EXPECT_FALSE(store.correction("Q", "A4"));
    EXPECT_THROW(store.apply("", "A4", false, {100, 100}, {100, 100}), InvalidValue);
}

TEST(PrintCalibration, ResetRemovesAPaperOrThePrinter) {
    testing::TempDir dir;
    PrintCalibrationStore store(dir.path());
    store.apply("P", "A4", false, {100, 101}, {100, 99});
    store.apply("P", "A5", false, {100, 101}, {100, 99});
    store.apply("R", "A4", false, {100, 101}, {100, 99});
    EXPECT_TRUE(store.reset("P", "A4"));
    EXPECT_FALSE(store.reset("P", "A4"));
    EXPECT_FALSE(store.correction("P", "A4"));
    EXPECT_TRUE(store.correction("P", "A5"));
    EXPECT_TRUE(store.reset("P", ""));
    EXPECT_FALSE(store.reset("Nobody", ""));
    EXPECT_EQ(store.load()["printers"], (json{{"R", {{"A4", store.load()["printers"]["R"]["A4"]}}}}));
}

TEST(PrintCalibration, DamagedFileIsRecoveredFromTheBackup) {
    testing::TempDir dir;
    PrintCalibrationStore store(dir.path());
    store.apply("P", "A4", false, {100, 101}, {100, 99});
    store.apply("P", "A5", false, {100, 102}, {100, 98});  // the backup now holds A4 alone
    const fs::path file = dir / PRINT_CALIBRATION_FILE_NAME;
    const struct {
        const char* name;
        std::string content;
    } damages[] = {
        {"truncated", "{\"printers\": {"},
        {"scale out of range", R"({"printers": {"P": {"A4": {"ruler_x_mm": 100, "ruler_y_mm": 100,
            "measured_x_mm": 120, "measured_y_mm": 100}}}})"},
        {"not an object", "[1, 2]"},
    };
    for (const auto& damage : damages) {
        write_file_atomic(file, damage.content);
        const json recovered = store.load();
        EXPECT_TRUE(recovered["printers"]["P"].contains("A4")) << damage.name;
        EXPECT_FALSE(recovered["printers"]["P"].contains("A5")) << damage.name;
        EXPECT_EQ(read_file_bytes(file), read_file_bytes(dir / (std::string(PRINT_CALIBRATION_FILE_NAME) + ".bak")))
            << damage.name;
    }
    fs::remove(dir / (std::string(PRINT_CALIBRATION_FILE_NAME) + ".bak"));
    write_file_atomic(file, "garbage");
    EXPECT_EQ(store.load(), (json{{"printers", json::object()}}));
    store.apply("P", "A4", false, {100, 100.5}, {100, 100});
    EXPECT_TRUE(store.correction("P", "A4"));
}

TEST(PrintCalibration, ConcurrentAppliesKeepEveryPrinter) {
    testing::TempDir dir;
    PrintCalibrationStore store(dir.path());
    std::vector<std::thread> threads;
    for (const char* printer : {"Left", "Right"})
        threads.emplace_back([&store, printer] {
            for (int i = 0; i < 20; ++i)
                store.apply(printer, "A" + std::to_string(4 + i % 2), false, {100, 101}, {100, 99});
        });
    for (auto& thread : threads) thread.join();
    const json printers = PrintCalibrationStore(dir.path()).load()["printers"];
    for (const char* printer : {"Left", "Right"}) {
        EXPECT_TRUE(printers[printer].contains("A4")) << printer;
        EXPECT_TRUE(printers[printer].contains("A5")) << printer;
    }
}

TEST(PrintCalibration, StoreLimitsAreKept) {
    testing::TempDir dir;
    PrintCalibrationStore store(dir.path());
    for (std::size_t i = 0; i < MAX_CALIBRATED_PAPERS; ++i)
        store.apply("P", "paper " + std::to_string(i), false, {100, 100}, {100, 100});
    EXPECT_THROW(store.apply("P", "one more", false, {100, 100}, {100, 100}), InvalidValue);
    EXPECT_NO_THROW(store.apply("P", "paper 0", false, {100, 101}, {100, 100}));
    EXPECT_THROW(store.apply(std::string(MAX_CALIBRATION_NAME_BYTES + 1, 'x'), "A4", false, {100, 100}, {100, 100}),
                 InvalidValue);
    EXPECT_THROW(validate_print_calibration(json{{"printers", {{"P", {{std::string(300, 'y'), json::object()}}}}}}),
                 InvalidValue);
}

// Printers that are gone do not hold places: at the limit their entries give
// way to a printer that exists, never to one that does not.
TEST(PrintCalibration, PrintersThatAreGoneDoNotCountTowardTheLimit) {
    testing::TempDir dir;
    PrintCalibrationStore store(dir.path());
    for (std::size_t i = 0; i + 1 < MAX_CALIBRATED_PRINTERS; ++i)
        store.apply("gone " + std::to_string(i), "A4", false, {100, 100}, {100, 100});
    store.apply("kept", "A4", false, {100, 100}, {100, 100});
    const auto exists = [](const std::string& name) { return name.rfind("gone", 0) != 0; };
    EXPECT_THROW(store.apply("another", "A4", false, {100, 100}, {100, 100}), InvalidValue);
    EXPECT_NO_THROW(store.apply("another", "A4", false, {100, 100}, {100, 100}, exists));
    const json printers = store.load()["printers"];
    EXPECT_EQ(printers.size(), 2u);
    EXPECT_TRUE(printers.contains("kept"));
    EXPECT_TRUE(printers.contains("another"));
}

}  // namespace
}  // namespace fotaro::printing
