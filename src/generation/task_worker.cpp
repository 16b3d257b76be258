#include "generation/task_worker.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/generated_files.h"
#include "core/logging.h"
#include "core/result_cache.h"
#include "core/storage.h"
#include "generation/api_keys.h"
#include "generation/history.h"
#include "generation/realtime_listener.h"
#include "generation/result_urls.h"
#include "generation/rh_answers.h"
#include "generation/task_journal.h"
#include "generation/task_progress.h"
#include "generation/task_state.h"
#include "generation/task_store.h"
#include "generation/task_timing.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

namespace fotaro::generation {
namespace {

namespace fs = std::filesystem;

std::atomic<std::size_t> running_workers{0};

// Runs change on the record under the lock when it exists; false when it is gone.
bool update_task(const std::string& task_id, const std::function<void(TaskRecord&)>& change) {
    MutexLock lock(task_store_lock());
    auto found = task_records().find(task_id);
    if (found == task_records().end()) return false;
    change(found->second);
    return true;
}

// As update_task, and false without a change when the task was cancelled.
bool update_active_task(const std::string& task_id, const std::function<void(TaskRecord&)>& change) {
    bool active = false;
    update_task(task_id, [&](TaskRecord& record) {
        active = record.state != STATE_CANCELLED;
        if (active) change(record);
    });
    return active;
}

bool is_true_text(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (!value.is_string()) return true;
    std::string text = value.get<std::string>();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text == "true";
}

class Worker {
public:
    explicit Worker(std::string task_id) : task_id_(std::move(task_id)), timing_(task_timing()) {}

    void run() {
        if (!read_task()) return;
        // A task resumed from the journal has its cloud task and no photo any more.
        if (!rh_task_id_) {
            try {
                photo_ = read_file_bytes(photo_path_);
            } catch (const std::exception& error) {
                return fail(error.what());
            }
        }
        for (int failures = 0;;) {
            try {
                return attempt();
            } catch (const RunningHubAPIError& error) {
                logger().error("Task " + task_id_ + " create business error: " + error.what());
                return fail(format_runninghub_business_error(error));
            } catch (const std::exception& error) {
                if (create_started_ && !rh_task_id_) {
                    logger().error(
                        "Task " + task_id_ +
                        " create response ambiguous; not retrying to avoid duplicate cloud task: " + error.what());
                    return fail(MESSAGE_CREATE_AMBIGUOUS + std::string(error.what()));
                }
                ++failures;
                logger().error("Task " + task_id_ + " failed, retry " + std::to_string(failures) + "/" +
                               std::to_string(MAX_TASK_ATTEMPTS) + ": " + error.what());
                if (failures >= MAX_TASK_ATTEMPTS) return fail(error.what());
                // A cancel that came in meanwhile stands; the next attempt's cancel check ends the worker.
                update_active_task(task_id_, [&](TaskRecord& record) {
                    record.state = STATE_RETRYING;
                    record.retry_count = failures;
                    record.max_retries = MAX_TASK_ATTEMPTS;
                });
                const int delay = 1 << failures;
                logger().info("Task " + task_id_ + " waiting " + std::to_string(delay) + "s before retry " +
                              std::to_string(failures + 1) + "/" + std::to_string(MAX_TASK_ATTEMPTS));
                timing_.sleep(delay);
            }
        }
    }

private:
    bool read_task() {
        bool found = update_task(task_id_, [&](TaskRecord& record) {
            photo_path_ = record.upload_path;
            params_ = record.params;
            rh_task_id_ = record.rh_task_id;
            key_ = record.api_key;
            created_at_ = record.created_at;
        });
        if (found && key_.empty()) key_ = get_api_key();
        return found;
    }

    double now() const { return timing_.monotonic_seconds(); }

    void remove_photo() const { remove_file_quietly(photo_path_); }

    // True when the task is gone or cancelled; the photo is then deleted and the worker ends.
    bool cancelled() const {
        const bool active = update_active_task(task_id_, [](TaskRecord&) {});
        if (!active) remove_photo();
        return !active;
    }

    void fail(const std::string& error) const {
        update_task(task_id_, [&](TaskRecord& record) {
            record.state = STATE_FAILED;
            record.error = error;
            record.finished_at = clock::now_seconds();
        });
        remove_photo();
    }

