#pragma once
// The routes of printing: GET /api/printers, GET/POST /api/quick-print-config
// (the interface's presets in quick_print.json), GET /api/print/icc-profiles,
// POST /api/print/icc-profiles/pick, POST /api/printers/preferences and
// POST /api/print/quick (its answer names the size correction applied, if
// any), with the calibration routes (refused values 400, other failures 500 with an ERROR
// log line "PRINT ERROR: ...").
namespace fotaro {
class HttpFrame;
}

namespace fotaro::printing {

void register_print_routes(HttpFrame& frame);

}  // namespace fotaro::printing
