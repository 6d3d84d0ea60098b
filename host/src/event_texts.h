// The texts of event-log records found the standard way: the registry names the message
// files of each source (EventLog\System\<source>\EventMessageFile), and a record's text is its
// message in the first of those files that has it. A source without registered files, or a
// message none of them has, falls back to the table of the image that wrote the record.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "nt/io.h"
#include "nt/system.h"
#include "registry/registry.h"

namespace kilnar_host {

class EventTexts {
public:
    explicit EventTexts(std::filesystem::path root);
    ~EventTexts();
    EventTexts(const EventTexts&) = delete;
    EventTexts& operator=(const EventTexts&) = delete;

    [[nodiscard]] std::string text(const nt::EventLog& log, const nt::EventRecord& record);

private:
    struct MessageFile {
        void* handle = nullptr; // dlopen's, closed with the object
        const MESSAGE_RESOURCE_TABLE* table = nullptr;
    };
    const MessageFile& fileLocked(const std::filesystem::path& path);

    const std::filesystem::path root_;
    std::mutex mutex_;                             // guards registry_ and files_
    std::unique_ptr<registry::Registry> registry_; // opened once the root has a registry
    std::map<std::filesystem::path, MessageFile> files_;
};

} // namespace kilnar_host
