#include "platform/printer_dialog.h"

#include <gtest/gtest.h>

namespace fotaro::platform {
namespace {

using Fields = std::vector<std::pair<std::string, DeviceModeValue>>;

// The fields beyond DeviceName, Orientation and Copies (always present) that
// the settings' options give.
Fields optional_fields(const std::map<std::string, std::string>& options) {
    Fields fields = device_mode_fields("P", {options, 0, 0, false, 1});
    std::erase_if(fields, [](const auto& field) {
        return field.first == "DeviceName" || field.first == "Orientation" || field.first == "Copies";
    });
    return fields;
}

TEST(DeviceModeFields, OptionsMapToTheFieldsOfTheSameMeaning) {
    const struct {
        std::map<std::string, std::string> options;
        Fields fields;
    } cases[] = {
        {{}, {}},
        {{{"PageSize", "A4"}, {"media", "iso_a5_148x210mm"}}, {{"FormName", "A4"}, {"PaperSize", "A4"}}},
        {{{"media", "Custom.102x152mm"}}, {{"FormName", "Custom.102x152mm"}, {"PaperSize", "Custom.102x152mm"}}},
        {{{"Resolution", "600dpi"}}, {{"PrintQuality", 600LL}, {"YResolution", 600LL}}},
        {{{"Resolution", "360x720dpi"}}, {{"PrintQuality", 360LL}, {"YResolution", 720LL}}},
        {{{"Resolution", "fine"}}, {}},
        {{{"print-quality", "3"}}, {{"PrintQuality", -1LL}}},
        {{{"print-quality", "5"}}, {{"PrintQuality", -4LL}}},
        {{{"ColorModel", "Gray"}}, {{"Color", 1LL}}},
        {{{"ColorModel", "RGB"}}, {{"Color", 2LL}}},
        {{{"print-color-mode", "monochrome"}}, {{"Color", 1LL}}},
        {{{"Duplex", "None"}}, {{"Duplex", 1LL}}},
        {{{"Duplex", "DuplexNoTumble"}}, {{"Duplex", 2LL}}},
        {{{"Duplex", "DuplexTumble"}}, {{"Duplex", 3LL}}},
        {{{"sides", "two-sided-short-edge"}}, {{"Duplex", 3LL}}},
        {{{"sides", "one-sided"}}, {{"Duplex", 1LL}}},
        {{{"MediaType", "Glossy"}}, {{"MediaType", "Glossy"}}},
        {{{"media-type", "photographic"}}, {{"MediaType", "photographic"}}},
    };
    for (const auto& c : cases) {
        std::string names;
        for (const auto& [name, value] : c.options) names += name + "=" + value + " ";
        EXPECT_EQ(optional_fields(c.options), c.fields) << names;
    }
}

TEST(DeviceModeFields, PaperOrientationAndCopiesInTheDeviceModeOrder) {
    const Fields fields = device_mode_fields("FotaroPDF", {{{"PageSize", "A5"}}, 148.04, 210.0, true, 3});
    const Fields expected = {
        {"DeviceName", "FotaroPDF"}, {"FormName", "A5"},     {"Orientation", 2LL}, {"PaperSize", "A5"},
        {"PaperLength", 2100LL},     {"PaperWidth", 1480LL}, {"Copies", 3LL}};
    EXPECT_EQ(fields, expected);
    EXPECT_EQ(device_mode_fields("P", {})[1], (std::pair<std::string, DeviceModeValue>{"Orientation", 1LL}));
}

}  // namespace
}  // namespace fotaro::platform
