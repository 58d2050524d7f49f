// Splitting one fuzz input into several values, so that the fuzzer mutates each on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovrin::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }

  // One byte, or 0 when the input is used up.
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // Text up to a lone backslash; "\\" stands for one backslash, so any byte can occur in it (the
  // scheme libFuzzer's own data provider uses, which keeps texts short and mutations local).
  std::string Text() {
    std::string out;
    while (!rest_.empty()) {
      const char c = rest_.front();
      rest_.remove_prefix(1);
      if (c == '\\') {
        if (rest_.empty() || rest_.front() != '\\') break;
        rest_.remove_prefix(1);
      }
      out.push_back(c);
    }
    return out;
  }

  // Whatever is left.
  std::string_view Rest() {
    const std::string_view r = rest_;
    rest_ = {};
    return r;
  }

 private:
  std::string_view rest_;
};

}  // namespace ovrin::fuzz
