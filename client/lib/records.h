// Request records as the bytes a control request carries.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <type_traits>

#include "kilnar/client.h"

namespace kilnar::detail {

template <typename Record>
std::span<const uint8_t> BytesOf(const Record& record) {
    static_assert(std::is_trivially_copyable_v<Record>);
    return {reinterpret_cast<const uint8_t*>(&record), sizeof(Record)};
}

// Copies what the host returned over the start of `record`; the rest keeps its bytes.
template <typename Record>
void CopyOutput(const ControlResult& result, Record& record) {
    static_assert(std::is_trivially_copyable_v<Record>);
    const size_t length = std::min(result.output.size(), sizeof(Record));
    if (length != 0) // an empty output has no data pointer to copy from
        std::memcpy(&record, result.output.data(), length);
}

} // namespace kilnar::detail
