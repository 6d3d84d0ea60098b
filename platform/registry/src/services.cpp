// Service keys and event-log sources, as the host reads them at boot and when it shows events.
#include "registry/services.h"

#include <algorithm>

#include "names.h"
#include "registry/system_root.h"

namespace registry {

namespace {

// Reads service and event-source keys under the LocalMachine hive into plain C++ values. Both
// readers empty their output first and hand back registry errors, except that ReadServices takes a
// missing services key as an empty list. A value's type is tested before it is decoded. Message
// file names then go through ResolveRootPath, which turns Windows paths into paths below the given
// root.
bool IsString(const Value& value) {
    return value.type == static_cast<uint32_t>(ValueType::String) ||
           value.type == static_cast<uint32_t>(ValueType::ExpandString);
}

} // namespace

// The has_value test must come before the dereference: an entry with no usable Start value gives
// false.
bool ServiceEntry::loadsWithSystem() const {
    return type == kServiceKernelDriver && start.has_value() && *start <= kStartAuto;
}

Error ReadServices(Registry& registry, std::vector<ServiceEntry>& services) {
    services.clear();
    KeyId servicesKey = 0;
    const Error opened =
        registry.openKey(registry.hive(Hive::LocalMachine), kServicesPath, servicesKey);
    if (opened == Error::NotFound)
        return Error::Ok; // a fresh root has no services yet
    if (opened != Error::Ok)
        return opened;
    KeyTree tree;
    if (const Error error = registry.snapshot(servicesKey, tree); error != Error::Ok)
        return error;
    // Only this level of the snapshot becomes entries; keys nested inside a service are not
    // visited.
    for (const auto& key : tree.subkeys) {
        ServiceEntry service;
        // With no backslash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is kept.
        service.name = key.path.substr(key.path.rfind('\\') + 1);
        for (const auto& value : key.values) {
            uint32_t number = 0;
            auto is = [&value](std::string_view wanted) {
                return detail::EqualNoCase(value.name, wanted);
            };
            // A value with a known name but the wrong type matches no branch, so the field keeps
            // its default and the service is still listed.
            if (is("Type") && DwordOf(value, number))
                service.type = number;
            else if (is("Start") && DwordOf(value, number))
                service.start = number;
            else if (is("ErrorControl") && DwordOf(value, number))
                service.errorControl = number;
            else if (is("Group") && IsString(value))
                service.group = StringOf(value);
            else if (is("ImagePath") && IsString(value))
                service.imagePath = StringOf(value);
            else if (is("DisplayName") && IsString(value))
                service.displayName = StringOf(value);
            else if (is("DependOnGroup") &&
                     value.type == static_cast<uint32_t>(ValueType::MultiString))
                service.dependOnGroup = MultiStringOf(value);
        }
        services.push_back(std::move(service));
    }
    return Error::Ok;
}

Error EventMessageFiles(Registry& registry, const std::filesystem::path& root, std::string_view log,
                        std::string_view source, std::vector<std::filesystem::path>& files) {
    files.clear();
    KeyId sourceKey = 0;
    const std::string path =
        std::string(kEventLogPath) + "\\" + std::string(log) + "\\" + std::string(source);
    if (const Error error = registry.openKey(registry.hive(Hive::LocalMachine), path, sourceKey);
        error != Error::Ok)
        return error;
    Value value;
    if (const Error error = registry.queryValue(sourceKey, "EventMessageFile", value);
        error != Error::Ok)
        return error;
    // A value of another type is reported just like a missing one.
    if (!IsString(value))
        return Error::NotFound;
    const std::string list = StringOf(value);
    size_t start = 0;
    // For "a;b" the pieces are [0,1) and [2,3); start then becomes 4, past the size of 3, and the
    // loop ends. The min turns npos into the list's end, so the last piece needs no semicolon.
    while (start <= list.size()) {
        const size_t end = std::min(list.find(';', start), list.size());
        // Empty pieces and those ResolveRootPath refuses are skipped, so Ok can come with no
        // files.
        if (end > start)
            if (auto file =
                    ResolveRootPath(root, std::string_view(list).substr(start, end - start)))
                files.push_back(*file);
        start = end + 1;
    }
    return Error::Ok;
}

} // namespace registry
