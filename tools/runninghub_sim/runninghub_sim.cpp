#include "runninghub_sim.h"

#include "test_certificates.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace fotaro::runninghub_sim {

using Clock = std::chrono::steady_clock;

struct Simulator::Task {
    std::string id;
    std::string key;
    TaskScript script;
    std::size_t step = 0;
    int queries_in_step = 0;
    Clock::time_point step_start;
    bool cancelled = false;
    bool charged = false;
    // With a result maker: the create's nodeInfoList, the photo it named, and
    // the result once made (the photo is dropped then).
    ordered_json node_rows;
    std::string photo;
    std::shared_ptr<const std::string> result;
};

// One request on its way through the simulator.
struct Simulator::Handling {
    const httplib::Request& request;
    std::string key;    // from the Authorization header
    ordered_json body;  // the JSON body, null for an upload
    std::optional<Fault> fault;
};

namespace {

// Paths and codes as RunningHub's API documents give them ("runninghub-api":
// Upload Resource, Start ComfyUI Task, Check Task Status/Output, Cancel ComfyUI
// Task, Get Account Information, Get Workflow JSON, API Error Code Reference).
// Both upload paths are served: the documented /task/openapi/upload and the
// binary media upload the program uses.
const std::vector<std::pair<std::string, Endpoint>> ENDPOINT_PATHS = {
    {"/openapi/v2/media/upload/binary", Endpoint::upload},
    {"/task/openapi/upload", Endpoint::upload},
    {"/api/openapi/getJsonApiFormat", Endpoint::workflow},
    {"/task/openapi/create", Endpoint::create},
    {"/task/openapi/status", Endpoint::status},
    {"/task/openapi/outputs", Endpoint::outputs},
    {"/task/openapi/cancel", Endpoint::cancel},
    {"/uc/openapi/accountStatus", Endpoint::account},
};

ordered_json envelope(int code, const std::string& msg, ordered_json data) {
    return ordered_json{{"code", code}, {"msg", msg}, {"data", std::move(data)}};
}

ordered_json unknown_key() { return envelope(802, "APIKEY_UNAUTHORIZED", nullptr); }
ordered_json unknown_task() { return envelope(423, "TASK_NOT_FOUNED", nullptr); }

std::string coins_text(double coins) {
    if (coins == std::floor(coins)) return std::to_string(static_cast<long long>(coins));
    return ordered_json(coins).dump();
}

// UTF-8 text's characters: every byte that does not continue a sequence.
std::size_t character_count(const std::string& text) {
    return std::count_if(text.begin(), text.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

bool is_final(const std::string& state) { return state == "SUCCESS" || state == "FAILED" || state == "CANCELLED"; }

std::string chinese_state(const std::string& state) {
    if (state == "QUEUED") return "排队中";
    if (state == "RUNNING") return "运行中";
    if (state == "SUCCESS") return "成功";
    if (state == "FAILED") return "失败";
    return "已取消";
}

// HTML forms escape '"', CR and LF in multipart file names as %22, %0D and %0A.
std::string decode_form_name(const std::string& name) {
    std::string result;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const std::string escape = name.substr(i, 3);
        if (escape == "%22" || escape == "%0D" || escape == "%0A") {
            result += escape == "%22" ? '"' : escape == "%0D" ? '\r' : '\n';
            i += 2;
        } else {
            result += name[i];
        }
    }
    return result;
}

// A square PNG of one colour.
std::string solid_png(unsigned char red, unsigned char green, unsigned char blue, int side = 128) {
    const int SIDE = side;
    std::string rows;
    for (int y = 0; y < SIDE; ++y) {
        rows += '\0';  // no filter
        for (int x = 0; x < SIDE; ++x)
            rows += {static_cast<char>(red), static_cast<char>(green), static_cast<char>(blue)};
    }
    uLongf packed_size = compressBound(rows.size());
    std::string packed(packed_size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
             rows.size());
    packed.resize(packed_size);
    auto big_endian = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        const std::string typed = type + data;
        const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size());
        return big_endian(data.size()) + typed + big_endian(crc);
    };
    const std::string header = big_endian(SIDE) + big_endian(SIDE) + std::string{8, 2, 0, 0, 0};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}

template <class Enum>
Enum enum_of(const ordered_json& value, const std::vector<std::pair<std::string, Enum>>& names) {
    for (const auto& [name, e] : names) {
        if (value == name) return e;
    }
    throw std::invalid_argument("unknown value " + value.dump());
}

const std::vector<std::pair<std::string, Endpoint>> ENDPOINT_NAMES = {
    {"upload", Endpoint::upload},     {"create", Endpoint::create}, {"status", Endpoint::status},
    {"outputs", Endpoint::outputs},   {"cancel", Endpoint::cancel}, {"account", Endpoint::account},
    {"workflow", Endpoint::workflow}, {"any", Endpoint::any},       {"image", Endpoint::image}};
