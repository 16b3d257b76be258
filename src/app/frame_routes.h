#pragma once
// The frame's own routes: health, opening outside pages, and the relays of
// the administration server's metadata.
#include <string>

namespace fotaro {

class HttpFrame;

// Answers (404) for pages and servers the deployment leaves empty.
inline constexpr const char* MESSAGE_CHECKIN_NOT_CONFIGURED = "签到页面未配置";
inline constexpr const char* MESSAGE_TUTORIAL_NOT_CONFIGURED = "API Key 教程未配置";
inline constexpr const char* MESSAGE_ADMIN_NOT_CONFIGURED = "管理端未配置";

// The check-in page: the administration server's shared link when it gives
// one, else the shipped check-in page (empty when neither is configured; no
// request is made without an administration server).
std::string resolve_checkin_url();

void register_frame_routes(HttpFrame& frame);

}  // namespace fotaro
