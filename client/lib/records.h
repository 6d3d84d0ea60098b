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
    std::memcpy(&record, result.output.data(), std::min(result.output.size(), sizeof(Record)));
}

} // namespace kilnar::detail
