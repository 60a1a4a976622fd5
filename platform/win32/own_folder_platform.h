// The platform DLL of a module that delay-loads it (PavoDFUUpgrade.dll; a program may link
// the target pavo_platform_delayed too): loaded by its absolute path from the module's own
// folder, never by the search order. Windows only.
#pragma once

namespace pavo::win32 {

// Loads libpavo_platform.dll from the folder of the module this is linked into; true when
// it is loaded (also when it already was). False, with a message on stderr, when it is not
// there: the module must then not run, since every call of the layer would fail. A DLL calls
// it at process attach; otherwise the first call of the layer loads it, and a program whose
// platform DLL is missing ends there with the message and ERROR_MOD_NOT_FOUND.
bool load_platform_from_own_folder();

}  // namespace pavo::win32