    void attempt() {
        if (cancelled()) return;
        if (!rh_task_id_) {
            if (!update_active_task(task_id_, [](TaskRecord& record) { record.state = STATE_QUEUED; })) {
                return remove_photo();
            }
            // Uploaded once: the name stays good for every create of this task.
            if (upload_name_.empty()) {
                upload_name_ = upload_to_rh(photo_, fs::path(photo_path_).filename().string(), key_);
            }
            if (cancelled()) return;
            const std::optional<RhCreatedTask> made = create_when_place_is_free();
            if (!made) return;
            const RhCreatedTask& created = *made;
            rh_task_id_ = created.task_id;
            const bool active = update_active_task(task_id_, [&](TaskRecord& record) {
                record.rh_task_id = created.task_id;
                record.net_wss_url = created.net_wss_url;
                record.state = STATE_PROCESSING;
            });
            if (!active) return cancel_created_task();
            // From here the cloud task is paid for: it is fetched even after a restart.
            journal_task(task_id_, created.task_id, key_, params_, created_at_);
            start_realtime_listener(task_id_, created.net_wss_url);
        }
        poll();
    }

    // Sends the create; a refusal for want of a free cloud place (415/421) keeps
    // the task queued here and sends it again after a wait, for up to
    // CLOUD_QUEUE_WAIT_SECONDS. Nothing when the task was cancelled meanwhile.
    std::optional<RhCreatedTask> create_when_place_is_free() {
        const double first_try = now();
        double wait = FIRST_CLOUD_QUEUE_WAIT;
        for (;;) {
            try {
                create_started_ = true;
                return create_rh_task(upload_name_, rh_parameters_of(params_), key_);
            } catch (const RunningHubAPIError& error) {
                create_started_ = false;  // a definite refusal: no cloud task exists
                if (!rh_code_means_wait(error.code()) || now() - first_try + wait > CLOUD_QUEUE_WAIT_SECONDS) throw;
                logger().info("Task " + task_id_ + " cloud has no free place (" + python_text(error.code()) +
                              "); creating again in " + std::to_string(static_cast<int>(wait)) + "s");
            }
            if (!update_active_task(task_id_, [](TaskRecord& record) {
                    record.state = STATE_QUEUED;
                    record.progress_text = MESSAGE_WAITING_FOR_CLOUD;
                    record.status_label = MESSAGE_WAITING_FOR_CLOUD;
                })) {
                remove_photo();
                return std::nullopt;
            }
            timing_.sleep(wait);
            wait = std::min(wait * 2, MAX_CLOUD_QUEUE_WAIT);
            if (cancelled()) return std::nullopt;
        }
    }

    void cancel_created_task() const {
        try {
            cancel_rh_task(*rh_task_id_, key_);
        } catch (const std::exception& error) {
            logger().warning("Task " + task_id_ + " cloud cancel after create failed: " + error.what());
        }
        remove_photo();
    }

    void poll() {
        const double started = now();
        double interval = FIRST_POLL_INTERVAL;
        int polls_without_results = 0;
        for (;;) {
            if (now() - started > TASK_TIMEOUT_SECONDS) throw std::runtime_error("Task " + task_id_ + " timed out");
            if (cancelled()) return;
            ordered_json answer;
            try {
                answer = query_rh_task(*rh_task_id_, key_);
            } catch (const std::exception& error) {
                logger().warning("Status query failed for task " + task_id_ + ": " + error.what());
                timing_.sleep(interval);
                interval = std::min(interval * 1.5, MAX_POLL_INTERVAL);
                continue;
            }
            if (cancelled()) return;
            const TaskProgress view = extract_task_progress(answer, now() - started, realtime_record());
            // Never over a cancel that arrived since the last check: the task would look alive again.
            update_active_task(task_id_, [&](TaskRecord& record) {
                if (view.state == TASK_QUEUED || view.state == TASK_PROCESSING) record.state = view.state;
                record.percent = view.percent;
                record.progress_text = view.progress_text;
                record.status_label = view.status_label;
                record.current_node = view.current_node;
            });
            if (view.state == TASK_SUCCESS) {
                const std::vector<std::string> urls = get_result_urls(answer);
                if (!urls.empty()) return finish_with_results(answer, urls);
                ++polls_without_results;
                update_active_task(
                    task_id_, [](TaskRecord& record) { set_finalizing(record, 98, "云端已完成，正在同步结果图..."); });
                if (polls_without_results >= MAX_POLLS_WITHOUT_RESULTS) return fail(MESSAGE_NO_RESULT_ADDRESS);
                logger().info("Task " + task_id_ + " completed but result URL is not ready; polling again");
                timing_.sleep(RESULT_WAIT_SECONDS);
                continue;
            }
            if (view.state == TASK_FAILED) {
                const std::string detail = format_rh_task_failure_detail(answer, view.state);
                logger().error("Task " + task_id_ + " RunningHub terminal failure: rh_task_id=" + *rh_task_id_ +
                               ", detail=" + detail + ", raw=" + json_log_snippet(answer, 4000));
                return fail(detail);
            }
            timing_.sleep(interval);
            interval = FIRST_POLL_INTERVAL;
            update_task(task_id_, [&](TaskRecord& record) { record.poll_interval = interval; });
        }
    }

