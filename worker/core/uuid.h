// Random (version 4) UUIDs for run, snapshot and temporary-file names.
#pragma once

#include <string>

namespace qv {

// A fresh random UUID in its canonical lower-case form: 8-4-4-4-12 hexadecimal digits.
std::string uuid4();

// A fresh random UUID as 32 lower-case hexadecimal digits without hyphens.
std::string uuid4_hex();

}  // namespace qv
