/*
 * Finds the message text for an event-log record and formats it with the record. text() gets the
 * message files of the record's source from the registry, walks their tables in the order given
 * and stops at the first entry with the record's error code; failing that, the log supplies the
 * text. One mutex covers the registry and the loaded files, which stay open until the object is
 * destroyed.
 */
#include "event_texts.h"

#include <dlfcn.h>

#include <vector>

#include "registry/services.h"
#include "registry/system_root.h"

namespace kilnar_host {

EventTexts::EventTexts(std::filesystem::path root) : root_(std::move(root)) {}

EventTexts::~EventTexts() {
    for (auto& [path, file] : files_)
        if (file.handle != nullptr)
            dlclose(file.handle);
}

// The caller must hold mutex_. The returned reference survives later insertions, because std::map
// does not move its elements.
const EventTexts::MessageFile& EventTexts::fileLocked(const std::filesystem::path& path) {
    auto found = files_.find(path);
    if (found != files_.end())
        return found->second;
    MessageFile file;
    // The image's message table is data; nothing in it runs.
    file.handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (file.handle != nullptr)
        file.table =
            static_cast<const MESSAGE_RESOURCE_TABLE*>(dlsym(file.handle, MESSAGE_TABLE_SYMBOL));
    // A file that could not be loaded is stored too, with null pointers, so later records do not
    // try it again.
    return files_.emplace(path, file).first->second;
}

std::string EventTexts::text(const nt::EventLog& log, const nt::EventRecord& record) {
    {
        std::lock_guard lock(mutex_);
        const auto registryFile = registry::RegistryFileOf(root_);
        // A failed open leaves registry_ null, so the next call tries again.
        std::error_code ignored;
        // Opening creates a registry; a root that has none yet keeps without one.
        if (!registry_ && std::filesystem::exists(registryFile, ignored) &&
            registry::Registry::open(registryFile, registry_) != registry::Error::Ok)
            registry_.reset();
        std::vector<std::filesystem::path> files;
        if (registry_ && registry::EventMessageFiles(*registry_, root_, "System", record.source,
                                                     files) == registry::Error::Ok) {
            for (const auto& path : files) {
                const MessageFile& file = fileLocked(path);
                for (ULONG i = 0; file.table != nullptr && i < file.table->Count; ++i) {
                    const MESSAGE_RESOURCE_ENTRY& entry = file.table->Entries[i];
                    if (entry.Id == ULONG(record.errorCode()) && entry.Text != nullptr)
                        return nt::FormatEventMessage(entry.Text, record);
                }
            }
        }
    }
    return log.messageText(record);
}

} // namespace kilnar_host
