#include "update/update_routes.h"

#include "core/http_frame.h"
#include "core/logging.h"
#include "core/static_router.h"
#include "core/storage.h"
#include "core/text.h"
#include "platform/process.h"
#include "update/full_update_setup.h"
#include "update/static_update_setup.h"
#include "update/update_addresses.h"
#include "update/update_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace fotaro::update {
namespace fs = std::filesystem;
namespace {

const char* const DOWNLOAD_URL_REFUSED = "download_url is not accepted; updates use the trusted manifest only";
const char* const CANCELLED = "更新已取消";

std::string strict_version(const ManifestJson& manifest) {
    const ManifestJson* version = manifest.find("version");
    const std::string* text = version ? version->get_if<std::string>() : nullptr;
    if (!text) throw std::runtime_error("static manifest has no version");
    return *text;
}

json static_check_answer(UpdateManager& manager) {
    const StaticCheck check = manager.check_update();
    const ManifestJson* manifest = check.manifest ? &*check.manifest : nullptr;
    return {
        {"has_update", check.has_update},
        {"current", manager.get_active_version()},
        {"latest", manifest ? strict_version(*manifest) : ""},
        {"release_notes", manifest ? manifest_text(*manifest, "notes") : ""},
        {"download_url", ""},
        {"update_type", "static"},
        {"mandatory", false},
        {"minimum_supported_version", manifest ? manifest_text(*manifest, "min_required") : ""},
        {"error", check.error ? json(*check.error) : json(nullptr)},
    };
}

json full_check_answer(UpdateService& service, const std::string& active) {
    const UpdateCheck check = service.check();
    return {
        {"has_update", compare_loose_versions(check.latest, active) > 0},
        {"current", active},
        {"latest", check.latest},
        {"release_notes", check.release_notes},
        {"download_url", ""},
        {"update_type", check.update_type.empty() ? "full" : check.update_type},
        {"mandatory", check.mandatory},
        {"minimum_supported_version", check.minimum_supported_version},
    };
}

// The first of `keys` that the answer holds as non-empty text.
std::optional<std::string> first_text(const json& answer, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        auto found = answer.find(key);
        if (found != answer.end() && found->is_string() && !found->get<std::string>().empty())
            return found->get<std::string>();
    }
    return std::nullopt;
}

bool is_package_install(const UpdateRouteContext& context) {
    return context.package_install && context.package_install();
}

json check_both_channels(const UpdateRouteContext& context) {
    auto manager = context.manager();
    auto service = context.full_service ? context.full_service() : nullptr;
    if (!service) return static_check_answer(*manager);
    try {
        const std::string active = manager->get_active_version();
        json full = full_check_answer(*service, active);
        json answer = static_check_answer(*manager);
        return static_takes_precedence(answer, full, active) ? answer : full;
    } catch (const std::exception& error) {
        logger().warning(std::string("Full update check failed, falling back to static update: ") + error.what());
        json answer = static_check_answer(*manager);
        // The answer stays "static": applying it goes through the static route,
        // since the full channel has nothing to apply.
        answer["full_check_error"] = error.what();
        return answer;
    }
}

// A package install names the package for a full update the check offers;
// a static answer (even one relabelled "full" after a failed full check) is
// applied in the program as usual.
json check_update(const UpdateRouteContext& context) {
    json answer = check_both_channels(context);
    if (!is_package_install(context)) return answer;
    answer["package_install"] = true;
    if (answer["has_update"] == true && answer["update_type"] == "full" && !answer.contains("full_check_error"))
        answer["install_hint"] = package_update_message(answer["latest"].get<std::string>());
    return answer;
}

std::string quoted_list(const std::vector<std::string>& paths) {
    std::string text = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) text += (i ? ", '" : "'") + paths[i] + "'";
    return text + "]";
}

json static_apply(UpdateManager& manager, const StaticCheck& check) {
    if (!check.has_update || !check.manifest)
        return {{"success", false}, {"started", false}, {"message", check.error.value_or("already latest")}};
    StaticApply applied;
    try {
        applied = manager.apply_update(*check.manifest);
    } catch (const StoreFull& full) {
        return {{"success", false}, {"started", false}, {"message", full.what()}};
    }
    if (applied.cancelled) return {{"success", false}, {"started", false}, {"message", CANCELLED}};
    if (!applied.success)
        return {{"success", false},
                {"started", false},
                {"message", "download failed: " + quoted_list(applied.failed_paths)}};
    set_override_dir(effective_override_dir());
    return {{"success", true}, {"started", true}, {"message", "update ready"}};
}

