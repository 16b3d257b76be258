#pragma once
// Faults in their command-line form, so that black-box tests and manual runs
// of update_sim can break the exchange as in-process tests do.
//
//   PATH=KIND[,NAME=VALUE...]
//
// KIND is a FaultKind by its name in update_sim.h (status, redirect,
// redirect_no_location, wrong_bytes, truncate, short_body, extra_bytes,
// ignore_range, wrong_content_range, throttle, stall, drip); NAME one of status,
// location (without commas), bytes, delay_ms and times (-1: every request).
// For example
//   /updates/fotaro/manifest.json=status,status=503,times=3
//   /releases/fotaro/full/3.18/fotaro=stall,bytes=4096,delay_ms=40000
#include "update_sim.h"

#include <string_view>

namespace fotaro::update_sim {

// Throws std::invalid_argument naming what is wrong: no "=" after the path, a
// path not starting with "/", an unknown kind or setting, a value that is not
// a whole number in range (status 100-599, bytes and delay_ms 0 or more,
// times -1 or more than 0), a setting given twice.
Fault parse_fault(std::string_view text);

// flipped_byte, base64_text, length_65 or over_4096; std::invalid_argument otherwise.
SignatureFault parse_signature_fault(std::string_view text);

}  // namespace fotaro::update_sim
