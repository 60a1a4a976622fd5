// The catalog on arbitrary text: strict parsing with the trailing-comma check, every
// top-level key into the record, the terminal type, and the release.
#include <cstdint>
#include <cstdlib>

#include "ppu_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json_value* document = ParsePpuCatalogText(reinterpret_cast<const char*>(data), size);
    if (document == nullptr) {
        return 0;
    }
    auto* catalog = static_cast<PpuCatalog*>(std::calloc(1, sizeof(PpuCatalog)));
    if (catalog != nullptr && document->type == json_object) {
        for (unsigned i = 0; i < document->u.object.length; ++i) {
            AddPpuCatalogKey(catalog, document->u.object.values[i].name,
                             document->u.object.values[i].value);
        }
        uint64_t type = 0;
        ParsePpuTerminalType(catalog->terminalType, &type);
    }
    FreePpuCatalog(catalog);
    json_value_free(document);
    return 0;
}
