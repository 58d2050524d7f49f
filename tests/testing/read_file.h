// A whole file as bytes, for tests that read their data from the repository.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace ovrin::testing {

// The file's bytes; "" when it cannot be opened (the caller's comparison then fails).
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ovrin::testing
