#include "fault_text.h"

#include <charconv>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace fotaro::update_sim {
namespace {

const std::map<std::string_view, FaultKind> KINDS = {
    {"status", FaultKind::status},
    {"redirect", FaultKind::redirect},
    {"redirect_no_location", FaultKind::redirect_no_location},
    {"wrong_bytes", FaultKind::wrong_bytes},
    {"truncate", FaultKind::truncate},
    {"short_body", FaultKind::short_body},
    {"extra_bytes", FaultKind::extra_bytes},
    {"ignore_range", FaultKind::ignore_range},
    {"wrong_content_range", FaultKind::wrong_content_range},
    {"throttle", FaultKind::throttle},
    {"stall", FaultKind::stall},
    {"drip", FaultKind::drip},
};

const std::map<std::string_view, SignatureFault> SIGNATURE_FAULTS = {
    {"flipped_byte", SignatureFault::flipped_byte},
    {"base64_text", SignatureFault::base64_text},
    {"length_65", SignatureFault::length_65},
    {"over_4096", SignatureFault::over_4096},
};

long long whole_number(std::string_view name, std::string_view value, long long lowest, long long highest) {
    long long number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || end != value.data() + value.size() || number < lowest || number > highest)
        throw std::invalid_argument("fault setting " + std::string(name) + " is no whole number from " +
                                    std::to_string(lowest) + " to " + std::to_string(highest) + ": " +
                                    std::string(value));
    return number;
}

void apply_setting(Fault& fault, std::string_view name, std::string_view value) {
    constexpr long long MOST = 1LL << 40;
    if (name == "status") {
        fault.status = int(whole_number(name, value, 100, 599));
    } else if (name == "location") {
        fault.location = std::string(value);
    } else if (name == "bytes") {
        fault.bytes = std::size_t(whole_number(name, value, 0, MOST));
    } else if (name == "delay_ms") {
        fault.delay = std::chrono::milliseconds(whole_number(name, value, 0, MOST));
    } else if (name == "times") {
        fault.times = int(whole_number(name, value, -1, 1'000'000));
        if (fault.times == 0) throw std::invalid_argument("fault setting times is 0: the fault would never apply");
    } else {
        throw std::invalid_argument("unknown fault setting: " + std::string(name));
    }
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

}  // namespace

Fault parse_fault(std::string_view text) {
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) throw std::invalid_argument("fault without PATH=KIND: " + std::string(text));
    Fault fault;
    fault.path = std::string(text.substr(0, equals));
    if (fault.path.empty() || fault.path[0] != '/')
        throw std::invalid_argument("fault path does not start with /: " + fault.path);
    const std::vector<std::string_view> pieces = split(text.substr(equals + 1), ',');
    const auto found = KINDS.find(pieces[0]);
    if (found == KINDS.end()) throw std::invalid_argument("unknown fault kind: " + std::string(pieces[0]));
    fault.kind = found->second;
    std::set<std::string_view> given;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::size_t is = pieces[i].find('=');
        if (is == std::string_view::npos)
            throw std::invalid_argument("fault setting without =: " + std::string(pieces[i]));
        const std::string_view name = pieces[i].substr(0, is);
        if (!given.insert(name).second) throw std::invalid_argument("fault setting given twice: " + std::string(name));
        apply_setting(fault, name, pieces[i].substr(is + 1));
    }
    return fault;
}

SignatureFault parse_signature_fault(std::string_view text) {
    const auto found = SIGNATURE_FAULTS.find(text);
    if (found == SIGNATURE_FAULTS.end()) throw std::invalid_argument("unknown signature fault: " + std::string(text));
    return found->second;
}

}  // namespace fotaro::update_sim