json static_apply(UpdateManager& manager) { return static_apply(manager, manager.check_update()); }

// The apply of a package install: a static update when there is one, else a
// refusal (409) when the full channel has a newer version, else the static
// answer ("already latest" or the check's error).
void apply_in_package_install(UpdateManager& manager, UpdateService& service, Response& res) {
    const StaticCheck check = manager.check_update();
    if (check.has_update) return send_json(res, static_apply(manager, check));
    std::optional<std::string> newer;
    try {
        const UpdateCheck full = service.check();
        if (compare_loose_versions(full.latest, manager.get_active_version()) > 0) newer = full.latest;
    } catch (const std::exception& error) {
        logger().warning(std::string("Full update check failed: ") + error.what());
    }
    if (!newer) return send_json(res, static_apply(manager, check));
    logger().info("Full update " + *newer + " refused: the program is a package install");
    send_json(res,
              {{"success", false},
               {"started", false},
               {"error", "package_install"},
               {"message", package_update_message(*newer)}},
              409);
}

json static_progress(UpdateManager& manager) {
    const StaticUpdateStatus status = manager.get_status();
    const std::string state = status.state.empty() ? "idle" : status.state;
    return {
        {"status", state},
        {"stage", state},
        {"progress", status.total > 0 ? status.progress * 100 / status.total : 0},
        {"downloaded", status.progress},
        {"total", status.total},
        {"error", ""},
        {"message", status.message},
    };
}

json status_record(const StaticUpdateStatus& status) {
    return {
        {"state", status.state}, {"progress", status.progress}, {"total", status.total}, {"message", status.message}};
}

json progress_record(const UpdateProgress& progress) {
    return {
        {"status", progress.status},         {"stage", progress.stage}, {"progress", progress.progress},
        {"downloaded", progress.downloaded}, {"total", progress.total}, {"error", progress.error},
        {"message", progress.message},
    };
}

bool names_download_url(const json& body) {
    auto found = body.find("download_url");
    if (found == body.end() || found->is_null()) return false;
    return !(found->is_string() && found->get<std::string>().empty());
}

void apply_update(const UpdateRouteContext& context, const Request& req, Response& res) {
    if (names_download_url(read_json_body(req)))
        return send_json(res, {{"success", false}, {"error", DOWNLOAD_URL_REFUSED}}, 400);
    auto service = context.full_service ? context.full_service() : nullptr;
    if (!service) return send_json(res, static_apply(*context.manager()));
    if (is_package_install(context)) return apply_in_package_install(*context.manager(), *service, res);
    StartAnswer started;
    try {
        started = service->start();
    } catch (const std::exception& error) {
        logger().warning(std::string("Full update start failed: ") + error.what());
        return send_json(res, {{"success", false}, {"started", false}, {"error", error.what()}}, 502);
    }
    send_json(res, {{"success", started.started},
                    {"started", started.started},
                    {"message", started.message},
                    {"error", started.error}});
}

void update_progress(const UpdateRouteContext& context, Response& res) {
    if (auto service = context.full_service ? context.full_service() : nullptr) {
        try {
            const UpdateProgress progress = service->progress();
            if (progress.status != "idle") return send_json(res, progress_record(progress));
        } catch (const std::exception& error) {
            logger().warning(std::string("Full update progress unavailable: ") + error.what());
        }
    }
    send_json(res, static_progress(*context.manager()));
}

// Stops the download of whichever channel is busy.
json cancel_update(const UpdateRouteContext& context) {
    auto service = context.full_service ? context.full_service() : nullptr;
    const bool cancelled = (service && service->cancel()) || context.manager()->cancel();
    if (!cancelled) return {{"success", false}, {"message", "没有正在进行的更新"}};
    return {{"success", true}, {"message", "正在取消更新"}};
}

json version_answer(UpdateManager& manager) {
    const StaticCheck check = manager.check_update();
    const ManifestJson* manifest = check.manifest ? &*check.manifest : nullptr;
    return {
        {"current_version", manager.current_version()},
        {"active_version", manager.get_active_version()},
        {"has_update", check.has_update},
        {"latest_version", manifest ? json(strict_version(*manifest)) : json(nullptr)},
        {"notes", manifest ? manifest_text(*manifest, "notes") : ""},
        {"error", check.error ? json(*check.error) : json(nullptr)},
        {"status", status_record(manager.get_status())},
    };
}

