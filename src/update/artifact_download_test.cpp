#include "update/artifact_download.h"

#include "core/atomic_file.h"
#include "support/expect_error.h"
#include "support/local_https_server.h"
#include "support/temp_dir.h"
#include "update_sim.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>

namespace fotaro::update {
namespace {

namespace support = fotaro::testing;
using std::chrono::milliseconds;
using update_sim::Fault;
using update_sim::FaultKind;

constexpr std::size_t MIB = 1 << 20;
const char* const PATH = "/releases/fotaro/full/3.18/fotaro";

using fotaro::testing::write_bytes;

// 2.5 MiB that differ from byte to byte, so a misplaced byte shows.
std::string artifact_bytes() {
    std::string bytes(2 * MIB + MIB / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return bytes;
}

class ArtifactDownload : public ::testing::Test {
public:
    ArtifactDownload() : policy_(support::test_outbound_policy({}, simulator.ca_file())) {
        simulator.put_file(PATH, content);
        timing.read_timeout = milliseconds(500);
        timing.pause = [this](milliseconds wait) { pauses.push_back(wait); };
    }

    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return simulator.base_url(host) + path;
    }
    ArtifactRequest request(const std::string& path = PATH) const {
        return {url(path), content.size(), sha256_hex(content)};
    }
    DownloadResult download(const ArtifactRequest& artifact) {
        return download_artifact(
            create_session(false), artifact, destination, {"127.0.0.1"}, 3,
            [this](std::uint64_t written, std::uint64_t total) { reports.emplace_back(written, total); }, timing);
    }
    // The Range header of every request, "-" when there was none.
    std::vector<std::string> ranges() const {
        std::vector<std::string> result;
        for (const auto& request : simulator.requests()) result.push_back(request.range.empty() ? "-" : request.range);
        return result;
    }
    void redirect(const std::string& from, const std::string& to, int status = 302) {
        simulator.add_fault({.path = from, .kind = FaultKind::redirect, .status = status, .location = to, .times = -1});
    }

    const std::string content = artifact_bytes();
    update_sim::Simulator simulator;
    support::ScopedOutboundPolicy policy_;
    support::TempDir folder;
    std::filesystem::path destination = folder / "work" / "candidate.exe";
    std::filesystem::path part = folder / "work" / "candidate.exe.part";
    DownloadTiming timing;
    std::vector<milliseconds> pauses;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
};

TEST_F(ArtifactDownload, CasesEndAsTheRulesSay) {
    struct Case {
        std::string name;
        std::function<void(ArtifactDownload&)> setup;
        std::string error;  // empty: the download succeeds
        std::vector<std::string> ranges;
        std::vector<milliseconds> pauses;
        std::string start = PATH;  // the artifact's path
    };
    const std::string first_mib_resumed = "bytes=" + std::to_string(MIB) + "-";
    const auto partial = [](std::string bytes) {
        return [bytes](ArtifactDownload& t) {
            std::filesystem::create_directories(t.part.parent_path());
            write_bytes(t.part, bytes);
        };
    };
    const auto fault = [](Fault f) { return [f](ArtifactDownload& t) { t.simulator.add_fault(f); }; };
    const auto chain = [](int hops, std::string last) {
        return [hops, last](ArtifactDownload& t) {
            for (int i = 1; i <= hops; ++i) {
                const int statuses[] = {301, 302, 303, 307, 308};
                t.redirect("/r" + std::to_string(i), i == hops ? last : "/r" + std::to_string(i + 1), statuses[i % 5]);
            }
        };
    };
    std::string corrupt = content;
    corrupt[5] = static_cast<char>(corrupt[5] ^ 1);
    std::string flipped = content;
    flipped[0] = static_cast<char>(flipped[0] ^ 0x5A);
    std::string garbage_head = content.substr(0, 1000);
    garbage_head[0] = static_cast<char>(garbage_head[0] ^ 1);
    const std::string port = std::to_string(simulator.port());
    const Case cases[] = {
        {"valid complete partial", partial(content), "", {}, {}},
        {"corrupt complete partial", partial(corrupt), "", {"-"}, {}},
        {"longer partial", partial(content + "tail"), "", {"-"}, {}},
        {"partial resumed", partial(content.substr(0, 1000)), "", {"bytes=1000-"}, {}},
        {"200 to a Range rewrites",
         [&](ArtifactDownload& t) {
             partial(garbage_head)(t);
             t.simulator.add_fault(Fault{.path = PATH, .kind = FaultKind::ignore_range});
         },
         "",
         {"bytes=1000-"},
         {}},
        {"wrong Content-Range total",
         [&](ArtifactDownload& t) {
             partial(content.substr(0, 1000))(t);
             t.simulator.add_fault(Fault{.path = PATH, .kind = FaultKind::wrong_content_range, .times = -1});
         },
         "Artifact response has invalid Content-Range",
         {"bytes=1000-"},
         {}},
        {"short 206",
         [&](ArtifactDownload& t) {
             partial(content.substr(0, 1000))(t);
             t.simulator.add_fault(Fault{.path = PATH, .kind = FaultKind::short_body, .bytes = 10, .times = -1});
         },
         "Artifact response body length does not match expected length",
         {"bytes=1000-"},
         {}},
        {"short 200 is retried",
         fault(Fault{.path = PATH, .kind = FaultKind::short_body, .bytes = 10}),
         "",
         {"-", "bytes=10-"},
         {milliseconds(1000)}},
        {"five redirects", chain(5, PATH), "", {"-", "-", "-", "-", "-", "-"}, {}, "/r1"},
        {"six redirects",
         chain(6, PATH),
         "Artifact redirect limit exceeded",
         {"-", "-", "-", "-", "-", "-"},
         {},
         "/r1"},
        {"redirect without Location",
         fault(Fault{.path = "/r1", .kind = FaultKind::redirect_no_location, .status = 307}),
         "Artifact redirect has no Location header",
         {"-"},
         {},
         "/r1"},
        {"redirect to http",
         chain(1, "http://127.0.0.1:" + port + PATH),
         "Artifact URL must use HTTPS",
         {"-"},
         {},
         "/r1"},
        {"redirect to a foreign host",
         chain(1, "https://localhost:" + port + PATH),
         "Artifact host is not allowed: localhost",
         {"-"},
         {},
         "/r1"},
        {"503 three times",
         fault(Fault{.path = PATH, .kind = FaultKind::status, .status = 503, .times = 3}),
         "Artifact download failed after 3 attempts",
         {"-", "-", "-"},
         {milliseconds(1000), milliseconds(2000)}},
        {"503 twice",
         fault(Fault{.path = PATH, .kind = FaultKind::status, .status = 503, .times = 2}),
         "",
         {"-", "-", "-"},
         {milliseconds(1000), milliseconds(2000)}},
        {"404 at once",
         fault(Fault{.path = PATH, .kind = FaultKind::status, .status = 404}),
         "Artifact request returned HTTP 404",
         {"-"},
         {}},
        {"one byte too many",
         fault(Fault{.path = PATH, .kind = FaultKind::extra_bytes, .bytes = 1, .times = -1}),
         "Artifact response body length exceeds expected size",
         {"-"},
         {}},
        {"wrong bytes are not retried",
         fault(Fault{.path = PATH, .kind = FaultKind::wrong_bytes}),
         "Artifact SHA-256 mismatch: expected " + sha256_hex(content) + ", got " + sha256_hex(flipped),
         {"-"},
         {}},
        {"truncated, then resumed",
         fault(Fault{.path = PATH, .kind = FaultKind::truncate, .bytes = MIB + MIB / 2}),
         "",
         {"-", first_mib_resumed},
         {milliseconds(1000)}},
        {"stalled past the read time-out, then resumed",
         fault(Fault{.path = PATH, .kind = FaultKind::stall, .bytes = MIB + MIB / 2, .delay = milliseconds(3000)}),
         "",
         {"-", first_mib_resumed},
         {milliseconds(1000)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder / "work");
        simulator.clear_faults();
        simulator.clear_requests();
        pauses.clear();
        c.setup(*this);
        const ArtifactRequest artifact = request(c.start);
        if (c.error.empty()) {
            const DownloadResult result = download(artifact);
            EXPECT_EQ(result.path, destination);
            EXPECT_EQ(result.sha256, sha256_hex(content));
            EXPECT_EQ(read_file_bytes(destination), content);
            EXPECT_FALSE(std::filesystem::exists(part));
        } else {
            EXPECT_EQ(testing::error_message<DownloadError>([&] { download(artifact); }), c.error);
            EXPECT_FALSE(std::filesystem::exists(destination));
        }
        EXPECT_EQ(ranges(), c.ranges);
        EXPECT_EQ(pauses, c.pauses);
    }
}

TEST_F(ArtifactDownload, KindsOfFailureAndWhatTheyLeave) {
    simulator.add_fault(Fault{.path = PATH, .kind = FaultKind::extra_bytes, .bytes = 1, .times = -1});
    EXPECT_THROW(download(request()), DownloadValidationError);
    // Nothing past the expected size reached the disk.
    EXPECT_LE(std::filesystem::file_size(part), content.size());

    simulator.clear_faults();
    simulator.add_fault(Fault{.path = PATH, .kind = FaultKind::status, .status = 503, .times = -1});
    std::filesystem::remove(part);
    try {
        download(request());
        ADD_FAILURE() << "no error";
    } catch (const DownloadValidationError&) {
        ADD_FAILURE() << "a transient status is no validation failure";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.cause(), "Artifact request returned transient HTTP 503");
    }
    EXPECT_THROW(download_artifact(create_session(false), request(), destination, {"127.0.0.1"}, 0),
                 std::invalid_argument);
}

TEST_F(ArtifactDownload, ProgressCountsResumedBytes) {
    std::filesystem::create_directories(part.parent_path());
    write_bytes(part, content.substr(0, MIB));
    download(request());
    ASSERT_FALSE(reports.empty());
    using Report = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(reports.front(), Report(2 * MIB, content.size()));
    EXPECT_EQ(reports.back(), Report(content.size(), content.size()));
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=" + std::to_string(MIB) + "-"});
}

TEST(ArtifactUrl, RefusesWhatThePolicyForbids) {
    const std::set<std::string> allowed = {"Updates.Example.com"};
    const std::pair<std::string, std::string> cases[] = {
        {"https://updates.example.com/a", ""},
        {"HTTPS://UPDATES.EXAMPLE.COM/a", ""},
        {"http://updates.example.com/a", "Artifact URL must use HTTPS"},
        {"ftp://updates.example.com/a", "Artifact URL must use HTTPS"},
        {"https://user:pw@updates.example.com/a", "Artifact URL must not contain credentials"},
        {"https://updates.example.com/a#part", "Artifact URL must not contain a fragment"},
        {"https://updates.example.com./a", "Artifact host is not allowed: updates.example.com."},
        {"https://other.example.com/a", "Artifact host is not allowed: other.example.com"},
        {"https:///a", "Artifact host is not allowed: "},
        {"https://[zz/a", "Artifact host is not allowed: "},
    };
    for (const auto& [url, message] : cases) {
        EXPECT_EQ(testing::error_message<DownloadError>([&] { check_artifact_url(url, allowed); }),
                  message.empty() ? "<no error>" : message)
            << url;
    }
}

// --- file validation -------------------------------------------------------------

void put16(std::string& bytes, std::size_t offset, std::uint16_t value) { std::memcpy(&bytes[offset], &value, 2); }
void put32(std::string& bytes, std::size_t offset, std::uint32_t value) { std::memcpy(&bytes[offset], &value, 4); }
void put64(std::string& bytes, std::size_t offset, std::uint64_t value) { std::memcpy(&bytes[offset], &value, 8); }

// A minimal PE image: DOS header, signature at 64, COFF header, optional header
// of `optional_size` bytes with `magic`, and `sections` section headers.
std::string pe_image(std::uint16_t sections, std::uint16_t optional_size = 224, std::uint16_t magic = 0x10B) {
    std::string bytes(64 + 24 + optional_size + 40 * std::max<int>(sections, 1), '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    put32(bytes, 60, 64);
    bytes.replace(64, 4, std::string("PE\0\0", 4));
    put16(bytes, 64 + 4 + 2, sections);
    put16(bytes, 64 + 4 + 16, optional_size);
    put16(bytes, 64 + 24, magic);
    return bytes;
}

class FileValidation : public ::testing::Test {
protected:
    // The message validate_file gives for these bytes, "<no error>" when they pass.
    std::string check(const std::string& bytes, bool pe, bool elf) {
        write_bytes(folder / "file", bytes);
        return testing::error_message<DownloadValidationError>(
            [&] { validate_file(folder / "file", bytes.size(), sha256_hex(bytes), pe, elf); });
    }
    support::TempDir folder;
};

TEST_F(FileValidation, SizeAndDigestComeFirst) {
    write_bytes(folder / "file", "abc");
    const std::string digest = sha256_hex("abc");
    EXPECT_EQ(testing::error_message<DownloadValidationError>([&] { validate_file(folder / "file", 4, digest); }),
              "Artifact size mismatch: expected 4, got 3");
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_NO_THROW(validate_file(folder / "file", 3, upper));
    const std::string other = sha256_hex("abd");
    EXPECT_EQ(testing::error_message<DownloadValidationError>([&] { validate_file(folder / "file", 3, other, true); }),
              "Artifact SHA-256 mismatch: expected " + other + ", got " + digest);
}

TEST_F(FileValidation, PeHeaderTable) {
    std::string bad_offset_low = pe_image(1);
    put32(bad_offset_low, 60, 10);
    std::string bad_offset_high = pe_image(1);
    put32(bad_offset_high, 60, static_cast<std::uint32_t>(bad_offset_high.size() - 3));
    std::string bad_signature = pe_image(1);
    bad_signature[66] = 'X';
    const std::string truncated_coff = pe_image(1).substr(0, 64 + 10);
    std::string table_outside = pe_image(3);
    table_outside.resize(table_outside.size() - 1);
    const std::pair<std::string, std::string> cases[] = {
        {pe_image(1), ""},
        {pe_image(96), ""},
        {pe_image(2, 112, 0x20B), ""},
        {"MZ", "Artifact has no valid PE DOS header"},
        {"XY" + pe_image(1).substr(2), "Artifact has no valid PE DOS header"},
        {bad_offset_low, "Artifact has an invalid PE signature offset"},
        {bad_offset_high, "Artifact has an invalid PE signature offset"},
        {bad_signature, "Artifact has no valid PE signature"},
        {truncated_coff, "Artifact has a truncated PE COFF header"},
        {pe_image(0), "Artifact has an invalid PE section count: 0"},
        {pe_image(97), "Artifact has an invalid PE section count: 97"},
        {pe_image(1, 95), "Artifact has invalid PE optional header bounds"},
        {pe_image(1, 4097), "Artifact has invalid PE optional header bounds"},
        {table_outside, "Artifact has invalid PE optional header bounds"},
        {pe_image(1, 96, 0x20B), "Artifact has an invalid PE optional header"},
        {pe_image(1, 224, 0x107), "Artifact has an invalid PE optional header"},
    };
    for (const auto& [bytes, message] : cases) {
        EXPECT_EQ(check(bytes, true, false), message.empty() ? "<no error>" : message) << message;
        EXPECT_EQ(check(bytes, false, false), "<no error>") << "without the check: " << message;
    }
}

// Offsets in a 64-bit program header (p_type, p_filesz).
constexpr std::size_t PH_TYPE = 0;
constexpr std::size_t PH_FILESZ = 32;

// A minimal 64-bit ELF executable: the header, one PT_LOAD program header
// covering the file, and no section table.
std::string elf_image() {
    std::string bytes(sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr), '\0');
    std::memcpy(bytes.data(), ELFMAG, SELFMAG);
    bytes[EI_CLASS] = ELFCLASS64;
    bytes[EI_DATA] = ELFDATA2LSB;
    bytes[EI_VERSION] = EV_CURRENT;
    put16(bytes, offsetof(Elf64_Ehdr, e_type), ET_DYN);
    put16(bytes, offsetof(Elf64_Ehdr, e_machine), EM_X86_64);
    put32(bytes, offsetof(Elf64_Ehdr, e_version), EV_CURRENT);
    put64(bytes, offsetof(Elf64_Ehdr, e_phoff), sizeof(Elf64_Ehdr));
    put16(bytes, offsetof(Elf64_Ehdr, e_ehsize), sizeof(Elf64_Ehdr));
    put16(bytes, offsetof(Elf64_Ehdr, e_phentsize), sizeof(Elf64_Phdr));
    put16(bytes, offsetof(Elf64_Ehdr, e_phnum), 1);
    const std::size_t ph = sizeof(Elf64_Ehdr);
    put32(bytes, ph + PH_TYPE, PT_LOAD);
    put64(bytes, ph + PH_FILESZ, bytes.size());
    return bytes;
}

TEST_F(FileValidation, ElfHeaderTable) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the images are built for x86-64";
#endif
    const auto with = [](std::function<void(std::string&)> change) {
        std::string bytes = elf_image();
        change(bytes);
        return bytes;
    };
    const std::size_t ph = sizeof(Elf64_Ehdr);
    const std::pair<std::string, std::string> cases[] = {
        {elf_image(), ""},
        {with([](std::string& b) { put16(b, offsetof(Elf64_Ehdr, e_type), ET_EXEC); }), ""},
        {elf_image().substr(0, 60), "Artifact has no valid ELF header"},
        {with([](std::string& b) { b[1] = 'e'; }), "Artifact has no valid ELF header"},
        {with([](std::string& b) { b[EI_CLASS] = ELFCLASS32; }), "Artifact is not a 64-bit little-endian ELF file"},
        {with([](std::string& b) { b[EI_DATA] = ELFDATA2MSB; }), "Artifact is not a 64-bit little-endian ELF file"},
        {with([](std::string& b) { b[EI_VERSION] = 2; }), "Artifact has an unknown ELF version"},
        {with([](std::string& b) { put16(b, offsetof(Elf64_Ehdr, e_type), ET_REL); }),
         "Artifact is not an ELF executable"},
        {with([](std::string& b) { put16(b, offsetof(Elf64_Ehdr, e_machine), EM_AARCH64); }),
         "Artifact is built for another machine: ELF machine 183"},
        {with([](std::string& b) { put64(b, offsetof(Elf64_Ehdr, e_phoff), 100); }),
         "Artifact has invalid ELF program headers"},
        {with([](std::string& b) { put16(b, offsetof(Elf64_Ehdr, e_phnum), 0); }),
         "Artifact has invalid ELF program headers"},
        {with([&](std::string& b) { put32(b, ph + PH_TYPE, PT_NOTE); }),
         "Artifact has no loadable ELF segment inside the file"},
        {with([&](std::string& b) { put64(b, ph + PH_FILESZ, b.size() + 1); }),
         "Artifact has no loadable ELF segment inside the file"},
        {with([](std::string& b) {
             put64(b, offsetof(Elf64_Ehdr, e_shoff), 64);
             put16(b, offsetof(Elf64_Ehdr, e_shentsize), sizeof(Elf64_Shdr));
             put16(b, offsetof(Elf64_Ehdr, e_shnum), 2);
         }),
         "Artifact has invalid ELF section headers"},
    };
    for (const auto& [bytes, message] : cases) {
        EXPECT_EQ(check(bytes, false, true), message.empty() ? "<no error>" : message) << message;
        EXPECT_EQ(check(bytes, false, false), "<no error>") << "without the check: " << message;
    }
    EXPECT_NO_THROW(check_elf_header("/proc/self/exe"));
}

TEST(Sha256File, MatchesTheDigestOfTheBytes) {
    support::TempDir folder;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, MIB, MIB + 1, 3 * MIB - 7}) {
        std::string bytes(size, 'q');
        if (size > 0) bytes[size / 2] = 'r';
        write_bytes(folder / "f", bytes);
        EXPECT_EQ(sha256_file(folder / "f"), sha256_hex(bytes)) << size;
    }
    EXPECT_THROW(sha256_file(folder / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace fotaro::update
