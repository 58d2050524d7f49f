// Random (version 4) UUIDs, used as envelope ids.
#pragma once

#include <string>

namespace ovrin {

// A version-4 UUID from the kernel's random source, in the canonical lower-case 36-character form
// (8-4-4-4-12 hex digits). Thread-safe.
std::string NewUUID();

}  // namespace ovrin
