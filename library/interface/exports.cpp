// The six exports: argument checks and the hand-over to the parts that do the work.
#include <cstring>
#include <optional>

#include "PavoDFUUpgrade.h"
#include "dfu/upgrade.h"
#include "interface/library_state.h"
#include "interface/upgrade_status.h"
#include "pavo/platform/events.h"
#include "pavo/platform/windows_text.h"
#include "terminal/enumeration.h"
#include "terminal/version_query.h"

using namespace pavo;

namespace {

// The caller's backup path as the start takes it. On Windows the caller's texts are in the
// system's ANSI code page, which the layer's UTF-8 is not; the length limit counts the
// characters of the caller's text.
std::optional<dfu::BackupPath> backup_from_caller(const char* text) {
    // No path means no backup: start_upgrade receives nullptr.
    if (text == nullptr) {
        return std::nullopt;
    }
    dfu::BackupPath backup;
#ifdef _WIN32
    // A text that does not convert still goes on. unusable carries the error, the path is emptied,
    // and characters is the caller's byte count, so the length limit still applies to what was
    // passed.
    if (!platform::ansi_to_utf8(text, backup.path, backup.characters)) {
        backup.unusable = static_cast<std::uint32_t>(GetLastError());
        // A failed conversion that leaves the last error at 0 would otherwise record no error, so
        // ERROR_NO_UNICODE_TRANSLATION is set instead.
        if (backup.unusable == 0) {
            backup.unusable = ERROR_NO_UNICODE_TRANSLATION;
        }
        backup.path.clear();
        backup.characters = std::strlen(text);
    }
#else
    // Outside Windows the text is taken as it is, and its byte count serves as the character
    // count.
    backup.path = text;
    backup.characters = backup.path.size();
#endif
    return backup;
}

}  // namespace

extern "C" {

PAVO_API uint32_t ListVELTDevices(char* productNames, uint32_t* productNamesSize,
                                  char* serialNumbers, uint32_t* serialNumbersSize) {
    return terminal::list_terminals(productNames, productNamesSize, serialNumbers,
                                    serialNumbersSize);
}

PAVO_API uint32_t GetwBCDDeviceFWVersion(const char* serialNumber, uint32_t serialLength,
                                         int32_t* firmwareVersion, int32_t* loaderVersion,
                                         int32_t* modelCode, uint16_t* terminalNumber,
                                         char* manufacturerData) {
    return terminal::get_firmware_version(serialNumber, serialLength, firmwareVersion,
                                          loaderVersion, modelCode, terminalNumber,
                                          manufacturerData);
}

PAVO_API uint32_t GetDFUAttributes(const char* serialNumber, uint32_t serialLength,
                                   uint32_t* attributes) {
    return dfu::get_dfu_attributes(serialNumber, serialLength, attributes);
}

PAVO_API uint32_t PavoDeviceFirmwareUpgrade(const char* serialNumber, uint32_t serialLength,
                                            const PpuMember* image, const char* backupPath) {
    const std::optional<dfu::BackupPath> backup = backup_from_caller(backupPath);
    // The pointer refers to this local, which lives only until the call returns.
    return dfu::start_upgrade(serialNumber, serialLength, image, backup ? &*backup : nullptr);
}

PAVO_API uint32_t GetUpgradeStatus(int32_t* uploadedBytes, int32_t* downloadPercent, int32_t* phase,
                                   int32_t* statusCode) {
    // One snapshot, so the four outputs belong to the same moment.
    library::UpgradeStatus snapshot = library::status_snapshot();
    // Null pointers are skipped: the call cannot fail.
    if (uploadedBytes != nullptr) {
        *uploadedBytes = snapshot.uploadedBytes;
    }
    if (downloadPercent != nullptr) {
        *downloadPercent = snapshot.downloadPercent;
    }
    if (phase != nullptr) {
        *phase = snapshot.phase;
    }
    if (statusCode != nullptr) {
        *statusCode = snapshot.statusCode;
    }
    return 0;
}

PAVO_API uint32_t ConfigurationChange(uint32_t eventType, const void* eventData) {
    // A null notice is ignored; the result is 0 in every case.
    if (eventData == nullptr) {
        return 0;
    }
    PavoDeviceBroadcastHeader header;
    // Copied byte by byte, so the caller's pointer needs no particular alignment.
    std::memcpy(&header, eventData, sizeof header);
    // Only device-interface notices wake the worker; other device types are ignored.
    if (header.device_type != PAVO_DBT_DEVTYP_DEVICEINTERFACE) {
        return 0;
    }
    if (eventType == PAVO_DBT_DEVICEARRIVAL) {
        platform::Handle event = library::arrival_event();
        // kNoHandle when the library is not loaded; the manual-reset event stays set until the
        // worker resets it.
        if (event != platform::kNoHandle) {
            platform::set_event(event);
        }
    } else if (eventType == PAVO_DBT_DEVICEREMOVECOMPLETE) {
        platform::Handle event = library::removal_event();
        if (event != platform::kNoHandle) {
            platform::set_event(event);
        }
    }
    return 0;
}

}  // extern "C"
