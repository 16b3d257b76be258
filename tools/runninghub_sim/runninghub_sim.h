#pragma once
// A RunningHub simulator: the six OpenAPI POST endpoints and an image host over
// HTTPS on 127.0.0.1, with a certificate from a CA made at start. Clients reach
// it by mapping its host names to 127.0.0.1 and trusting ca_file().
//
// It checks every request as RunningHub's contract demands and records each
// breach; keeps accounts with balances and tasks that follow a script; answers
// in the shapes and with the faults a test chooses; and logs every request.
// Tests start it in process; the runninghub-sim program wraps it, taking
// scenarios (apply_scenario) on POST /_sim/scenario.
//
// The realtime WebSocket channel that netWssUrl names (/ws/<task id> on the API
// host, on a port of its own) is realtime_channel.h. Besides task results, the
// image host serves pictures a test publishes under /pictures/<name>, such as
// remote preset previews.
//
// For the offline demo (demo_mode.h) it also opens accounts for any plausible
// key and makes result images from the uploaded photos.
//
// All members may be called from any thread while the server runs.
#include "realtime_channel.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fotaro::runninghub_sim {

using ordered_json = nlohmann::ordered_json;

inline constexpr const char* API_HOST = "api.runninghub.test";
inline constexpr const char* IMAGE_HOST = "images.runninghub.test";
// A name tests resolve to a private address: redirects there must be refused.
inline constexpr const char* PRIVATE_HOST = "intranet.runninghub.test";
inline constexpr const char* DEFAULT_WORKFLOW_ID = "1900000000000000001";

// The workflow's API-format JSON as "Get Workflow JSON" gives it: node id ->
// {class_type, inputs, _meta: {title}}, with the nodes and fields of the
// program's default node mapping.
ordered_json default_workflow_prompt();

// image: the result images; only faults naming it apply there (http_status
// answers that status, hold delays the image).
enum class Endpoint { upload, create, status, outputs, cancel, account, workflow, any, image };

enum class FaultKind {
    http_status,     // answer with `status` and a JSON body
    not_json,        // an HTML page
    not_object,      // a JSON array
    code,            // code `status` (a number) with msg `message`
    code_text_zero,  // code "0" as text, otherwise a good answer
    no_data,         // the answer without `data`
    no_field,        // `data` without fileName / taskId
    hold,            // the right answer, sent only after `hold`
    drop,            // the status line and headers, then the connection closes
    drip,            // the right answer, one byte every `hold` (a peer that never quite stalls)
    // Image host only:
    redirect,     // `status` redirects in a row before the image; message "relative" gives relative addresses
    private_hop,  // a redirect to PRIVATE_HOST
    too_small,    // a 64 x 64 PNG
    not_image,    // text served as image/png
    cut_short,    // the first half of the PNG, then the connection closes
    oversized,    // a PNG signature and zeros streamed without end (stops at 80 MiB)
    stall_body,   // the first half of the PNG, then silence for `hold`, then the connection closes
};

struct Fault {
    Endpoint endpoint = Endpoint::any;
    FaultKind kind = FaultKind::http_status;
    std::string key;  // empty: every key
    int status = 500;
    std::string message = "FAULT";
    std::chrono::milliseconds hold{0};
    int times = -1;  // requests it applies to; -1: all
};

// A task passes through its steps in order; each lasts `queries` status
// queries, or `duration` when that is set. The last step never ends.
struct Step {
    std::string state;  // QUEUED, RUNNING, SUCCESS or FAILED
    int queries = 1;
    std::chrono::milliseconds duration{0};
};

struct TaskScript {
    std::vector<Step> steps = {{"QUEUED", 1, {}}, {"RUNNING", 1, {}}, {"SUCCESS", 1, {}}};
    int images = 1;            // result images of a successful task
    std::string coins = "12";  // spent by a successful task
    bool node_report = false;  // a failure carries node_name, exception_type and traceback
};

enum class StateShape { data_text, data_status, chinese };
enum class PercentShape { none, fraction, percent_text };
enum class OutputShape { array, nested };

struct Shapes {
    StateShape state = StateShape::data_text;
    PercentShape percent = PercentShape::none;
    OutputShape outputs = OutputShape::array;
    bool coins_at_top = false;  // remainCoins at the top level instead of inside data
    // Code of the answer to a second unfinished task: 421 TASK_QUEUE_MAXED (shared
    // API concurrency) or 415 TASK_INSTANCE_MAXED (no dedicated instance free).
    int queue_full_code = 421;
};

// Makes the result image of a task from its uploaded photo (empty when the
// create named no upload the simulator kept) and the create's nodeInfoList.
// May throw; the image request is then answered with 500 and the error's text.
using ResultMaker = std::function<std::string(const std::string& photo, const ordered_json& node_rows)>;

// Keys shorter than this get no account from open_accounts.
inline constexpr std::size_t OPEN_ACCOUNT_MIN_CHARACTERS = 10;
// Uploaded photos kept for a result maker, the newest ones.
inline constexpr std::size_t MAX_KEPT_PHOTOS = 8;

struct RecordedRequest {
    std::string path;
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
    std::string body;                     // empty for multipart uploads
    std::vector<std::string> file_names;  // multipart file names as received, decoded
    std::vector<std::string> file_types;  // their content types
};

