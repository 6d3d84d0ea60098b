// INF text as the host reads the store's INFs to match an arriving device's hardware IDs.
// Any text yields models (maybe none); each names a hardware ID that matches itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inf_models.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& model : kilnar_host::ParseInfModels(text))
        if (!kilnar_host::SameId(model.hardwareId, model.hardwareId))
            abort();
    return 0;
}
