/*
 * Finds the running program's folder by resolving the /proc/self/exe link and dropping the file
 * name; a failed read becomes a QelException.
 */
#include "General.h"

#include "QelException.h"

#include <filesystem>
#include <system_error>

namespace Qel::Common::General {

std::string GetExecutingPath()
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        throw QelException("Cannot find the program's folder: " + ec.message());
    return exe.parent_path().string();
}

} // namespace Qel::Common::General
