#pragma once
// The routes of print calibration: GET /api/print/calibration (the stored
// corrections), POST /api/print/calibration (print the sheet, or with format
// png/pdf write it as a file to download), POST /api/print/calibration/apply
// (store what the rulers measured) and POST /api/print/calibration/reset.
// Refused values 400; other failures 500 with an ERROR log line.
namespace fotaro {
class HttpFrame;
}

namespace fotaro::printing {

void register_calibration_routes(HttpFrame& frame);

}  // namespace fotaro::printing
