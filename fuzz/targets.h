// The fuzz targets: one entry function per reader of outside input, each taking one input as
// libFuzzer hands it over and checking what must hold for every input.
//
// The same functions serve two drivers: each libFuzzer executable (libfuzzer_main.cpp, built by
// `make fuzz` with clang) and the replay test, which runs every committed corpus file through its
// target in the ordinary and the sanitizer test trees, so that a past finding cannot come back.
//
// A target returns 0, or -1 for an input it has checked but that libFuzzer should not keep in its
// corpus; a property that does not hold ends the process through FUZZ_CHECK (an abort, which
// libFuzzer reports with the input and the replay test reports as a failed test).
// Targets keep no state between inputs except what they build once (the catalogue).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ovrin::fuzz {

using Target = int (*)(const uint8_t* data, size_t size);

// Frames read from a byte stream, each decoded envelope written and read back.
int Frames(const uint8_t* data, size_t size);
// JSON text through the fast reader and the fallback, and back through the writer.
int Json(const uint8_t* data, size_t size);
// Tool arguments coerced against the parameters of the plugin's own tools.
int Coerce(const uint8_t* data, size_t size);
// A configuration map normalised into the five service settings.
int Config(const uint8_t* data, size_t size);
// Request URLs built from a base URL, a path segment and query values.
int Url(const uint8_t* data, size_t size);

struct NamedTarget {
  std::string_view name;  // also the corpus directory under fuzz/corpus/
  Target run;
};

inline constexpr NamedTarget kTargets[] = {
    {"frames", Frames}, {"json", Json}, {"coerce", Coerce}, {"config", Config}, {"url", Url},
};

}  // namespace ovrin::fuzz
