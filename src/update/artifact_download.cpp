#include "update/artifact_download.h"

#include "core/logging.h"
#include "core/public_url.h"
#include "update/update_url.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

namespace fotaro::update {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t CHUNK = 1 << 20;
constexpr int MAX_REQUESTS = 6;
constexpr std::array REDIRECT_STATUSES = {301, 302, 303, 307, 308};
constexpr std::array TRANSIENT_STATUSES = {408, 429, 500, 502, 503, 504};

#if defined(__x86_64__)
constexpr std::uint16_t THIS_MACHINE = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t THIS_MACHINE = EM_AARCH64;
#elif defined(__i386__)
constexpr std::uint16_t THIS_MACHINE = EM_386;
#else
#error "add this machine's ELF e_machine"
#endif

// A failure the retry loop may repeat; never leaves download_artifact.
class RetryableDownloadError : public DownloadError {
public:
    using DownloadError::DownloadError;
};

template <std::size_t N>
bool contains(const std::array<int, N>& values, int value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

[[noreturn]] void fail_system(const std::string& what, const fs::path& path) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// --- executable headers -------------------------------------------------------

// Up to `count` bytes of the file from `offset` (fewer at its end).
std::string read_at(const fs::path& path, std::uint64_t offset, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail_system("cannot open", path);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(in ? count : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

std::uint64_t little_endian(const std::string& bytes, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

[[noreturn]] void invalid(const std::string& message) { throw DownloadValidationError(message); }

// Whether `count` entries of `size` bytes from `offset` end within `length`.
bool table_fits(std::uint64_t offset, std::uint64_t count, std::uint64_t size, std::uint64_t length) {
    return offset <= length && count <= (length - offset) / std::max<std::uint64_t>(size, 1);
}

// --- one attempt ----------------------------------------------------------------

struct Job {
    HttpSession session;
    const ArtifactRequest& artifact;
    fs::path destination;
    fs::path part;
    const std::set<std::string>& allowed_hosts;
    const DownloadProgress& progress;
    const DownloadTiming& timing;
};

DownloadResult result_of(const Job& job) { return {job.destination, job.artifact.size, lower(job.artifact.sha256)}; }

DownloadResult finish(const Job& job) {
    fs::rename(job.part, job.destination);
    return result_of(job);
}

// The GET of `url`, following at most five redirects, each target checked.
HttpResponse open_following_redirects(const Job& job, std::uint64_t offset) {
    std::string url = job.artifact.url;
    const auto deadline = transfer_deadline(job.timing, job.artifact.size - std::min(offset, job.artifact.size));
    for (int number = 1;; ++number) {
        check_artifact_url(url, job.allowed_hosts);
        HttpRequest request;
        request.url = url;
        request.timeout = job.timing.read_timeout;
        request.connect_timeout = job.timing.connect_timeout;
        request.deadline = deadline;
        request.cancelled = job.timing.cancelled;
        if (offset > 0) request.headers = {{"Range", "bytes=" + std::to_string(offset) + "-"}};
        HttpResponse response = job.session.send(request);
        if (!contains(REDIRECT_STATUSES, response.status())) return response;
        const std::string location = response.header("Location").value_or("");
        response.close();
        if (location.empty()) throw DownloadError("Artifact redirect has no Location header");
        if (number == MAX_REQUESTS) throw DownloadError("Artifact redirect limit exceeded");
        const auto target = resolve_url_reference(url, location);
        if (!target) throw DownloadError("Artifact redirect location is not a URL: " + location);
        url = *target;
    }
}

// "bytes A-B/C" with three decimal numbers, exactly.
bool content_range_matches(const std::string& header, std::uint64_t first, std::uint64_t size) {
    return header == "bytes " + std::to_string(first) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
}

// Writes the body from `start` on; returns the body bytes received.
std::uint64_t copy_body(const Job& job, HttpResponse& response, std::uint64_t start) {
    const int fd = ::open(job.part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail_system("cannot open", job.part);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::ftruncate(fd, static_cast<off_t>(start)) != 0 || ::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
        fail_system("cannot prepare", job.part);
    }
    std::uint64_t written = start;
    for (std::string chunk = response.read(CHUNK); !chunk.empty(); chunk = response.read(CHUNK)) {
        if (written + chunk.size() > job.artifact.size) {
            throw DownloadValidationError("Artifact response body length exceeds expected size");
        }
        for (std::string_view rest = chunk; !rest.empty();) {
            const ssize_t count = ::write(fd, rest.data(), rest.size());
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) fail_system("cannot write", job.part);
            rest.remove_prefix(static_cast<std::size_t>(count));
        }
        // Start writing the chunk to disk now, so the final fsync does not wait
        // for the whole file; a failure here shows again in fsync.
        ::sync_file_range(fd, static_cast<off_t>(written), static_cast<off_t>(chunk.size()), SYNC_FILE_RANGE_WRITE);
        written += chunk.size();
        if (job.progress) job.progress(written, job.artifact.size);
    }
    if (::fsync(fd) != 0) fail_system("cannot sync", job.part);
    return written - start;
}

// The length of the partial file after dropping one that cannot be resumed;
// a result when it already is the complete, valid artifact.
std::optional<DownloadResult> inspect_partial(const Job& job, std::uint64_t& offset) {
    std::error_code missing;
    const std::uintmax_t length = fs::file_size(job.part, missing);
    offset = missing ? 0 : length;
    if (offset < job.artifact.size) return std::nullopt;
    if (offset == job.artifact.size) {
        try {
            validate_file(job.part, job.artifact.size, job.artifact.sha256, job.artifact.require_pe,
                          job.artifact.require_elf);
            return finish(job);
        } catch (const DownloadValidationError& error) {
            // A complete-looking partial file that is not the artifact: fetch it again.
            logger().debug("Discarding partial download " + job.part.string() + ": " + error.what());
        }
    }
    fs::remove(job.part);
    offset = 0;
    return std::nullopt;
}

DownloadResult attempt(const Job& job) {
    check_artifact_url(job.artifact.url, job.allowed_hosts);
    if (job.destination.has_parent_path()) fs::create_directories(job.destination.parent_path());
    std::uint64_t offset = 0;
    if (auto done = inspect_partial(job, offset)) return *done;

    HttpResponse response = open_following_redirects(job, offset);
    const int status = response.status();
    if (contains(TRANSIENT_STATUSES, status)) {
        throw RetryableDownloadError("Artifact request returned transient HTTP " + std::to_string(status));
    }
    if (status != 200 && status != 206) throw DownloadError("Artifact request returned HTTP " + std::to_string(status));
    if (status == 206 &&
        !content_range_matches(response.header("Content-Range").value_or(""), offset, job.artifact.size)) {
        throw DownloadError("Artifact response has invalid Content-Range");
    }
    const std::uint64_t start = status == 206 ? offset : 0;
    const std::uint64_t received = copy_body(job, response, start);
    response.close();
    if (received != job.artifact.size - start) {
        const std::string message = "Artifact response body length does not match expected length";
        if (status == 206) throw DownloadError(message);
        throw RetryableDownloadError(message);
    }
    validate_file(job.part, job.artifact.size, job.artifact.sha256, job.artifact.require_pe, job.artifact.require_elf);
    return finish(job);
}

}  // namespace

std::chrono::steady_clock::time_point transfer_deadline(const DownloadTiming& timing, std::uint64_t bytes) {
    const std::uint64_t rate = std::max<std::uint64_t>(timing.slowest_bytes_per_second, 1);
    const auto transfer = std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
    return std::chrono::steady_clock::now() + timing.deadline_floor + transfer;
}

ArtifactRequest artifact_request(const Artifact& artifact, bool require_pe, bool require_elf) {
    return {artifact.url(), artifact.size(), artifact.sha256(), require_pe, require_elf};
}

void check_artifact_url(const std::string& url, const std::set<std::string>& allowed_hosts) {
    detail::UrlSummary summary;
    try {
        summary = detail::summarise_url(url);
    } catch (const std::invalid_argument& error) {
        logger().debug(std::string("Artifact URL has no readable authority: ") + error.what());
        summary = {};  // a malformed authority names no host that could be allowed
        summary.scheme = url.substr(0, url.find(':'));
    }
    if (lower(summary.scheme) != "https") throw DownloadError("Artifact URL must use HTTPS");
    if (summary.has_credentials) throw DownloadError("Artifact URL must not contain credentials");
    if (!summary.fragment.empty()) throw DownloadError("Artifact URL must not contain a fragment");
    const std::string host = lower(summary.host);
    const bool allowed = std::any_of(allowed_hosts.begin(), allowed_hosts.end(),
                                     [&](const std::string& entry) { return lower(entry) == host; });
    if (host.empty() || !allowed) throw DownloadError("Artifact host is not allowed: " + host);
}

DownloadResult download_artifact(const HttpSession& session, const ArtifactRequest& artifact,
                                 const fs::path& destination, const std::set<std::string>& allowed_hosts, int retries,
                                 const DownloadProgress& progress, const DownloadTiming& timing) {
    if (retries < 1) throw std::invalid_argument("retries must be at least 1");
    SessionOptions direct = session.options();
    direct.max_retries = 0;  // the loop below is the only retry
    const Job job{HttpSession(direct), artifact, destination, destination.string() + ".part",
                  allowed_hosts,       progress, timing};
    std::string last_failure;
    const auto cancelled = [&] { return timing.cancelled && timing.cancelled->load(); };
    for (int number = 0; number < retries; ++number) {
        if (cancelled()) throw DownloadCancelled();
        try {
            return attempt(job);
        } catch (const RetryableDownloadError& error) {
            last_failure = error.what();
        } catch (const HttpTransportError& error) {
            if (cancelled()) throw DownloadCancelled();
            last_failure = error.what();
        }
        if (number + 1 < retries) {
            const std::chrono::milliseconds wait(1000 * std::min(1 << std::min(number, 2), 4));
            if (timing.pause) {
                timing.pause(wait);
            } else {
                std::this_thread::sleep_for(wait);
            }
        }
    }
    throw DownloadError("Artifact download failed after " + std::to_string(retries) + " attempts", last_failure);
}

void validate_file(const fs::path& path, std::uint64_t expected_size, std::string_view expected_sha256, bool require_pe,
                   bool require_elf) {
    const std::uintmax_t actual_size = fs::file_size(path);
    if (actual_size != expected_size) {
        invalid("Artifact size mismatch: expected " + std::to_string(expected_size) + ", got " +
                std::to_string(actual_size));
    }
    const std::string actual_sha256 = sha256_file(path);
    if (actual_sha256 != lower(std::string(expected_sha256))) {
        invalid("Artifact SHA-256 mismatch: expected " + std::string(expected_sha256) + ", got " + actual_sha256);
    }
    if (require_pe) check_pe_header(path);
    if (require_elf) check_elf_header(path);
}

void check_pe_header(const fs::path& path) {
    const std::uint64_t length = fs::file_size(path);
    const std::string dos = read_at(path, 0, 64);
    if (dos.size() < 64 || dos.compare(0, 2, "MZ") != 0) invalid("Artifact has no valid PE DOS header");
    const std::uint64_t pe = little_endian(dos, 60, 4);
    if (pe < 64 || length < 4 || pe > length - 4) invalid("Artifact has an invalid PE signature offset");
    const std::string headers = read_at(path, pe, 24);
    if (headers.compare(0, 4, std::string("PE\0\0", 4)) != 0) invalid("Artifact has no valid PE signature");
    if (headers.size() < 24) invalid("Artifact has a truncated PE COFF header");
    const std::uint64_t sections = little_endian(headers, 4 + 2, 2);
    if (sections < 1 || sections > 96) invalid("Artifact has an invalid PE section count: " + std::to_string(sections));
    const std::uint64_t optional_size = little_endian(headers, 4 + 16, 2);
    if (optional_size < 96 || optional_size > 4096 || pe + 24 + optional_size + 40 * sections > length) {
        invalid("Artifact has invalid PE optional header bounds");
    }
    const std::uint64_t magic = little_endian(read_at(path, pe + 24, 2), 0, 2);
    if (!(magic == 0x10B && optional_size >= 96) && !(magic == 0x20B && optional_size >= 112)) {
        invalid("Artifact has an invalid PE optional header");
    }
}

void check_elf_header(const fs::path& path) {
    const std::uint64_t length = fs::file_size(path);
    const std::string header = read_at(path, 0, sizeof(Elf64_Ehdr));
    if (header.size() < sizeof(Elf64_Ehdr) || header.compare(0, SELFMAG, ELFMAG) != 0) {
        invalid("Artifact has no valid ELF header");
    }
    if (header[EI_CLASS] != ELFCLASS64 || header[EI_DATA] != ELFDATA2LSB) {
        invalid("Artifact is not a 64-bit little-endian ELF file");
    }
    if (header[EI_VERSION] != EV_CURRENT || little_endian(header, offsetof(Elf64_Ehdr, e_version), 4) != EV_CURRENT) {
        invalid("Artifact has an unknown ELF version");
    }
    const auto field = [&](std::size_t offset, std::size_t width) { return little_endian(header, offset, width); };
    const std::uint64_t type = field(offsetof(Elf64_Ehdr, e_type), 2);
    if (type != ET_EXEC && type != ET_DYN) invalid("Artifact is not an ELF executable");
    const std::uint64_t machine = field(offsetof(Elf64_Ehdr, e_machine), 2);
    if (machine != THIS_MACHINE)
        invalid("Artifact is built for another machine: ELF machine " + std::to_string(machine));

    const std::uint64_t ph_offset = field(offsetof(Elf64_Ehdr, e_phoff), 8);
    const std::uint64_t ph_count = field(offsetof(Elf64_Ehdr, e_phnum), 2);
    if (field(offsetof(Elf64_Ehdr, e_phentsize), 2) != sizeof(Elf64_Phdr) || ph_count == 0 ||
        !table_fits(ph_offset, ph_count, sizeof(Elf64_Phdr), length)) {
        invalid("Artifact has invalid ELF program headers");
    }
    const std::string table = read_at(path, ph_offset, ph_count * sizeof(Elf64_Phdr));
    bool loadable = false;
    for (std::uint64_t i = 0; i < ph_count && !loadable; ++i) {
        const std::size_t entry = i * sizeof(Elf64_Phdr);
        const std::uint64_t offset = little_endian(table, entry + offsetof(Elf64_Phdr, p_offset), 8);
        const std::uint64_t size = little_endian(table, entry + offsetof(Elf64_Phdr, p_filesz), 8);
        loadable = little_endian(table, entry + offsetof(Elf64_Phdr, p_type), 4) == PT_LOAD && offset <= length &&
                   size <= length - offset;
    }
    if (!loadable) invalid("Artifact has no loadable ELF segment inside the file");

    const std::uint64_t sh_offset = field(offsetof(Elf64_Ehdr, e_shoff), 8);
    const std::uint64_t sh_count = field(offsetof(Elf64_Ehdr, e_shnum), 2);
    if (sh_offset != 0 && (field(offsetof(Elf64_Ehdr, e_shentsize), 2) != sizeof(Elf64_Shdr) ||
                           !table_fits(sh_offset, sh_count, sizeof(Elf64_Shdr), length))) {
        invalid("Artifact has invalid ELF section headers");
    }
}

}  // namespace fotaro::update