std::string single_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string package_update_message(const std::string& latest) {
    const std::string package = "fotaro_" + latest + "_amd64.deb";
    return "新版本 v" + latest + " 已发布。本机的 Fotaro 由系统软件包安装，不能在软件内完整更新：请下载新版安装包 " +
           package + "，用命令 sudo apt install ./" + package +
           " 安装（或通过系统的软件更新升级），个人数据和设置会保留。";
}

bool static_takes_precedence(const json& static_answer, const json& full_answer, const std::string& active_version) {
    try {
        if (static_answer.value("has_update", false) != true) return false;
        const auto minimum = first_text(static_answer, {"minimum_supported_version", "min_required"});
        if (minimum && compare_loose_versions(active_version, *minimum) < 0) return false;
        const auto s = first_text(static_answer, {"latest", "latest_version"});
        const auto f = first_text(full_answer, {"latest", "latest_version"});
        if (s && f) {
            const auto order = compare_loose_versions(*s, *f);
            if (order < 0) return false;
            if (order == 0 && trim_white_space(*s) != trim_white_space(*f)) return false;
        }
        if (full_answer.value("mandatory", false) == true && f && (!s || compare_loose_versions(*f, *s) >= 0))
            return false;
        return true;
    } catch (const std::exception& error) {
        logger().warning(std::string("Update answers not comparable, the full update is offered: ") + error.what());
        return false;
    }
}

fs::path write_restart_script(const fs::path& executable, const fs::path& temp_dir) {
    std::string pattern = (temp_dir / "fotaro_restart_XXXXXX.sh").string();
    const int fd = ::mkstemps(pattern.data(), 3);
    if (fd < 0) throw std::runtime_error("cannot create the restart script in " + temp_dir.string());
    const std::string script = "#!/bin/sh\nsleep 2\ncd " + single_quoted(executable.parent_path().string()) +
                               " && exec " + single_quoted(executable.string()) + "\n";
    const bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write the restart script " + pattern);
    return pattern;
}

void restart_program() {
    const fs::path executable = fs::canonical(running_executable());
    const fs::path script = write_restart_script(executable, fs::temp_directory_path());
    platform::start_process({"/bin/sh", script.string()}, executable.parent_path());
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::_exit(0);
    }).detach();
}

UpdateRouteContext default_update_route_context() {
    return {static_update_manager, full_update_service, restart_program,
            [] { return storage_paths().package_install; }};
}

void register_update_routes(HttpFrame& frame, UpdateRouteContext context) {
    frame.get("/api/check_update", [context](const Request&, Response& res) { send_json(res, check_update(context)); });
    frame.post("/api/apply_update", [context](const Request& req, Response& res) { apply_update(context, req, res); });
    frame.get("/api/update_progress", [context](const Request&, Response& res) { update_progress(context, res); });
    frame.get("/api/version",
              [context](const Request&, Response& res) { send_json(res, version_answer(*context.manager())); });
    frame.post("/api/update/apply",
               [context](const Request&, Response& res) { send_json(res, static_apply(*context.manager())); });
    frame.post("/api/update/restart", [context](const Request&, Response& res) {
        try {
            context.restart();
        } catch (const std::exception& error) {
            logger().error(std::string("Static update restart failed: ") + error.what());
            return send_json(res, {{"success", false}, {"message", error.what()}}, 500);
        }
        send_json(res, {{"success", true}, {"message", "restarting"}});
    });
    frame.post("/api/update/cancel",
               [context](const Request&, Response& res) { send_json(res, cancel_update(context)); });
    frame.get("/api/update/status", [context](const Request&, Response& res) {
        send_json(res, status_record(context.manager()->get_status()));
    });
    frame.post("/api/update/rollback", [context](const Request&, Response& res) {
        const std::optional<std::string> version = context.manager()->rollback();
        if (!version) return send_json(res, {{"success", false}, {"message", "没有可回滚的版本"}});
        set_override_dir(effective_override_dir());
        send_json(res, {{"success", true}, {"message", "已回滚到 v" + *version}});
    });
}

}  // namespace fotaro::update
