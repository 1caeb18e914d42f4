#pragma once

// Finding the installed token drivers. A driver is a vendor's PKCS #11 module; discovery looks
// for the module files of a fixed table of vendors in a fixed list of folders and answers the
// ones that exist, in table order, so that the window can load the first without asking.
//
// Nothing here loads a module, and nothing here fails: a folder that is missing, unreadable or
// not a folder simply holds no driver. Every answer is a plain value owned by the caller.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dsc {

// One driver: the vendor's display name and the module's full path. The window adds entries
// named "Manual" for modules the user browses to.
struct DriverEntry {
    std::string name;
    std::filesystem::path path;

    bool operator==(const DriverEntry&) const = default;
};

// One vendor and its module file names (UTF-8), in the order they are tried.
struct DriverVendor {
    std::string name;
    std::vector<std::string> files;
};
using DriverTable = std::vector<DriverVendor>;

// Windows: the common DSC token vendors and their DLL names, searched in this order. Adding a
// DLL name here is the way to teach discovery a new driver.
extern const DriverTable KNOWN_DRIVERS;

// Linux: the same vendors' PKCS #11 modules as absolute paths where their installers put them,
// followed by the generic modules, OpenSC and then SoftHSM2 last.
extern const DriverTable LINUX_DRIVERS;

// The search itself, over the given folders and table, touching nothing but file status:
// for each vendor, each of its file names, each folder in order, the file folder/name is
// reported when it is a regular file (a symbolic link to one counts) and its key, the canonical
// path (every link followed) in lower case, has not been reported yet. So a name listed in two
// letter cases or under several vendors is reported once, under the first vendor, and so is a
// module reached by two paths through a link, under the path met first; two files in two
// folders are reported twice, first folder first. A name that is an absolute path (the Linux table) is taken under each
// folder: "/" searches the machine itself and a temporary folder can stand in for it.
std::vector<DriverEntry> detect_drivers(const std::vector<std::filesystem::path>& dirs,
                                        const DriverTable& table);

// The drivers of this machine: KNOWN_DRIVERS in system_dirs() on Windows, LINUX_DRIVERS under
// "/" elsewhere. Possibly empty.
std::vector<DriverEntry> detect_drivers();

// The path of the first driver found, or none.
std::optional<std::filesystem::path> best_driver(const std::vector<std::filesystem::path>& dirs,
                                                 const DriverTable& table);
std::optional<std::filesystem::path> best_driver();

// The Windows system folders under a WINDIR value (UTF-8): WINDIR\System32, then
// WINDIR\SysWOW64. An unset or empty WINDIR means "C:\Windows". Pure text: the separator is
// always a backslash, whatever the platform that runs it.
std::vector<std::filesystem::path> windir_dirs(const std::optional<std::string>& windir);

// What a driver file is on this platform, for the type list of a dialog that picks one: its
// name and file patterns, "DLL files" (*.dll) on Windows, "Shared libraries" (*.so, *.so.*, a
// versioned name) elsewhere.
struct DriverFileType {
    std::string name;
    std::vector<std::string> patterns;
};
DriverFileType driver_file_type();

// The folders detect_drivers() searches. On Windows WINDIR is read once, on the first call,
// and the answer is fixed from then on; elsewhere it is "/" alone.
const std::vector<std::filesystem::path>& system_dirs();

} // namespace dsc
