// libFuzzer entry point: every input goes through every part of the target.
#include "fuzz.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    tolvane::fuzz::api_readers(input);
    tolvane::fuzz::record_readers(input);
    tolvane::fuzz::json_numbers(input);
    return 0;
}
