#pragma once
// One HTTP request written byte for byte to 127.0.0.1 and the answer exactly
// as it came back, for cases a client library would smooth over (a body
// shorter than its Content-Length, headers it adds or drops).
#include <map>
#include <string>

namespace fotaro::testing {

struct RawAnswer {
    int status = 0;                              // 0 when no status line came back
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // every byte after the header block

    // The header's value, or "" when the answer has none.
    std::string header(const std::string& lower_case_name) const;
};

// Sends request as it is and reads until the server closes the connection
// (so the request should say "Connection: close"), at most 10 seconds.
RawAnswer raw_request(int port, const std::string& request);

// "<method> <target> HTTP/1.1" with Host, the extra header lines (each ending
// in \r\n) and Connection: close.
std::string request_text(int port, const std::string& method, const std::string& target,
                         const std::string& extra_headers = "");

}  // namespace fotaro::testing
