#include "generation/rh_openapi.h"

#include "core/deployment.h"
#include "core/public_url.h"
#include "generation/workflow_profile.h"

#include <atomic>
#include <stdexcept>

namespace fotaro::generation {
namespace {

// Milliseconds, or -1 for none.
std::atomic<long long> timeout_override{-1};

std::string read_answer(HttpResponse& response, const std::string& label) {
    std::string body;
    while (true) {
        std::string chunk = response.read(64 * 1024);
        if (chunk.empty()) return body;
        body += chunk;
        if (body.size() > MAX_RH_ANSWER_BYTES) throw std::runtime_error(label + "返回内容过大");
    }
}

// The URL refusal texts speak of image addresses; this is RunningHub's address.
PublicHttpsTarget runninghub_target(const char* path) {
    try {
        return check_public_https_url(workflow_profile().base_url + path);
    } catch (const UrlRefused&) {
        throw std::runtime_error(MESSAGE_RH_ADDRESS_REFUSED);
    }
}

}  // namespace

ordered_json post_to_rh(const RhPost& post) {
    const PublicHttpsTarget target = runninghub_target(post.path);
    HttpRequest request;
    request.method = "POST";
    request.url = target.url;
    request.headers = {{"Authorization", "Bearer " + post.key}};
    if (post.json_body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = post.json_body;
    } else if (post.file) {
        request.form = MultipartForm{{}, post.file};
    }
    request.timeout = post.timeout;
    request.time_limit = post.deadline.value_or(post.timeout);
    request.pinned_addresses = target.addresses;
    HttpResponse response = create_session(false).send(request);
    response.raise_for_status();
    JsonInput<ordered_json> answer = read_json_input<ordered_json>(read_answer(response, post.label));
    if (!answer.well_formed()) throw std::runtime_error(std::string(post.label) + "返回无法解析: " + answer.problem);
    return std::move(answer.value);
}

std::chrono::milliseconds rh_timeout(std::chrono::seconds normal) {
    const long long ms = timeout_override.load();
    return ms < 0 ? std::chrono::milliseconds(normal) : std::chrono::milliseconds(ms);
}

void set_rh_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout) {
    timeout_override.store(timeout ? timeout->count() : -1);
}

}  // namespace fotaro::generation
