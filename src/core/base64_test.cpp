#include "core/base64.h"

#include <gtest/gtest.h>

namespace fotaro {
namespace {

TEST(Base64, RoundTripsBothAlphabets) {
    struct Case {
        std::string bytes, standard, url_safe;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg=="},
        {"fo", "Zm8=", "Zm8="},
        {"foo", "Zm9v", "Zm9v"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.standard);
        EXPECT_EQ(base64_encode(c.bytes, Base64Alphabet::URL_SAFE), c.url_safe);
        EXPECT_EQ(base64_decode(c.standard), c.bytes);
        EXPECT_EQ(base64_decode(c.url_safe, Base64Alphabet::URL_SAFE), c.bytes);
    }
}

TEST(Base64, StrictDecodingRefusesSloppyText) {
    for (const char* text : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v\n", " Zm9v", "Zm=v", "-_-_", "Zm9v===="})
        EXPECT_FALSE(base64_decode(text).has_value()) << text;
    EXPECT_FALSE(base64_decode("+/+/", Base64Alphabet::URL_SAFE).has_value());
}

}  // namespace
}  // namespace fotaro