class Simulator {
public:
    // Starts listening on port (0: any free port) of 127.0.0.1.
    explicit Simulator(int port = 0);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    int port() const { return port_; }
    // https://api.runninghub.test:<port>
    std::string base_url() const;
    // The realtime channel's port (netWssUrl names it).
    int realtime_port() const { return realtime_->port(); }
    const RealtimeChannel& realtime_channel() const { return *realtime_; }
    std::vector<std::string> host_names() const { return {API_HOST, IMAGE_HOST}; }
    const std::filesystem::path& ca_file() const { return ca_file_; }
    const std::string& workflow_id() const { return workflow_id_; }
    // Makes another workflow known to "Get Workflow JSON" (the create still wants workflow_id()).
    void add_workflow(const std::string& workflow_id, ordered_json prompt);

    void add_account(const std::string& key, const std::string& coins);
    // From now on a key of at least OPEN_ACCOUNT_MIN_CHARACTERS characters that
    // has no account gets one with these coins at its first request.
    void open_accounts(const std::string& coins);
    std::optional<std::string> balance(const std::string& key) const;
    void set_script(TaskScript script);
    void set_shapes(Shapes shapes);
    // What the realtime channel does for connections from now on.
    void set_realtime_script(RealtimeScript script);
    // The bytes of every result image from now on (empty: a small PNG per image).
    void set_image_bytes(std::string bytes);
    // From now on each task's result images are made by maker, once per task
    // (its images are all the same); set_image_bytes no longer applies to them.
    void set_result_maker(ResultMaker maker);
    void add_fault(Fault fault);
    void clear_faults();
    // {"accounts": {key: coins}, "script": {...}, "shapes": {...}, "realtime": {...}, "faults": [...]}:
    // the members present replace what was set (faults are added). Throws
    // std::invalid_argument for a value it does not know.
    void apply_scenario(const ordered_json& scenario);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count(const std::string& path) const;
    // Every way a request broke the contract, in order; tests expect none.
    std::vector<std::string> breaches() const;
    // The upload names issued so far.
    std::vector<std::string> uploads() const;
    // Moves the simulator's clock forward, so that timed steps end without waiting.
    void advance_time(std::chrono::milliseconds step);

    // https://images.runninghub.test:<port>/pictures/<name>
    std::string picture_url(const std::string& name) const;
    // Serves bytes with that Content-Type (none when empty) at picture_url(name).
    void publish_picture(const std::string& name, std::string bytes, std::string content_type);
    // Answers picture_url(name) with a 302 to location.
    void publish_redirect(const std::string& name, std::string location);

private:
    struct Task;
    struct Handling;

    void handle(Endpoint endpoint, const httplib::Request& request, httplib::Response& response);
    ordered_json answer(Endpoint endpoint, Handling& handling);
    ordered_json upload(Handling& handling);
    ordered_json create(Handling& handling);
    ordered_json status(Handling& handling);
    ordered_json outputs(Handling& handling);
    ordered_json cancel(Handling& handling);
    ordered_json account(Handling& handling);
    ordered_json workflow(Handling& handling);
    void check_create(const ordered_json& body);
    Task* find_task(Handling& handling);
    std::string current_state(Task& task, bool count_query);
    bool has_account(const std::string& key);
    std::string made_result(std::unique_lock<std::mutex>& lock, Task& task);
    std::optional<Fault> take_fault(Endpoint endpoint, const std::string& key);
    void breach(const std::string& text);
    void hold_for(std::chrono::milliseconds wait);
    std::chrono::steady_clock::time_point now() const;  // with mutex_ held
    void serve_image(const httplib::Request& request, httplib::Response& response);
    void serve_picture(const httplib::Request& request, httplib::Response& response);
    void redirect_image(httplib::Response& response, const std::string& path, int hops, bool relative);
    void serve_faulty_image(httplib::Response& response, const Fault& fault, std::string image);

    std::filesystem::path folder_;
    std::filesystem::path ca_file_;
    std::string workflow_id_ = DEFAULT_WORKFLOW_ID;
    std::map<std::string, ordered_json> workflows_;  // by id, guarded by mutex_
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable stopping_changed_;
    bool stopping_ = false;
    std::map<std::string, double> accounts_;
    std::optional<double> open_account_coins_;
    std::map<std::string, std::unique_ptr<Task>> tasks_;  // by task id
    std::vector<std::string> uploads_;
    TaskScript script_;
    Shapes shapes_;
    std::vector<Fault> faults_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::string> breaches_;
    long long next_id_ = 1;
    std::chrono::milliseconds time_offset_{0};

    struct Picture {
        std::string bytes;
        std::string content_type;
        std::string location;  // a redirect when not empty
    };
    std::map<std::string, Picture> pictures_;  // by name
    RealtimeScript realtime_script_;
    std::string image_bytes_;
    ResultMaker result_maker_;
    std::deque<std::pair<std::string, std::string>> kept_photos_;  // (upload name, bytes), oldest first
    std::unique_ptr<RealtimeChannel> realtime_;                    // last: stops before the state it reads goes
};

}  // namespace fotaro::runninghub_sim
