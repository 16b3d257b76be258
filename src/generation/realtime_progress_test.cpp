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

// A run as ComfyUI reports it, read in order by one reader: node ids become
// their workflow titles, the percentage is the node's own progress.
TEST(RealtimeMessageReader, FollowsAComfyUiRun) {
    RealtimeMessageReader reader({{"45", "采样器"}, {"9", "保存图像"}});
    struct Step {
        const char* message;
        const char* record;
    } steps[] = {
        {R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":2}}}})", "nothing"},
        {R"({"type":"execution_start","data":{"prompt_id":"p"}})", R"({"percent":0})"},
        {R"({"type":"execution_cached","data":{"nodes":["1"]}})", "nothing"},
        {R"({"type":"executing","data":{"node":"35"}})", R"({"percent":0,"node_name":"35"})"},
        {R"({"type":"executing","data":{"node":"45"}})", R"({"percent":0,"node_name":"采样器"})"},
        {R"({"type":"progress","data":{"value":5,"max":20}})", R"({"percent":25,"node_name":"采样器"})"},
        {R"({"type":"progress","data":{"value":30,"max":20,"node":"45"}})", R"({"percent":100,"node_name":"采样器"})"},
        {R"({"type":"progress","data":{"value":3,"max":0,"node":"45"}})", "nothing"},
        {R"({"type":"executed","data":{"node":"9","output":{}}})", R"({"percent":100,"node_name":"保存图像"})"},
        {R"({"type":"execution_error","data":{"node_id":"9","exception_message":"x"}})", "nothing"},
        {R"({"type":"executing","data":{"node":null}})", R"({"percent":100})"},
        {R"({"type":"execution_success","data":{}})", R"({"percent":100})"},
        // summary forms under ComfyUI's names still read as before
        {R"({"type":"progress","data":{"nodeName":"LoadImage","percent":0.1}})",
         R"({"percent":10,"node_name":"LoadImage"})"},
        {R"({"type":"executing","completedNodes":6,"totalNodes":10,"data":{"nodeProgress":50,"currentNode":"up"}})",
         R"({"percent":65,"node_name":"up"})"},
    };
    for (const Step& step : steps) EXPECT_EQ(record_text(reader.read(step.message)), step.record) << step.message;
}

TEST(RealtimeMessageReader, NodeNamesAreBoundedAndCleaned) {
    std::string chinese_70;
    for (int i = 0; i < 70; ++i) chinese_70 += "中";
    struct Case {
        std::string json_name;  // as written inside the message's JSON text
        std::string kept;
    } cases[] = {
        {"  KSampler\\t ", "KSampler"},
        {"Fa\\u0000ce", "Face"},
        {"a\\u0007b\\u009fc\\u007f", "abc"},
        {std::string(5000, 'x'), std::string(MAX_NODE_NAME_CHARACTERS, 'x')},
        {chinese_70, chinese_70.substr(0, MAX_NODE_NAME_CHARACTERS * 3)},  // cut by characters, never inside one
    };
    for (const Case& c : cases) {
        RealtimeMessageReader reader;
        const auto read = reader.read(R"({"type":"executing","data":{"node":")" + c.json_name + R"("}})");
        ASSERT_TRUE(read) << c.json_name;
        EXPECT_EQ(read->node_name, c.kept) << c.json_name;
    }
    // The summary forms are cleaned too.
    EXPECT_EQ(detail::parse_realtime_progress_message(R"({"percent": 5, "node_name": "a\u0000b"})")->node_name, "ab");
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
