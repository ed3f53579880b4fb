/*
 * Formats libuuid's random UUIDs as text; uuid4_hex drops the hyphens from uuid4.
 */
#include "worker/core/uuid.h"

#include <uuid/uuid.h>

namespace qv {

std::string uuid4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters plus the terminating NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

std::string uuid4_hex() {
  std::string text = uuid4();
  std::string out;
  out.reserve(32);
  for (char c : text)
    if (c != '-') out += c;
  return out;
}

}  // namespace qv
