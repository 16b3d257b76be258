#include "generation/result_urls.h"

#include <gtest/gtest.h>

#include <string>

namespace fotaro {
namespace {

std::string joined(const std::vector<std::string>& urls) {
    std::string text;
    for (const std::string& url : urls) text += (text.empty() ? "" : " ") + url;
    return text;
}

TEST(ResultUrls, FoundUnderAddressNamesAndInsideOutputContainers) {
    struct Case {
        const char* answer;
        const char* urls;
    } cases[] = {
        // outputs answer: data is an array of objects with an address member each, in array order
        {R"({"code": 0, "msg": "success", "data": [{"fileUrl": "https://h/b.png", "fileType": "png"},
            {"fileUrl": "https://h/a.png", "fileType": "png"}]})",
         "https://h/b.png https://h/a.png"},
        {R"({"data": [{"url": "https://h/1.png"}, {"download_url": "https://h/2.png"},
            {"Output-Url": "https://h/3.png"}, {"resultUrl": "https://h/4.png"}]})",
         "https://h/1.png https://h/2.png https://h/3.png https://h/4.png"},
        // the same address under file_url and inside outputs is collected once
        {R"({"file_url": "https://h/a.png", "outputs": ["https://h/a.png", "https://h/c.png"]})",
         "https://h/a.png https://h/c.png"},
        // plain texts inside containers, at any depth below them
        {R"({"images": ["http://h/plain.png", "not an address", 12]})", "http://h/plain.png"},
        {R"({"data": {"nodeOutputs": {"9": {"images": [{"name": "x"}, "https://h/n.webp"]}}}})", "https://h/n.webp"},
        {R"({"result": "https://h/r.jpg", "output_data": {"deep": {"er": "https://h/d.jpg"}}})",
         "https://h/r.jpg https://h/d.jpg"},
        {R"({"files": {"list": [["https://h/f1.png"], ["https://h/f2.png"]]}})", "https://h/f1.png https://h/f2.png"},
        // an address member holding an array: each element
        {R"({"url": ["https://h/u1.png", {"x": "https://h/no.png"}, "https://h/u2.png"]})",
         "https://h/u1.png https://h/u2.png"},
        // only http and https, and only texts outside containers under an address name
        {R"({"url": "ftp://h/a.png", "images": ["ftp://h/b.png", "HTTPS://h/c.png"], "fileUrl": 3})", ""},
        {R"({"data": {"link": "https://h/not-collected.png"}, "list": ["https://h/neither.png"]})", ""},
        {R"("https://h/bare.png")", ""},
        {R"(["https://h/top.png"])", ""},
        {"null", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(joined(get_result_urls(ordered_json::parse(c.answer))), c.urls) << c.answer;
}

TEST(ResultUrls, ManyAddressesInDocumentOrder) {
    ordered_json answer = {{"data", ordered_json::array()}};
    std::string expected;
    for (int i = 2000; i > 0; --i) {
        const std::string url = "https://h/" + std::to_string(i) + ".png";
        answer["data"].push_back({{"fileUrl", url}});
        answer["data"].push_back({{"url", url}});
        expected += (expected.empty() ? "" : " ") + url;
    }
    EXPECT_EQ(joined(get_result_urls(answer)), expected);
}

}  // namespace
}  // namespace fotaro
