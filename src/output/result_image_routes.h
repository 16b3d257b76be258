#pragma once
// Result images served to the interface: GET /api/result-image/<path> shown
// inline (with validators and 304 answers) and GET /api/download-image/<path>
// and GET /api/download/<path> (a finished task's result) as a download. Only files in results/ or cache/ are served;
// anything else is 404 {"error": "文件不存在"}. POST /api/result-image-mirror
// {"url": <such an address>} writes the image turned left to right as a new
// result in results/ and answers its filename, url and downloadUrl.
#include <string>

namespace fotaro {
class HttpFrame;
}

namespace fotaro::output {

// The content type of an image file from its extension: image/jpeg, image/png,
// image/webp, else application/octet-stream.
std::string image_content_type(const std::string& file_name);

// A Content-Disposition value ("inline" or "attachment") naming the file: the
// name quoted with its quotes and backslashes escaped and its control
// characters dropped, plus filename* (RFC 5987) when it is not plain ASCII.
std::string content_disposition(const std::string& kind, const std::string& file_name);

void register_result_image_routes(HttpFrame& frame);

}  // namespace fotaro::output