const std::vector<std::pair<std::string, FaultKind>> FAULT_NAMES = {{"http_status", FaultKind::http_status},
                                                                    {"not_json", FaultKind::not_json},
                                                                    {"not_object", FaultKind::not_object},
                                                                    {"code", FaultKind::code},
                                                                    {"drip", FaultKind::drip},
                                                                    {"code_text_zero", FaultKind::code_text_zero},
                                                                    {"no_data", FaultKind::no_data},
                                                                    {"no_field", FaultKind::no_field},
                                                                    {"hold", FaultKind::hold},
                                                                    {"drop", FaultKind::drop},
                                                                    {"redirect", FaultKind::redirect},
                                                                    {"private_hop", FaultKind::private_hop},
                                                                    {"too_small", FaultKind::too_small},
                                                                    {"not_image", FaultKind::not_image},
                                                                    {"cut_short", FaultKind::cut_short},
                                                                    {"oversized", FaultKind::oversized},
                                                                    {"stall_body", FaultKind::stall_body}};

Fault fault_of(const ordered_json& j) {
    Fault fault;
    fault.endpoint = enum_of(j.value("endpoint", ordered_json("any")), ENDPOINT_NAMES);
    fault.kind = enum_of(j.at("kind"), FAULT_NAMES);
    fault.key = j.value("key", "");
    fault.status = j.value("status", 500);
    fault.message = j.value("message", "FAULT");
    fault.hold = std::chrono::milliseconds(j.value("hold_ms", 0));
    fault.times = j.value("times", -1);
    return fault;
}

TaskScript script_of(const ordered_json& j) {
    TaskScript script;
    if (j.contains("steps")) {
        script.steps.clear();
        for (const ordered_json& step : j.at("steps")) {
            const std::string state = step.at("state");
            if (state != "QUEUED" && state != "RUNNING" && state != "SUCCESS" && state != "FAILED") {
                throw std::invalid_argument("unknown state " + state);
            }
            script.steps.push_back({state, step.value("queries", 1), std::chrono::milliseconds(step.value("ms", 0))});
        }
        if (script.steps.empty()) throw std::invalid_argument("a script needs a step");
    }
    script.images = j.value("images", script.images);
    script.coins = j.value("coins", script.coins);
    script.node_report = j.value("node_report", script.node_report);
    return script;
}

Shapes shapes_of(const ordered_json& j) {
    Shapes shapes;
    shapes.state = enum_of(j.value("state", ordered_json("data_text")),
                           std::vector<std::pair<std::string, StateShape>>{{"data_text", StateShape::data_text},
                                                                           {"data_status", StateShape::data_status},
                                                                           {"chinese", StateShape::chinese}});
    shapes.percent =
        enum_of(j.value("percent", ordered_json("none")),
                std::vector<std::pair<std::string, PercentShape>>{{"none", PercentShape::none},
                                                                  {"fraction", PercentShape::fraction},
                                                                  {"percent_text", PercentShape::percent_text}});
    shapes.outputs = enum_of(j.value("outputs", ordered_json("array")),
                             std::vector<std::pair<std::string, OutputShape>>{{"array", OutputShape::array},
                                                                              {"nested", OutputShape::nested}});
    shapes.coins_at_top = j.value("coins_at_top", false);
    shapes.queue_full_code = j.value("queue_full_code", 421);
    return shapes;
}

RealtimeScript realtime_script_of(const ordered_json& j) {
    RealtimeScript script;
    if (j.contains("frames")) {
        script.frames.clear();
        for (const ordered_json& frame : j.at("frames")) {
            const RealtimeFrameKind kind =
                enum_of(frame.value("kind", ordered_json("text")),
                        std::vector<std::pair<std::string, RealtimeFrameKind>>{{"text", RealtimeFrameKind::text},
                                                                               {"binary", RealtimeFrameKind::binary},
                                                                               {"ping", RealtimeFrameKind::ping}});
            const ordered_json payload = frame.value("payload", ordered_json(""));
            script.frames.push_back({kind, payload.is_string() ? payload.get<std::string>() : payload.dump(),
                                     frame.value("repeat", 1), std::chrono::milliseconds(frame.value("gap_ms", 0))});
        }
    }
    script.end =
        enum_of(j.value("end", ordered_json("stay_open")),
                std::vector<std::pair<std::string, RealtimeEnd>>{
                    {"stay_open", RealtimeEnd::stay_open}, {"close", RealtimeEnd::close}, {"drop", RealtimeEnd::drop}});
    script.refuse_handshake = j.value("refuse_handshake", false);
    return script;
}

}  // namespace

