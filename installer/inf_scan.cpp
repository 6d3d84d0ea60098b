/*
 * Turns the text of an INF into the list of hardware IDs that the dialog later updates one by one.
 * ScanInf passes each line to HardwareIdFromLine, which narrows a view of it and copies out only
 * the ID.
 */
#include "inf_scan.h"

#include <memory>

#include "log_format.h"
#include "log_texts.h"
#include "win32/stdio_file.h"
#include "win32/winerror.h"

namespace installer {

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

std::string_view TrimRight(std::string_view text) {
    const size_t end = text.find_last_not_of(kWhiteSpace);
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

} // namespace

std::optional<std::string> HardwareIdFromLine(std::string_view line) {
    line = TrimRight(line);
    const size_t section = line.find(kInstallSection);
    // The bracket test keeps out section headers such as "[Kilnar_install]", which contain the
    // name but list no device.
    if (section == std::string_view::npos || line.find('[') != std::string_view::npos)
        return std::nullopt;
    // For "%D% = Kilnar_install,, ABC " the trimmed rest is ",, ABC": two commas and one blank are
    // skipped, leaving "ABC".
    size_t start = section + kInstallSection.size();
    while (start < line.size() && line[start] == ',')
        ++start;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
        ++start;
    return std::string(line.substr(start));
}

std::vector<std::string> ScanInf(const std::string& infPath, std::string& logText) {
    std::vector<std::string> ids;
    std::unique_ptr<win32::StdioFile> file;
    if (win32::StdioFile::open(infPath.c_str(), file) != ERROR_SUCCESS)
        return ids;
    try {
        std::string line;
        while (file->readString(line))
            if (auto id = HardwareIdFromLine(line))
                ids.push_back(std::move(*id));
    } catch (const win32::FileException& error) {
        logText += LogLine(kLogReadError, error.errorMessage(MAX_PATH).c_str());
    }
    return ids;
}

} // namespace installer