    ordered_json realtime_record() const {
        ordered_json realtime;
        update_task(task_id_, [&](TaskRecord& record) { realtime = record.realtime_progress; });
        return realtime;
    }

    static void set_finalizing(TaskRecord& record, int percent, const std::string& text) {
        record.state = STATE_FINALIZING;
        record.percent = percent;
        record.progress_text = text;
        record.status_label = "获取结果中";
    }

    // Results are fetched even when a cancel arrives meanwhile: the images are made and paid for.
    void finish_with_results(const ordered_json& answer, const std::vector<std::string>& urls) const {
        update_task(task_id_, [](TaskRecord& record) { set_finalizing(record, 99, "云端已完成，正在获取结果图..."); });
        std::vector<std::string> results;
        for (const std::string& url : urls) {
            const std::string cached = download_and_cache_image(url);
            results.push_back(cached.empty() ? url : cached);
        }
        add_history_entry({{"id", task_id_},
                           {"task_id", task_id_},
                           {"time", now_text()},
                           {"params", params_},
                           {"result_urls", results}});
        const ordered_json coins = extract_consume_coins(answer).value_or(nullptr);
        update_task(task_id_, [&](TaskRecord& record) {
            record.state = STATE_SUCCESS;
            record.percent = 100;
            record.progress_text = "生成完成";
            record.status_label = "完成";
            record.result_urls = results;
            record.consume_coins = coins;
            record.finished_at = clock::now_seconds();
        });
        remove_photo();
    }

    std::string task_id_;
    TaskTiming timing_;
    std::string photo_path_;
    json params_;
    std::optional<std::string> rh_task_id_;
    std::string key_;
    std::string photo_;
    std::string upload_name_;  // empty until the photo is uploaded
    double created_at_ = 0;
    bool create_started_ = false;
};

}  // namespace

RhTaskParameters rh_parameters_of(const json& params) {
    RhTaskParameters parameters;
    parameters.clothing_prompt = params.value("clothing", "");
    parameters.hairstyle_prompt = params.value("hairstyle", "");
    parameters.extra_prompt = params.value("extra", "");
    parameters.bg_color = params.value("bg_color", parameters.bg_color);
    parameters.bg_color2 = params.value("bg_color2", "");
    parameters.bg_mode = params.value("bg_mode", parameters.bg_mode);
    parameters.refine = params.value("refine", parameters.refine);
    parameters.consistency = params.value("consistency", parameters.consistency);
    parameters.face_ratio = params.value("face_ratio", parameters.face_ratio);
    parameters.vertical_offset = params.value("vertical_offset", parameters.vertical_offset);
    parameters.face_align = is_true_text(params.value("face_align", json(true)));
    parameters.amount = params.value("amount", parameters.amount);
    parameters.resolution = std::stoi(params.value("resolution", std::string("720")));
    parameters.output_dpi = params.value("dpi", parameters.output_dpi);
    parameters.seed = params.value("seed", "");
    parameters.instance_type = params.value("instance_type", parameters.instance_type);
    return parameters;
}

void start_task_worker(const std::string& task_id) {
    ++running_workers;
    std::thread([task_id] {
        // Counted down after the worker's last step, its error line included.
        struct Counted {
            ~Counted() { --running_workers; }
        } counted;
        try {
            run_task_worker(task_id);
        } catch (const std::exception& error) {
            logger().error("Task " + task_id + " worker error: " + error.what());
        }
    }).detach();
}

std::size_t running_task_workers() { return running_workers.load(); }

void run_task_worker(const std::string& task_id) {
    // The listener ends with the task, whichever way the worker leaves.
    struct ListenerStopper {
        const std::string& task_id;
        ~ListenerStopper() { stop_realtime_listener(task_id); }
    } stopper{task_id};
    Worker(task_id).run();
    // A task that ended here leaves the journal; one that vanished (the
    // program going down) stays for the next start.
    const std::optional<TaskRecord> record = copy_task(task_id);
    if (record && is_final_state(record->state)) unjournal_task(task_id);
}

}  // namespace fotaro::generation
