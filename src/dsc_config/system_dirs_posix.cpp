#include "dsc_config/drivers.h"

namespace dsc {

// The Linux table holds absolute paths, so the machine's own root is the one folder to search.
const std::vector<std::filesystem::path>& system_dirs() {
    static const std::vector<std::filesystem::path> dirs{std::filesystem::path("/")};
    return dirs;
}

DriverFileType driver_file_type() {
    return {"Shared libraries", {"*.so", "*.so.*"}};
}

} // namespace dsc
