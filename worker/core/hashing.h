// SHA-256 digests as lower-case hexadecimal text (package-lock fingerprints, snapshot identities).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

// The 64 lower-case hexadecimal digits of the SHA-256 digest of `data`.
std::string sha256_hex(std::string_view data);

// The same for a file's whole contents, read in pieces; OSError when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);

}  // namespace qv
