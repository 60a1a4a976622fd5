// ListVELTDevices: the terminals attached to the PC as two parallel text lists.
#pragma once

#include <cstdint>
#include <string_view>

namespace pavo::terminal {

// One list being gathered: entries are counted always and written only while the whole
// list so far fits, so the written entries always form a prefix of the list.
class EntryList {
  public:
    EntryList(char* buffer, std::uint32_t capacity) : buffer_(buffer), capacity_(capacity) {}
    void append(std::string_view text);
    // Bytes needed for the complete list: every entry with its NUL, plus the closing NUL
    // (which the caller's zero-filled buffer provides).
    std::uint32_t size_needed() const { return needed_ + 1; }

  private:
    char* buffer_;
    std::uint32_t capacity_;
    std::uint32_t needed_ = 0;
    std::uint32_t written_ = 0;
};

[[nodiscard]] std::uint32_t list_terminals(char* productNames, std::uint32_t* productNamesSize,
                                           char* serialNumbers, std::uint32_t* serialNumbersSize);

}  // namespace pavo::terminal
