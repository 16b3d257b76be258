#include "fault_text.h"

#include <gtest/gtest.h>

namespace fotaro::update_sim {
namespace {

using namespace std::chrono_literals;

TEST(FaultText, ReadsEveryKindAndSetting) {
    struct Case {
        const char* text;
        Fault expected;
    };
    const Case cases[] = {
        {"/a=status", {.path = "/a", .kind = FaultKind::status}},
        {"/a=status,status=404,times=-1", {.path = "/a", .kind = FaultKind::status, .status = 404, .times = -1}},
        {"/r=redirect,status=302,location=http://localhost:1/x?y=1",
         {.path = "/r", .kind = FaultKind::redirect, .status = 302, .location = "http://localhost:1/x?y=1"}},
        {"/r=redirect_no_location,status=301", {.path = "/r", .kind = FaultKind::redirect_no_location, .status = 301}},
        {"/f=wrong_bytes", {.path = "/f", .kind = FaultKind::wrong_bytes}},
        {"/f=truncate,bytes=1000", {.path = "/f", .kind = FaultKind::truncate, .bytes = 1000}},
        {"/f=short_body,bytes=0", {.path = "/f", .kind = FaultKind::short_body}},
        {"/f=extra_bytes,bytes=1", {.path = "/f", .kind = FaultKind::extra_bytes, .bytes = 1}},
        {"/f=ignore_range,times=3", {.path = "/f", .kind = FaultKind::ignore_range, .times = 3}},
        {"/f=wrong_content_range", {.path = "/f", .kind = FaultKind::wrong_content_range}},
        {"/f=throttle,delay_ms=5", {.path = "/f", .kind = FaultKind::throttle, .delay = 5ms}},
        {"/f=drip,bytes=1,delay_ms=2000", {.path = "/f", .kind = FaultKind::drip, .bytes = 1, .delay = 2000ms}},
        {"/f=stall,bytes=4096,delay_ms=40000",
         {.path = "/f", .kind = FaultKind::stall, .bytes = 4096, .delay = 40000ms}},
    };
    for (const Case& c : cases) {
        const Fault fault = parse_fault(c.text);
        EXPECT_EQ(fault.path, c.expected.path) << c.text;
        EXPECT_EQ(fault.kind, c.expected.kind) << c.text;
        EXPECT_EQ(fault.status, c.expected.status) << c.text;
        EXPECT_EQ(fault.location, c.expected.location) << c.text;
        EXPECT_EQ(fault.bytes, c.expected.bytes) << c.text;
        EXPECT_EQ(fault.delay, c.expected.delay) << c.text;
        EXPECT_EQ(fault.times, c.expected.times) << c.text;
    }
}

TEST(FaultText, RefusesMalformedForms) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a", "fault without PATH=KIND: /a"},
        {"a=status", "fault path does not start with /: a"},
        {"=status", "fault path does not start with /: "},
        {"/a=", "unknown fault kind: "},
        {"/a=teapot", "unknown fault kind: teapot"},
        {"/a=status,", "fault setting without =: "},
        {"/a=status,status", "fault setting without =: status"},
        {"/a=status,colour=red", "unknown fault setting: colour"},
        {"/a=status,status=99", "fault setting status is no whole number from 100 to 599: 99"},
        {"/a=status,status=600", "fault setting status is no whole number from 100 to 599: 600"},
        {"/a=status,status=5O3", "fault setting status is no whole number from 100 to 599: 5O3"},
        {"/a=truncate,bytes=-1", "fault setting bytes is no whole number from 0 to 1099511627776: -1"},
        {"/a=truncate,bytes=99999999999999999999",
         "fault setting bytes is no whole number from 0 to 1099511627776: 99999999999999999999"},
        {"/a=stall,delay_ms=", "fault setting delay_ms is no whole number from 0 to 1099511627776: "},
        {"/a=status,times=-2", "fault setting times is no whole number from -1 to 1000000: -2"},
        {"/a=status,times=0", "fault setting times is 0: the fault would never apply"},
        {"/a=status,times=1,times=2", "fault setting given twice: times"},
    };
    for (const auto& [text, message] : cases) {
        try {
            parse_fault(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), message);
        }
    }
}

TEST(FaultText, ReadsSignatureFaults) {
    EXPECT_EQ(parse_signature_fault("flipped_byte"), SignatureFault::flipped_byte);
    EXPECT_EQ(parse_signature_fault("base64_text"), SignatureFault::base64_text);
    EXPECT_EQ(parse_signature_fault("length_65"), SignatureFault::length_65);
    EXPECT_EQ(parse_signature_fault("over_4096"), SignatureFault::over_4096);
    EXPECT_THROW(parse_signature_fault("Length_65"), std::invalid_argument);
    EXPECT_THROW(parse_signature_fault(""), std::invalid_argument);
}

}  // namespace
}  // namespace fotaro::update_sim
