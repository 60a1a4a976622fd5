/*
 * Stands in for the library's exports over one shared Library state: a test sets its fields, and
 * each export reads or updates them instead of reaching a terminal. The list export follows a
 * size-then-fill protocol. Version queries use queued answers in order before falling back to
 * `answer`. A download start records its member name only when `start_result` is 0.
 */
#include "scripted_library.h"

#include <cstring>

#include "PavoDFUUpgrade.h"

namespace scripted {

Library& library() {
    // One function-local static, so every export and reset() work on the same instance.
    static Library state;
    return state;
}

void reset() {
    // Assigning a fresh Library also empties queued answers, the started list and the query count.
    library() = Library{};
}

}  // namespace scripted

namespace {

// Writes one list of texts, each closed by a NUL, the list closed by an empty text.
std::uint32_t write_list(const std::string& all, char* buffer, std::uint32_t* size) {
    const auto needed = static_cast<std::uint32_t>(all.size());
    // A null buffer is a size query: only the needed size is reported, with success.
    if (buffer == nullptr) {
        *size = needed;
        return 0;
    }
    // A buffer that is too small gets nothing written; the caller learns the size it needs.
    if (*size < needed) {
        *size = needed;
        return PAVO_ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, all.data(), all.size());
    *size = needed;
    return 0;
}

}  // namespace

extern "C" {

std::uint32_t ListVELTDevices(char* productNames, std::uint32_t* productNamesSize,
                              char* serialNumbers, std::uint32_t* serialNumbersSize) {
    std::string products;
    std::string serials;
    for (const scripted::Listed& entry : scripted::library().listed) {
        products += entry.product + '\0';
        serials += entry.serial + '\0';
    }
    // The extra NUL closes the list: product "A" gives "A\0\0", size 3, and no terminals give a
    // lone NUL, size 1.
    products += '\0';
    serials += '\0';
    const std::uint32_t first = write_list(products, productNames, productNamesSize);
    const std::uint32_t second = write_list(serials, serialNumbers, serialNumbersSize);
    // A product-list failure is returned before a serial-list one.
    return first != 0 ? first : second;
}

std::uint32_t GetwBCDDeviceFWVersion(const char*, std::uint32_t, std::int32_t* firmwareVersion,
                                     std::int32_t* loaderVersion, std::int32_t* modelCode,
                                     std::uint16_t* terminalNumber, char* manufacturerData) {
    scripted::Library& lib = scripted::library();
    // Counted before the answer is chosen, so failing queries count too.
    ++lib.version_queries;
    scripted::VersionAnswer answer = lib.answer;
    if (!lib.next_answers.empty()) {
        answer = lib.next_answers.front();
        lib.next_answers.pop_front();
    }
    // A failing answer leaves every output untouched.
    if (answer.result != 0) {
        return answer.result;
    }
    *firmwareVersion = answer.firmware;
    *loaderVersion = answer.loader;
    *modelCode = answer.model;
    *terminalNumber = answer.terminal_number;
    // Zeroed first and at most SIZE-1 bytes copied, so the text always ends in a NUL; longer data
    // is cut short.
    std::memset(manufacturerData, 0, PAVO_MANUFACTURER_DATA_SIZE);
    answer.manufacturer_data.copy(manufacturerData, PAVO_MANUFACTURER_DATA_SIZE - 1);
    return 0;
}

std::uint32_t GetDFUAttributes(const char*, std::uint32_t, std::uint32_t* attributes) {
    *attributes = scripted::library().attributes;
    return 0;
}

std::uint32_t PavoDeviceFirmwareUpgrade(const char*, std::uint32_t, const PpuMember* image,
                                        const char*) {
    scripted::Library& lib = scripted::library();
    // A refused start records no member.
    if (lib.start_result == 0) {
        lib.started.emplace_back(image != nullptr ? image->name : "");
    }
    return lib.start_result;
}

std::uint32_t GetUpgradeStatus(std::int32_t* uploadedBytes, std::int32_t* downloadPercent,
                               std::int32_t* phase, std::int32_t* statusCode) {
    const scripted::Status& status = scripted::library().status;
    *uploadedBytes = status.uploaded;
    *downloadPercent = status.percent;
    *phase = status.phase;
    *statusCode = status.code;
    return 0;
}

std::uint32_t ConfigurationChange(std::uint32_t, const void*) {
    return 0;
}

}  // extern "C"
