#include "printing/print_calibration.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/storage.h"
#include "core/text.h"
#include "printing/print_job.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace fotaro::printing {
namespace {

namespace fs = std::filesystem;

constexpr const char* MESSAGE_MEASURE_RANGE = "测量值必须在标尺长度的 95%–105% 之间";
constexpr const char* MESSAGE_BAD_STORE = "打印校准数据无效";
constexpr const char* MESSAGE_TOO_MANY = "已校准的打印机或纸张过多，请先重置不用的校准";

// False for NaN as well.
bool measure_in_range(const RulerMeasure& m) {
    return m.ruler_mm >= MIN_RULER_MM && m.ruler_mm <= MAX_RULER_MM &&
           m.measured_mm >= m.ruler_mm * MIN_MEASURED_SHARE && m.measured_mm <= m.ruler_mm * MAX_MEASURED_SHARE;
}

bool is_name(const std::string& name) {
    return !name.empty() && name.size() <= MAX_CALIBRATION_NAME_BYTES && is_valid_utf8(name);
}

double number_of(const json& entry, const std::string& key) {
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_number()) throw InvalidValue(MESSAGE_BAD_STORE);
    return found->get<double>();
}

RulerMeasure measure_of(const json& entry, const char* axis) {
    const RulerMeasure measure{number_of(entry, std::string("ruler_") + axis + "_mm"),
                               number_of(entry, std::string("measured_") + axis + "_mm")};
    if (!measure_in_range(measure)) throw InvalidValue(MESSAGE_BAD_STORE);
    return measure;
}

// An entry rebuilt from its measures, so the scales always follow from them.
json calibration_entry(const RulerMeasure& x, const RulerMeasure& y, const std::string& calibrated_at) {
    return {{"ruler_x_mm", x.ruler_mm},
            {"ruler_y_mm", y.ruler_mm},
            {"measured_x_mm", x.measured_mm},
            {"measured_y_mm", y.measured_mm},
            {"scale_x", x.ruler_mm / x.measured_mm},
            {"scale_y", y.ruler_mm / y.measured_mm},
            {"calibrated_at", calibrated_at}};
}

json validated_entry(const json& entry) {
    if (!entry.is_object()) throw InvalidValue(MESSAGE_BAD_STORE);
    auto at = entry.find("calibrated_at");
    const std::string when = at != entry.end() && at->is_string() ? at->get<std::string>() : std::string();
    if (when.size() > MAX_CALIBRATION_NAME_BYTES || !is_valid_utf8(when)) throw InvalidValue(MESSAGE_BAD_STORE);
    return calibration_entry(measure_of(entry, "x"), measure_of(entry, "y"), when);
}

json validated_papers(const json& papers) {
    if (!papers.is_object() || papers.size() > MAX_CALIBRATED_PAPERS) throw InvalidValue(MESSAGE_BAD_STORE);
    json normalised = json::object();
    for (const auto& [paper, entry] : papers.items()) {
        if (!is_name(paper)) throw InvalidValue(MESSAGE_BAD_STORE);
        normalised[paper] = validated_entry(entry);
    }
    return normalised;
}

std::string mm_text(double mm) {
    std::ostringstream text;
    text << mm;
    return text.str();
}

// Removes the entries of printers that no longer exist.
void drop_missing_printers(json& printers, const std::function<bool(const std::string&)>& exists) {
    std::vector<std::string> missing;
    for (const auto& [name, papers] : printers.items())
        if (!exists(name)) missing.push_back(name);
    for (const std::string& name : missing) printers.erase(name);
}

}  // namespace

json validate_print_calibration(const json& value) {
    auto printers = value.is_object() ? value.find("printers") : value.end();
    if (!value.is_object() || printers == value.end() || !printers->is_object() ||
        printers->size() > MAX_CALIBRATED_PRINTERS)
        throw InvalidValue(MESSAGE_BAD_STORE);
    json normalised = json::object();
    for (const auto& [printer, papers] : printers->items()) {
        if (!is_name(printer)) throw InvalidValue(MESSAGE_BAD_STORE);
        json entries = validated_papers(papers);
        if (!entries.empty()) normalised[printer] = std::move(entries);
    }
    return {{"printers", normalised}};
}

