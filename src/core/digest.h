#pragma once
// Message digests as lower-case hexadecimal text.
#include <filesystem>
#include <string>
#include <string_view>

namespace fotaro {

std::string sha256_hex(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

// SHA-256 of a file's content, read in blocks of 1 MiB so memory stays flat.
// Throws std::runtime_error naming the file when it cannot be read.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace fotaro
