#include "generation/realtime_progress.h"

#include <gtest/gtest.h>

#include <string>

namespace fotaro {
namespace {

// The record as JSON text, or "nothing".
std::string record_text(const std::optional<RealtimeProgress>& progress) {
    return progress ? progress->to_json().dump() : "nothing";
}

TEST(RealtimeProgress, Normalisation) {
    struct Case {
        const char* message;
        const char* record;
    } cases[] = {
        // a percentage given outright, top level before data
        {R"({"percent": 42, "node_name": " upscale "})", R"({"percent":42,"node_name":"upscale"})"},
        {R"({"totalPercent": "0.5"})", R"({"percent":50})"},
        {R"({"progressPercent": "7%", "data": {"percent": 90}})", R"({"percent":7})"},
        {R"({"data": {"total_progress": 61}, "nodeName": "KSampler"})", R"({"percent":61,"node_name":"KSampler"})"},
        {R"({"percent": "x", "totalProgress": 33})", R"({"percent":33})"},
        // the node named at the top level, else anywhere
        {R"({"percent": 5, "nodeName": "", "currentNode": "Save"})", R"({"percent":5,"node_name":"Save"})"},
        {R"({"percent": 5, "data": {"info": {"current_node_name": "Load"}}})", R"({"percent":5,"node_name":"Load"})"},
        // synthesised from node counts
        {R"({"completedNodes": 3, "totalNodes": 10, "nodeProgress": 50})", R"({"percent":35})"},
        {R"({"completedNodes": [1, 2], "totalNodes": [1, 2, 3, 4]})", R"({"percent":50})"},
        {R"({"completed_nodes": 0, "completedNodes": 1, "total_nodes": 4, "data": {"node_inner": 0.5}})",
         R"({"percent":38})"},
        {R"({"completed_nodes": "2", "total_nodes": "8"})", R"({"percent":25})"},
        {R"({"completed_nodes": 10, "total_nodes": 10, "nodeProgress": 50})", R"({"percent":100})"},
        {R"({"completed_nodes": 0, "total_nodes": 4})", "nothing"},
        {R"({"completed_nodes": 0, "total_nodes": 4, "nodeProgress": 50})", "nothing"},
        {R"({"completed_nodes": 2, "total_nodes": 0})", "nothing"},
        {R"({"completed_nodes": 2, "total_nodes": []})", "nothing"},
        {R"({"completed_nodes": "two", "total_nodes": 4})", "nothing"},
        {R"({"completed_nodes": 2})", "nothing"},
        // no percentage: ignored
        {R"({"node_name": "KSampler"})", "nothing"},
        {R"({"type": "executing"})", "nothing"},
        {"[42]", "nothing"},
        {"42", "nothing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record_text(detail::normalize_realtime_progress(ordered_json::parse(c.message))), c.record)
            << c.message;
    }
}

TEST(RealtimeProgress, MessageTextIsReadWithinLimits) {
    EXPECT_EQ(record_text(detail::parse_realtime_progress_message(R"({"percent": 12, "node": "A"})")),
              R"({"percent":12,"node_name":"A"})");
    EXPECT_EQ(record_text(detail::parse_realtime_progress_message("{not json")), "nothing");
    EXPECT_EQ(record_text(detail::parse_realtime_progress_message("")), "nothing");
    EXPECT_EQ(record_text(detail::parse_realtime_progress_message(R"("percent")")), "nothing");

    std::string deep = R"({"percent": 12, "x": )";
    for (std::size_t i = 0; i < MAX_JSON_DEPTH; ++i) deep += "[";
    deep += std::string(MAX_JSON_DEPTH, ']') + "}";
    EXPECT_EQ(record_text(detail::parse_realtime_progress_message(deep)), "nothing");

    const std::string head = R"({"percent": 12, "pad": ")";
    const std::string longest = head + std::string(MAX_REALTIME_MESSAGE_BYTES - head.size() - 2, 'a') + "\"}";
    ASSERT_EQ(longest.size(), MAX_REALTIME_MESSAGE_BYTES);
    EXPECT_EQ(record_text(detail::parse_realtime_progress_message(longest)), R"({"percent":12})");
    EXPECT_EQ(record_text(detail::parse_realtime_progress_message(longest + " ")), "nothing");
}

TEST(RealtimeProgress, StoredRecordKeepsItsPercentage) {
    struct Case {
        const char* record;
        const char* read;
    } cases[] = {
        {R"({"percent": 1, "node_name": "A"})", R"({"percent":1,"node_name":"A"})"},  // not 100 as a fraction
        {R"({"percent": 0})", R"({"percent":0})"},
        {R"({"percent": 42})", R"({"percent":42})"},
        {R"({"percent": 0.5})", R"({"percent":50})"},
        {R"({"percent": "1%"})", R"({"percent":1})"},
        {R"({"percent": 250})", R"({"percent":100})"},
        {R"({"node_name": "A"})", "nothing"},
        {"null", "nothing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record_text(read_stored_realtime_progress(ordered_json::parse(c.record))), c.read) << c.record;
    }
}

}  // namespace
}  // namespace fotaro