std::string calibration_paper_key(const json& print_settings) {
    auto name = print_settings.find("paper_size");
    const std::string paper = name != print_settings.end() && name->is_string()
                                  ? std::string(trim_white_space(name->get<std::string_view>()))
                                  : std::string("6寸");
    const ResolvedPaper size = resolve_print_paper_size(print_settings);
    if (paper != CUSTOM_PAPER_NAME) return paper;
    return paper + " " + mm_text(size.width_mm) + "x" + mm_text(size.height_mm);
}

PrintCalibrationStore::PrintCalibrationStore(const fs::path& settings_dir)
    : file_(settings_dir / PRINT_CALIBRATION_FILE_NAME, validate_print_calibration, sorted_settings_text) {}

json PrintCalibrationStore::load() {
    const json empty = {{"printers", json::object()}};
    std::lock_guard lock(file_.mutex());
    StoredContent main = file_.read(file_.path());
    if (main.state == ReadState::missing) return empty;
    if (main.state == ReadState::valid) return main.value;
    if (main.state == ReadState::unreadable) std::rethrow_exception(main.failure);
    logger().warning("Print calibration file is invalid; trying backup");
    StoredContent backup = file_.read(file_.backup_path());
    if (backup.state != ReadState::valid) return empty;
    file_.write(file_.path(), backup.value);
    return backup.value;
}

json PrintCalibrationStore::apply(const std::string& printer, const std::string& paper, bool landscape,
                                  const RulerMeasure& horizontal, const RulerMeasure& vertical,
                                  const std::function<bool(const std::string&)>& exists) {
    if (!measure_in_range(horizontal) || !measure_in_range(vertical)) throw InvalidValue(MESSAGE_MEASURE_RANGE);
    if (!is_name(printer) || !is_name(paper)) throw InvalidValue(MESSAGE_BAD_STORE);
    const RulerMeasure& short_edge = landscape ? vertical : horizontal;
    const RulerMeasure& long_edge = landscape ? horizontal : vertical;
    const json entry = calibration_entry(short_edge, long_edge, clock::local_time_text(clock::now()));
    std::lock_guard lock(file_.mutex());
    json stored = load();
    json& papers = stored["printers"][printer];
    if (papers.is_null()) papers = json::object();
    if (stored["printers"].size() > MAX_CALIBRATED_PRINTERS && exists)
        drop_missing_printers(stored["printers"], exists);
    if (stored["printers"].size() > MAX_CALIBRATED_PRINTERS ||
        (!papers.contains(paper) && papers.size() >= MAX_CALIBRATED_PAPERS))
        throw InvalidValue(MESSAGE_TOO_MANY);
    papers[paper] = entry;
    file_.save(stored);
    return entry;
}

bool PrintCalibrationStore::reset(const std::string& printer, const std::string& paper) {
    std::lock_guard lock(file_.mutex());
    json stored = load();
    json& printers = stored["printers"];
    if (!printers.contains(printer)) return false;
    if (paper.empty()) {
        printers.erase(printer);
    } else {
        if (printers[printer].erase(paper) == 0) return false;
        if (printers[printer].empty()) printers.erase(printer);
    }
    file_.save(stored);
    return true;
}

std::optional<SizeCorrection> PrintCalibrationStore::correction(const std::string& printer, const std::string& paper) {
    const json stored = load();
    const json& printers = stored["printers"];
    if (!printers.contains(printer) || !printers[printer].contains(paper)) return std::nullopt;
    const json& entry = printers[printer][paper];
    return SizeCorrection{entry["scale_x"].get<double>(), entry["scale_y"].get<double>()};
}

PrintCalibrationStore& print_calibration_store() {
    // One store per settings folder, so that its lock is shared by every request. Guarded by stores_mutex.
    static std::mutex stores_mutex;
    static std::map<fs::path, std::unique_ptr<PrintCalibrationStore>> stores;
    const fs::path dir = storage_paths().settings_dir;
    std::lock_guard lock(stores_mutex);
    auto& store = stores[dir];
    if (!store) store = std::make_unique<PrintCalibrationStore>(dir);
    return *store;
}

}  // namespace fotaro::printing