Simulator::Simulator(int port) {
    folder_ = std::filesystem::temp_directory_path() / ("runninghub-sim-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(folder_);
    const testing::TestCertificates certificates = testing::make_test_certificates(folder_, host_names());
    ca_file_ = certificates.ca_file;
    server_ = std::make_unique<httplib::SSLServer>(certificates.cert_file.c_str(), certificates.key_file.c_str());
    if (!server_->is_valid()) throw std::runtime_error("runninghub-sim: the server could not load its certificate");
    server_->set_tcp_nodelay(true);
    for (const auto& [path, endpoint] : ENDPOINT_PATHS) {
        server_->Post(path, [this, endpoint = endpoint](const httplib::Request& request, httplib::Response& response) {
            handle(endpoint, request, response);
        });
    }
    server_->Get(
        R"(/images/([0-9a-z]+)/([0-9]+)\.png)",
        [this](const httplib::Request& request, httplib::Response& response) { serve_image(request, response); });
    server_->Get(R"(/pictures/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
        serve_picture(request, response);
    });
    // The control route of the runninghub-sim program.
    server_->Post("/_sim/scenario", [this](const httplib::Request& request, httplib::Response& response) {
        try {
            apply_scenario(ordered_json::parse(request.body));
            response.set_content(R"({"ok":true})", "application/json");
        } catch (const std::exception& error) {
            response.status = 400;
            response.set_content(ordered_json{{"error", error.what()}}.dump(), "application/json");
        }
    });
    server_->Get("/_sim/breaches", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(ordered_json(breaches()).dump(), "application/json");
    });
    realtime_ = std::make_unique<RealtimeChannel>(
        certificates.cert_file, certificates.key_file,
        [this](const std::string& id) {
            std::lock_guard lock(mutex_);
            return tasks_.contains(id);
        },
        [this] {
            std::lock_guard lock(mutex_);
            return realtime_script_;
        },
        [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            breach(text);
        });
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("runninghub-sim: cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Simulator::~Simulator() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_changed_.notify_all();
    server_->stop();
    thread_.join();
    realtime_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string Simulator::base_url() const { return std::string("https://") + API_HOST + ":" + std::to_string(port_); }

void Simulator::add_account(const std::string& key, const std::string& coins) {
    std::lock_guard lock(mutex_);
    accounts_[key] = std::stod(coins);
}

std::optional<std::string> Simulator::balance(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = accounts_.find(key);
    if (found == accounts_.end()) return std::nullopt;
    return coins_text(found->second);
}

void Simulator::open_accounts(const std::string& coins) {
    std::lock_guard lock(mutex_);
    open_account_coins_ = std::stod(coins);
}

// With mutex_ held.
bool Simulator::has_account(const std::string& key) {
    if (accounts_.contains(key)) return true;
    if (!open_account_coins_ || character_count(key) < OPEN_ACCOUNT_MIN_CHARACTERS) return false;
    accounts_[key] = *open_account_coins_;
    return true;
}

void Simulator::set_script(TaskScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

void Simulator::set_shapes(Shapes shapes) {
    std::lock_guard lock(mutex_);
    shapes_ = shapes;
}

void Simulator::set_realtime_script(RealtimeScript script) {
    std::lock_guard lock(mutex_);
    realtime_script_ = std::move(script);
}

void Simulator::set_image_bytes(std::string bytes) {
    std::lock_guard lock(mutex_);
    image_bytes_ = std::move(bytes);
}

void Simulator::set_result_maker(ResultMaker maker) {
    std::lock_guard lock(mutex_);
    result_maker_ = std::move(maker);
}

void Simulator::add_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

void Simulator::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

void Simulator::apply_scenario(const ordered_json& scenario) {
    if (!scenario.is_object()) throw std::invalid_argument("a scenario is a JSON object");
    if (scenario.contains("accounts")) {
        for (const auto& [key, coins] : scenario.at("accounts").items()) {
            add_account(key, coins.is_string() ? coins.get<std::string>() : coins.dump());
        }
    }
    if (scenario.contains("script")) set_script(script_of(scenario.at("script")));
    if (scenario.contains("shapes")) set_shapes(shapes_of(scenario.at("shapes")));
    if (scenario.contains("realtime")) set_realtime_script(realtime_script_of(scenario.at("realtime")));
    if (scenario.value("clear_faults", false)) clear_faults();
    if (scenario.contains("faults")) {
        for (const ordered_json& fault : scenario.at("faults")) add_fault(fault_of(fault));
    }
}

std::vector<RecordedRequest> Simulator::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t Simulator::request_count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const RecordedRequest& request : requests_) count += request.path == path;
    return count;
}

std::vector<std::string> Simulator::breaches() const {
    std::lock_guard lock(mutex_);
    return breaches_;
}

void Simulator::advance_time(std::chrono::milliseconds step) {
    std::lock_guard lock(mutex_);
    time_offset_ += step;
}

std::chrono::steady_clock::time_point Simulator::now() const { return Clock::now() + time_offset_; }

std::vector<std::string> Simulator::uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
}

void Simulator::breach(const std::string& text) { breaches_.push_back(text); }

std::optional<Fault> Simulator::take_fault(Endpoint endpoint, const std::string& key) {
    for (Fault& fault : faults_) {
        if (fault.times == 0) continue;
        if (fault.endpoint != Endpoint::any && fault.endpoint != endpoint) continue;
        if (fault.endpoint == Endpoint::any && endpoint == Endpoint::image) continue;
        if (!fault.key.empty() && fault.key != key) continue;
        if (fault.times > 0) --fault.times;
        return fault;
    }
    return std::nullopt;
}

void Simulator::hold_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    stopping_changed_.wait_for(lock, wait, [this] { return stopping_; });
}

void Simulator::handle(Endpoint endpoint, const httplib::Request& request, httplib::Response& response) {
    Handling handling{request, "", nullptr, std::nullopt};
    {
        std::lock_guard lock(mutex_);
        RecordedRequest record{request.path, {request.headers.begin(), request.headers.end()}, "", {}, {}};
        const std::string authorization = request.get_header_value("Authorization");
        if (authorization.rfind("Bearer ", 0) == 0 && authorization.size() > 7) {
            handling.key = authorization.substr(7);
        } else {
            breach(request.path + ": no Authorization: Bearer <key>");
        }
        if (endpoint == Endpoint::upload) {
            for (const auto& [name, file] : request.files) {
                record.file_names.push_back(decode_form_name(file.filename));
                record.file_types.push_back(file.content_type);
            }
        } else {
            record.body = request.body;
            if (request.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
                breach(request.path + ": Content-Type is not application/json");
            }
            try {
                handling.body = ordered_json::parse(request.body);
            } catch (const std::exception&) {
            }
            if (!handling.body.is_object()) breach(request.path + ": the body is not a JSON object");
            const char* key_name = endpoint == Endpoint::account ? "apikey" : "apiKey";
            if (!handling.body.is_object() || handling.body.value(key_name, ordered_json()) != handling.key) {
                breach(request.path + ": " + key_name + " differs from the bearer key");
            }
        }
        requests_.push_back(std::move(record));
        handling.fault = take_fault(endpoint, handling.key);
    }
    if (handling.fault && handling.fault->kind == FaultKind::hold) hold_for(handling.fault->hold);
    std::unique_lock lock(mutex_);
    const ordered_json body = answer(endpoint, handling);
    lock.unlock();
    if (handling.fault && handling.fault->kind == FaultKind::not_json) {
        response.set_content("<html><body>502 Bad Gateway</body></html>", "text/html");
    } else if (handling.fault && handling.fault->kind == FaultKind::drip) {
        // One byte per `hold`, never silent long enough for a per-read time-out.
        auto text = std::make_shared<std::string>(body.dump());
        const std::chrono::milliseconds gap = handling.fault->hold;
        response.set_content_provider(text->size(), "application/json",
                                      [this, text, gap](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          hold_for(gap);
                                          if (std::lock_guard lock(mutex_); stopping_) return false;
                                          return sink.write(text->data() + offset, 1);
                                      });
    } else if (handling.fault && handling.fault->kind == FaultKind::drop) {
        // The status line and headers go out, then the connection closes mid-body.
        response.set_content_provider(body.dump().size(), "application/json",
                                      [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    } else {
        response.set_content(body.dump(), "application/json");
    }
    if (handling.fault && handling.fault->kind == FaultKind::http_status) response.status = handling.fault->status;
}

ordered_json Simulator::answer(Endpoint endpoint, Handling& handling) {
    const std::optional<Fault>& fault = handling.fault;
    if (fault && fault->kind == FaultKind::not_object) return ordered_json::array({"not", "an", "object"});
    if (fault && (fault->kind == FaultKind::code || fault->kind == FaultKind::http_status)) {
        return envelope(fault->status, fault->message, nullptr);
    }
    ordered_json result;
    switch (endpoint) {
        case Endpoint::upload:
            result = upload(handling);
            break;
        case Endpoint::create:
            result = create(handling);
            break;
        case Endpoint::status:
            result = status(handling);
            break;
        case Endpoint::outputs:
            result = outputs(handling);
            break;
        case Endpoint::cancel:
            result = cancel(handling);
            break;
        case Endpoint::workflow:
            result = workflow(handling);
            break;
        default:
            result = account(handling);
            break;
    }
    if (!fault || !result.is_object()) return result;
    if (fault->kind == FaultKind::code_text_zero) result["code"] = "0";
    if (fault->kind == FaultKind::no_data) result.erase("data");
    if (fault->kind == FaultKind::no_field && result["data"].is_object()) {
        result["data"].erase("fileName");
        result["data"].erase("download_url");
        result["data"].erase("taskId");
        result["data"].erase("remainCoins");
    }
    return result;
}

ordered_json Simulator::upload(Handling& handling) {
    if (!handling.request.is_multipart_form_data() || !handling.request.has_file("file")) {
        breach("upload: no multipart part named file");
        return envelope(400, "FILE_MISSING", nullptr);
    }
    if (handling.request.get_file_value("file").filename.empty()) breach("upload: the file part has no file name");
    if (!has_account(handling.key)) return unknown_key();
    const bool documented_path = handling.request.path == "/task/openapi/upload";
    const std::string name = (documented_path ? "api/upload" : "openapi/upload") + std::to_string(next_id_++) + ".png";
    uploads_.push_back(name);
    if (result_maker_) {
        kept_photos_.emplace_back(name, handling.request.get_file_value("file").content);
        if (kept_photos_.size() > MAX_KEPT_PHOTOS) kept_photos_.pop_front();
    }
    // Upload Resource answers {fileName, fileType}; the binary media upload also names a download address.
    if (documented_path) return envelope(0, "success", {{"fileName", name}, {"fileType", "image"}});
    return envelope(0, "success",
                    {{"type", "image"},
                     {"fileName", name},
                     {"download_url", "https://" + std::string(IMAGE_HOST) + ":" + std::to_string(port_) + "/" + name},
                     {"size", std::to_string(handling.request.get_file_value("file").content.size())}});
}

void Simulator::check_create(const ordered_json& body) {
    if (!body.is_object()) return;  // already recorded
    if (body.value("workflowId", ordered_json()) != workflow_id_) breach("create: workflowId is not the workflow's");
    const ordered_json instance = body.value("instanceType", ordered_json());
    if (instance != "plus" && instance != "standard") breach("create: instanceType " + instance.dump());
    const ordered_json rows = body.value("nodeInfoList", ordered_json());
    if (!rows.is_array()) return breach("create: nodeInfoList is not an array");
    struct Expected {
        const char* node;
        const char* field;
        ordered_json::value_t type;  // number_unsigned stands for any integer, number_float for any number
    };
    std::vector<Expected> expected = {{"35", "image", ordered_json::value_t::string},
                                      {"284", "提示词输出", ordered_json::value_t::string},
                                      {"294", "提示词输出", ordered_json::value_t::string},
                                      {"195", "text", ordered_json::value_t::string},
                                      {"336", "主色", ordered_json::value_t::string},
                                      {"318", "开关", ordered_json::value_t::boolean},
                                      {"317", "值", ordered_json::value_t::number_float},
                                      {"233", "amount", ordered_json::value_t::number_float},
                                      {"115", "resolution", ordered_json::value_t::number_unsigned}};
    std::size_t next = expected.size();
    if (rows.size() > next && rows[next].value("nodeId", "") == "45") {
        expected.push_back({"45", "seed", ordered_json::value_t::number_unsigned});
        ++next;
    }
    if (rows.size() > next) {
        expected.push_back({"336", "模式", ordered_json::value_t::string});
        expected.push_back({"336", "辅色", ordered_json::value_t::string});
    }
    if (rows.size() != expected.size()) breach("create: " + std::to_string(rows.size()) + " node rows");
    for (std::size_t i = 0; i < std::min(rows.size(), expected.size()); ++i) {
        const ordered_json& row = rows[i];
        const Expected& want = expected[i];
        if (!row.is_object() || row.size() != 3 || row.value("nodeId", ordered_json()) != want.node ||
            row.value("fieldName", ordered_json()) != want.field || !row.contains("fieldValue")) {
            breach("create: node row " + std::to_string(i + 1) + " is " + row.dump());
            continue;
        }
        const ordered_json& value = row["fieldValue"];
        const bool type_ok = want.type == ordered_json::value_t::number_float      ? value.is_number()
                             : want.type == ordered_json::value_t::number_unsigned ? value.is_number_integer()
                                                                                   : value.type() == want.type;
        if (!type_ok) breach("create: node row " + std::to_string(i + 1) + " has a value of the wrong type");
    }
    if (!rows.empty() && rows[0].is_object()) {
        const ordered_json image = rows[0].value("fieldValue", ordered_json());
        if (std::find(uploads_.begin(), uploads_.end(), image) == uploads_.end()) {
            breach("create: the image " + image.dump() + " was never uploaded");
        }
    }
    if (rows.size() > 8 && rows[8].is_object()) {
        const ordered_json resolution = rows[8].value("fieldValue", ordered_json());
        if (resolution != 720 && resolution != 1080 && resolution != 1440 && resolution != 2160) {
            breach("create: resolution " + resolution.dump());
        }
    }
    if (rows.size() == expected.size() && expected.back().field == std::string("辅色")) {
        const ordered_json mode = rows[rows.size() - 2].value("fieldValue", ordered_json());
        if (mode != "中心渐变" && mode != "上下渐变" && mode != "纯色") breach("create: mode " + mode.dump());
    }
}

ordered_json Simulator::create(Handling& handling) {
    check_create(handling.body);
    if (!has_account(handling.key)) return unknown_key();
    for (auto& [id, task] : tasks_) {
        if (task->key == handling.key && !is_final(current_state(*task, false))) {
            return envelope(shapes_.queue_full_code,
                            shapes_.queue_full_code == 415 ? "TASK_INSTANCE_MAXED" : "TASK_QUEUE_MAXED", nullptr);
        }
    }
    auto task = std::make_unique<Task>();
    task->id = std::to_string(2000000000000000000LL + next_id_++);
    task->key = handling.key;
    task->script = script_;
    task->step_start = now();
    if (result_maker_) {
        task->node_rows = handling.body.value("nodeInfoList", ordered_json::array());
        const ordered_json& rows = task->node_rows;
        ordered_json image;
        if (rows.is_array() && !rows.empty() && rows[0].is_object())
            image = rows[0].value("fieldValue", ordered_json());
        for (const auto& [name, bytes] : kept_photos_) {
            if (image == name) task->photo = bytes;
        }
    }
    const std::string id = task->id;
    tasks_[id] = std::move(task);
    return envelope(
        0, "success",
        {{"netWssUrl", "wss://" + std::string(API_HOST) + ":" + std::to_string(realtime_->port()) + "/ws/" + id},
         {"taskId", id},
         {"clientId", "sim" + id},
         {"taskStatus", "QUEUED"},
         {"promptTips", R"({"result": true, "error": null, "outputs_to_execute": ["9"], "node_errors": {}})"}});
}

Simulator::Task* Simulator::find_task(Handling& handling) {
    const ordered_json id = handling.body.is_object() ? handling.body.value("taskId", ordered_json()) : ordered_json();
    if (!id.is_string()) {
        breach(handling.request.path + ": taskId is not text");
        return nullptr;
    }
    const auto found = tasks_.find(id.get<std::string>());
    if (found == tasks_.end() || found->second->key != handling.key) {
        breach(handling.request.path + ": unknown task " + id.dump() + " for this key");
        return nullptr;
    }
    return found->second.get();
}

std::string Simulator::current_state(Task& task, bool count_query) {
    if (task.cancelled) return "CANCELLED";
    while (task.step + 1 < task.script.steps.size()) {
        const Step& step = task.script.steps[task.step];
        const bool over =
            step.duration.count() > 0 ? now() - task.step_start >= step.duration : task.queries_in_step >= step.queries;
        if (!over) break;
        ++task.step;
        task.queries_in_step = 0;
        task.step_start = now();
    }
    if (count_query) ++task.queries_in_step;
    const std::string state = task.script.steps[task.step].state;
    if (state == "SUCCESS" && !task.charged) {
        task.charged = true;
        accounts_[task.key] -= std::stod(task.script.coins);
    }
    return state;
}

ordered_json Simulator::status(Handling& handling) {
    if (!has_account(handling.key)) return unknown_key();
    Task* task = find_task(handling);
    if (task == nullptr) return unknown_task();
    const std::string state = current_state(*task, true);
    const std::string word = shapes_.state == StateShape::chinese ? chinese_state(state) : state;
    ordered_json percent;
    if (state == "RUNNING" && shapes_.percent == PercentShape::fraction) percent = 0.45;
    if (state == "RUNNING" && shapes_.percent == PercentShape::percent_text) percent = "45%";
    if (shapes_.state == StateShape::data_status) {
        ordered_json data = {{"status", word}};
        if (!percent.is_null()) data["progress"] = percent;
        return envelope(0, "success", data);
    }
    ordered_json result = envelope(0, "success", word);
    if (!percent.is_null()) result["progress"] = percent;
    return result;
}

ordered_json Simulator::outputs(Handling& handling) {
    if (!has_account(handling.key)) return unknown_key();
    Task* task = find_task(handling);
    if (task == nullptr) return unknown_task();
    const std::string state = current_state(*task, false);
    if (state == "CANCELLED") return envelope(816, "TASK_CANCELLED", nullptr);
    if (state == "FAILED") {
        ordered_json report = {{"failedReason", "工作流运行失败"}};
        if (task->script.node_report) {
            report = {
                {"node_name", "FaceDetect"},
                {"exception_type", "RuntimeError"},
                {"exception_message", "no face found"},
                {"traceback", ordered_json::array({"File \"nodes.py\", line 12", "RuntimeError: no face found"})}};
        }
        return envelope(805, "APIKEY_TASK_STATUS_ERROR", report);
    }
    if (state == "QUEUED") return envelope(813, "APIKEY_TASK_IS_QUEUED", nullptr);
    if (state != "SUCCESS") return envelope(804, "APIKEY_TASK_IS_RUNNING", nullptr);
    // Image faults (redirects, slow, broken or oversized images) are served at these addresses.
    std::vector<std::string> urls;
    for (int i = 0; i < task->script.images; ++i) {
        urls.push_back("https://" + std::string(IMAGE_HOST) + ":" + std::to_string(port_) + "/images/" + task->id +
                       "/" + std::to_string(i) + ".png");
    }
    if (shapes_.outputs == OutputShape::nested) {
        return envelope(0, "success",
                        {{"outputs", {{"images", urls}}}, {"usage", {{"consumeCoins", task->script.coins}}}});
    }
    ordered_json files = ordered_json::array();
    for (const std::string& url : urls) {
        files.push_back({{"fileUrl", url},
                         {"fileType", "png"},
                         {"taskCostTime", "8"},
                         {"nodeId", "9"},
                         {"consumeCoins", task->script.coins}});
    }
    return envelope(0, "success", files);
}

ordered_json Simulator::cancel(Handling& handling) {
    if (!has_account(handling.key)) return unknown_key();
    Task* task = find_task(handling);
    if (task == nullptr) return unknown_task();
    if (!is_final(current_state(*task, false))) task->cancelled = true;
    return envelope(0, "success", nullptr);
}

ordered_json Simulator::account(Handling& handling) {
    if (!has_account(handling.key)) return unknown_key();
    const std::string coins = coins_text(accounts_.at(handling.key));
    if (shapes_.coins_at_top) return ordered_json{{"code", 0}, {"msg", "success"}, {"remainCoins", coins}};
    return envelope(0, "success", {{"remainCoins", coins}, {"currentTaskCounts", "0"}});
}

ordered_json Simulator::workflow(Handling& handling) {
    if (!has_account(handling.key)) return unknown_key();
    const ordered_json id = handling.body.is_object() ? handling.body.value("workflowId", ordered_json()) : nullptr;
    if (!id.is_string()) return envelope(301, "PARAMS_INVALID", nullptr);
    const std::string wanted = id.get<std::string>();
    const auto known = workflows_.find(wanted);
    if (wanted != workflow_id_ && known == workflows_.end()) return envelope(380, "WORKFLOW_NOT_EXISTS", nullptr);
    const ordered_json prompt = known == workflows_.end() ? default_workflow_prompt() : known->second;
    // The document gives the API-format JSON as text in data.prompt.
    return envelope(0, "success", {{"prompt", prompt.dump()}});
}

void Simulator::add_workflow(const std::string& workflow_id, ordered_json prompt) {
    std::lock_guard lock(mutex_);
    workflows_[workflow_id] = std::move(prompt);
}

ordered_json default_workflow_prompt() {
    const auto node = [](const char* type, const char* title, ordered_json inputs) {
        return ordered_json{{"class_type", type}, {"inputs", std::move(inputs)}, {"_meta", {{"title", title}}}};
    };
    return ordered_json{
        {"35", node("LoadImage", "加载图像", {{"image", "example.png"}})},
        {"284", node("ShowText|pysssss", "服装提示词", {{"提示词输出", ""}})},
        {"294", node("ShowText|pysssss", "发型提示词", {{"提示词输出", ""}})},
        {"195", node("CLIPTextEncode", "附加提示词", {{"text", ""}})},
        {"336", node("IDPhotoBackground", "背景", {{"主色", "#438EDB"}, {"模式", "纯色"}, {"辅色", "#ffffff"}})},
        {"318", node("easy boolean", "精修开关", {{"开关", false}})},
        {"317", node("easy float", "一致性", {{"值", 0.5}})},
        {"233", node("ImageSharpen", "锐化", {{"amount", 0.1}})},
        {"115", node("ImageScaleToResolution", "分辨率", {{"resolution", 720}})},
        {"45", node("KSampler", "采样器", {{"seed", 0}, {"steps", 20}})},
        {"9", node("SaveImage", "保存图像", {{"filename_prefix", "idphoto"}})},
    };
}

void Simulator::serve_image(const httplib::Request& request, httplib::Response& response) {
    const std::string path = request.path;
    std::unique_lock lock(mutex_);
    // A hop of a redirect chain started by a fault takes no fault of its own.
    if (request.has_param("hops")) {
        const int hops = std::stoi(request.get_param_value("hops"));
        if (hops > 0) return redirect_image(response, path, hops - 1, request.get_param_value("form") == "relative");
    }
    const std::optional<Fault> fault = request.has_param("hops") ? std::nullopt : take_fault(Endpoint::image, "");
    if (fault && fault->kind == FaultKind::hold) {
        lock.unlock();
        hold_for(fault->hold);
        lock.lock();
    } else if (fault && fault->kind == FaultKind::redirect) {
        return redirect_image(response, path, fault->status - 1, fault->message == "relative");
    } else if (fault && fault->kind == FaultKind::private_hop) {
        response.status = 302;
        response.set_header("Location", "https://" + std::string(PRIVATE_HOST) + ":" + std::to_string(port_) + path);
        return;
    } else if (fault && fault->kind == FaultKind::http_status) {
        response.status = fault->status;
        return;
    }
    const std::string task_id = request.matches[1];
    if (!tasks_.contains(task_id)) {
        response.status = 404;
        return;
    }
    std::string image;
    if (result_maker_) {
        try {
            image = made_result(lock, *tasks_.at(task_id));
        } catch (const std::exception& error) {
            response.status = 500;
            response.set_content(error.what(), "text/plain");
            return;
        }
    } else {
        // One colour per task, so results of different tasks differ.
        const std::size_t hash = std::hash<std::string>{}(task_id + "/" + std::string(request.matches[2]));
        image = image_bytes_.empty() ? solid_png(hash & 0xFF, (hash >> 8) & 0xFF, (hash >> 16) & 0xFF) : image_bytes_;
    }
    lock.unlock();
    if (fault)
        serve_faulty_image(response, *fault, std::move(image));
    else
        response.set_content(std::move(image), "image/png");
}

// The maker runs without the lock (it takes a while); two first requests at
// once may both make the result, and the later one is kept.
std::string Simulator::made_result(std::unique_lock<std::mutex>& lock, Task& task) {
    if (!task.result) {
        const ResultMaker maker = result_maker_;
        const std::string photo = task.photo;
        const ordered_json rows = task.node_rows;
        lock.unlock();
        auto result = std::make_shared<const std::string>(maker(photo, rows));
        lock.lock();
        task.result = std::move(result);
        task.photo.clear();
    }
    return *task.result;
}

void Simulator::redirect_image(httplib::Response& response, const std::string& path, int hops, bool relative) {
    response.status = 302;
    const std::string target = path + "?hops=" + std::to_string(hops) + (relative ? "&form=relative" : "");
    response.set_header(
        "Location", relative ? target : "https://" + std::string(IMAGE_HOST) + ":" + std::to_string(port_) + target);
}

void Simulator::serve_faulty_image(httplib::Response& response, const Fault& fault, std::string image) {
    switch (fault.kind) {
        case FaultKind::too_small:
            return response.set_content(solid_png(10, 20, 30, 64), "image/png");
        case FaultKind::not_image:
            return response.set_content("<html>not an image</html>", "image/png");
        case FaultKind::oversized:
            return response.set_chunked_content_provider("image/png", [](std::size_t offset, httplib::DataSink& sink) {
                const std::string chunk = offset == 0
                                              ? std::string("\x89PNG\r\n\x1a\n", 8) + std::string((1 << 20) - 8, '\0')
                                              : std::string(1 << 20, '\0');
                return offset < (std::size_t{80} << 20) && sink.write(chunk.data(), chunk.size());
            });
        case FaultKind::cut_short:
        case FaultKind::stall_body: {
            const std::size_t length = image.size();
            auto shared = std::make_shared<std::string>(std::move(image));
            return response.set_content_provider(
                length, "image/png", [this, shared, fault](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset > 0) return false;  // the rest never comes
                    sink.write(shared->data(), shared->size() / 2);
                    if (fault.kind == FaultKind::stall_body) hold_for(fault.hold);
                    return true;
                });
        }
        default:
            return response.set_content(std::move(image), "image/png");
    }
}

std::string Simulator::picture_url(const std::string& name) const {
    return std::string("https://") + IMAGE_HOST + ":" + std::to_string(port_) + "/pictures/" + name;
}

void Simulator::publish_picture(const std::string& name, std::string bytes, std::string content_type) {
    std::lock_guard lock(mutex_);
    pictures_[name] = Picture{std::move(bytes), std::move(content_type), ""};
}

void Simulator::publish_redirect(const std::string& name, std::string location) {
    std::lock_guard lock(mutex_);
    pictures_[name] = Picture{"", "", std::move(location)};
}

// Published pictures are logged like the API requests, so tests can count downloads.
void Simulator::serve_picture(const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    requests_.push_back(RecordedRequest{request.path, {request.headers.begin(), request.headers.end()}, "", {}, {}});
    const auto found = pictures_.find(request.matches[1]);
    if (found == pictures_.end()) {
        response.status = 404;
    } else if (!found->second.location.empty()) {
        response.set_redirect(found->second.location);
    } else {
        response.body = found->second.bytes;
        if (!found->second.content_type.empty()) response.set_header("Content-Type", found->second.content_type);
    }
}

}  // namespace fotaro::runninghub_sim
