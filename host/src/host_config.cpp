// Reads the host's TOML configuration. Every error names the source, the line and the key, so
// a person can find the mistake without reading this code.
#include "kilnar_host/host_config.h"

#include <arpa/inet.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "fault_rules.h"
#include "kilnar_host/config_keys.h"

namespace kilnar_host {
namespace {

// The lambda takes an unsigned char because std::toupper is undefined for negative values, which a
// plain char can hold for bytes above 0x7F.
std::string Upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return out;
}

// Accepts text only when all of it is one number that fits T. std::from_chars skips no blanks and
// takes no sign for an unsigned type, so " 5", "+5" and "-5" give nullopt, as does a value too
// large for T.
template <typename T>
std::optional<T> ParseUnsigned(std::string_view text, int base = 10) {
    T value{};
    // std::from_chars does not understand a "0x" prefix, so it is cut off first. A bare "0x" is
    // left as it is: parsing then stops at the "x" and the text is refused.
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The end check refuses trailing characters: "12a" parses as 12 but stops before the "a".
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Where a key sits, for messages: "host.toml:12: device[1].speed".
class Reader {
public:
    explicit Reader(std::string_view source) : source_(source) {}

    // Always throws. The parsers rely on that: after a failed check they dereference an optional
    // or a pointer without testing it again. The node serves only to find the line; a null node,
    // or one with no recorded position, gives a message without a line number.
    [[noreturn]] void fail(const toml::node* node, const std::string& key,
                           const std::string& what) const {
        std::ostringstream message;
        message << source_;
        if (node != nullptr && node->source().begin.line != 0)
            message << ":" << node->source().begin.line;
        message << ": " << key << ": " << what;
        throw ConfigError(message.str());
    }

    std::optional<std::string> string(const toml::table& table, std::string_view name,
                                      const std::string& key) const {
        const toml::node* node = table.get(name);
        if (node == nullptr)
            return std::nullopt;
        if (!node->is_string())
            fail(node, key, "expected a string");
        return node->as_string()->get();
    }
    std::optional<int64_t> integer(const toml::table& table, std::string_view name,
                                   const std::string& key) const {
        const toml::node* node = table.get(name);
        if (node == nullptr)
            return std::nullopt;
        if (!node->is_integer())
            fail(node, key, "expected an integer");
        return node->as_integer()->get();
    }
    std::optional<bool> boolean(const toml::table& table, std::string_view name,
                                const std::string& key) const {
        const toml::node* node = table.get(name);
        if (node == nullptr)
            return std::nullopt;
        if (!node->is_boolean())
            fail(node, key, "expected true or false");
        return node->as_boolean()->get();
    }
    // A whole number from `minimum` up to what T holds.
    template <typename T>
    std::optional<T> count(const toml::table& table, std::string_view name, const std::string& key,
                           uint64_t minimum = 0) const {
        const auto value = integer(table, name, key);
        if (!value)
            return std::nullopt;
        if (*value < int64_t(minimum) || uint64_t(*value) > uint64_t(std::numeric_limits<T>::max()))
            fail(table.get(name), key, "out of range: " + std::to_string(*value));
        return T(*value);
    }
    // Rejects keys this configuration does not know, which are most often typos.
    void onlyKnown(const toml::table& table, const std::vector<std::string_view>& known,
                   const std::string& prefix) const {
        for (const auto& [name, node] : table) {
            if (std::find(known.begin(), known.end(), name.str()) == known.end())
                fail(&node, prefix + std::string(name.str()), "unknown key");
        }
    }
    // ... of one of the tables the manual page lists.
    void onlyKeysOf(const toml::table& table, std::string_view section,
                    const std::string& prefix) const {
        onlyKnown(table, ConfigKeyNames(section), prefix);
    }

private:
    std::string source_;
};

targets::MediumKind ParseMedium(const Reader& reader, const toml::table& table,
                                const std::string& key) {
    const auto text = reader.string(table, "medium", key);
    if (!text)
        return targets::MediumKind::CdR;
    if (const auto kind = targets::MediumFromName(*text))
        return *kind;
    std::string known = "none";
    for (const targets::MediumKind kind : targets::AllMedia())
        known += std::string(", ") + targets::MediumName(kind);
    reader.fail(table.get("medium"), key, "unknown medium \"" + *text + "\" (" + known + ")");
}

// The configuration's form of a fault rule: an inline table whose keys have underscores.
class TomlFaultSyntax final : public detail::FaultSyntax {
public:
    TomlFaultSyntax(const Reader& reader, const toml::table& table, const std::string& key)
        : reader_(reader), table_(table), key_(key) {}

    std::string name(detail::FaultKey key) const override { return detail::FaultKeyName(key, '_'); }
    [[noreturn]] void fail(std::optional<detail::FaultKey> key,
                           const std::string& what) const override {
        // Without a key the complaint concerns the rule as a whole, so the table itself is blamed.
        if (!key)
            reader_.fail(&table_, key_, what);
        const std::string field = name(*key);
        const toml::node* node = table_.get(field);
        // A field that is missing has no node, so the line of the enclosing table is given while
        // the message still names the field.
        reader_.fail(node != nullptr ? node : &table_, key_ + "." + field, what);
    }

private:
    // These are references, not copies, and the key is one too. An instance must not outlive the
    // arguments it was built from; ParseFault uses it as a temporary that lasts for one call.
    const Reader& reader_;
    const toml::table& table_;
    const std::string& key_;
};

targets::FaultRule ParseFault(const Reader& reader, const toml::node& node,
                              const std::string& key) {
    const toml::table* table = node.as_table();
    if (table == nullptr)
        reader.fail(&node, key, "expected an inline table { op = ..., sense = ... }");
    reader.onlyKeysOf(*table, "device.faults", key + ".");
    detail::FaultFields fields;
    fields.op = reader.string(*table, "op", key + ".op");
    fields.lba = reader.string(*table, "lba", key + ".lba");
    fields.nth = reader.integer(*table, "nth", key + ".nth");
    fields.times = reader.integer(*table, "times", key + ".times");
    fields.sense = reader.string(*table, "sense", key + ".sense");
    fields.srb = reader.string(*table, "srb", key + ".srb");
    fields.lost = reader.string(*table, "lost", key + ".lost");
    fields.shortBytes = reader.integer(*table, "short", key + ".short");
    fields.delayMs = reader.integer(*table, "delay_ms", key + ".delay_ms");
    fields.turBusy = reader.integer(*table, "tur_busy", key + ".tur_busy");
    return detail::BuildFaultRule(fields, TomlFaultSyntax(reader, *table, key));
}

// The keys of a real unit's transport; a unit reached by a transport answers for itself, so the
// emulation's keys are mistakes there, and the transport's keys are mistakes elsewhere.
void ParseTransport(const Reader& reader, const toml::table& table, const std::string& key,
                    DeviceConfig& device) {
    // The kind decides which keys are allowed, so ParseDevice must set it before calling.
    // Misplaced keys are refused first, and only then are the values of the matching transport
    // read. For an emulated device this function only checks and stores nothing.
    const bool iscsi = device.kind == DeviceKind::Iscsi;
    const bool sg = device.kind == DeviceKind::Sg;
    for (const char* only : {"url", "initiator", "chap_file", "timeout"}) {
        if (!iscsi && table.contains(only))
            reader.fail(table.get(only), key + "." + only, "only an iscsi device has it");
    }
    if (!sg && table.contains("path"))
        reader.fail(table.get("path"), key + ".path", "only an sg device has it");
    if (iscsi || sg) {
        // Keys that describe an emulated unit. A new key of that sort belongs here as well as in
        // ParseDevice's list of known keys, otherwise a real unit would accept it and silently
        // ignore it.
        for (const char* emulated : {"vendor", "product", "revision", "medium", "speed", "buffer",
                                     "underrun_protection", "store", "faults", "read_rate"}) {
            if (table.contains(emulated))
                reader.fail(table.get(emulated), key + "." + emulated,
                            "a real unit answers for itself: only emulated devices have it");
        }
    }
    if (iscsi) {
        const auto url = reader.string(table, "url", key + ".url");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Only the scheme is checked here, in lower case. When the key is absent, the error
        // points at the device's table instead.
        if (!url || url->rfind("iscsi://", 0) != 0)
            reader.fail(url ? table.get("url") : &table, key + ".url",
                        "expected iscsi://HOST[:PORT]/IQN/LUN");
        // An "@" anywhere in the URL is taken as a sign of credentials. The message leaves the URL
        // out, so a password in it is not printed again.
        if (url->find('@') != std::string::npos)
            reader.fail(table.get("url"), key + ".url",
                        "credentials do not belong in the URL: give them in chap_file");
        device.url = *url;
        device.initiatorName = reader.string(table, "initiator", key + ".initiator").value_or("");
        device.chapFile = reader.string(table, "chap_file", key + ".chap_file").value_or("");
        device.timeoutSeconds =
            reader.count<uint32_t>(table, "timeout", key + ".timeout").value_or(30);
        // Zero gets its own check so that the message can speak of seconds. It can only have come
        // from the document, because the default is 30, so the node looked up here exists.
        if (device.timeoutSeconds == 0)
            reader.fail(table.get("timeout"), key + ".timeout", "expected seconds, at least 1");
    }
    if (sg) {
        const auto path = reader.string(table, "path", key + ".path");
        // The order matters: the path must be present and not empty before its first character is
        // read. A relative path is refused.
        if (!path || path->empty() || (*path)[0] != '/')
            reader.fail(path ? table.get("path") : &table, key + ".path",
                        "expected the device node, such as /dev/sg1");
        device.path = *path;
    }
}

// Octal permission bits as a string ("0660").
std::optional<uint32_t> ParseMode(const Reader& reader, const toml::table& table, const char* name,
                                  const std::string& key) {
    // The mode is a string because TOML does not allow a decimal integer with a leading zero.
    // "0660" is read in base 8 as 6*64 + 6*8 = 432. "0680" fails on the digit 8, and "1777"
    // exceeds the nine permission bits. An absent key gives nullopt, so the caller chooses the
    // default.
    const auto text = reader.string(table, name, key);
    if (!text)
        return std::nullopt;
    const auto value = ParseUnsigned<uint32_t>(*text, 8);
    if (!value || *value > 0777)
        reader.fail(table.get(name), key, "expected an octal mode such as \"0660\"");
    return *value;
}

DeviceConfig ParseDevice(const Reader& reader, const toml::table& table, const std::string& key) {
    reader.onlyKeysOf(table, "device", key + ".");
    DeviceConfig device;
    const auto name = reader.string(table, "name", key + ".name");
    if (!name || name->empty())
        reader.fail(&table, key + ".name", "missing");
    device.name = *name;
    const auto kind = reader.string(table, "kind", key + ".kind");
    constexpr const char* kKinds = "emulated-recorder, emulated-disk, iscsi or sg";
    if (!kind)
        reader.fail(&table, key + ".kind", std::string("missing (") + kKinds + ")");
    if (*kind == "emulated-recorder")
        device.kind = DeviceKind::EmulatedRecorder;
    else if (*kind == "emulated-disk")
        device.kind = DeviceKind::EmulatedDisk;
    else if (*kind == "iscsi")
        device.kind = DeviceKind::Iscsi;
    else if (*kind == "sg")
        device.kind = DeviceKind::Sg;
    else
        reader.fail(table.get("kind"), key + ".kind",
                    "unknown kind \"" + *kind + "\" (" + kKinds + ")");
    device.owner = reader.string(table, "owner", key + ".owner");
    device.group = reader.string(table, "group", key + ".group");
    device.mode = ParseMode(reader, table, "mode", key + ".mode");
    ParseTransport(reader, table, key, device);
    if (device.kind == DeviceKind::Iscsi || device.kind == DeviceKind::Sg)
        return device;
    device.vendor = reader.string(table, "vendor", key + ".vendor");
    device.product = reader.string(table, "product", key + ".product");
    device.revision = reader.string(table, "revision", key + ".revision");
    const bool recorder = device.kind == DeviceKind::EmulatedRecorder;
    // Recording settings mean nothing to a disk: saying them is a mistake worth reporting.
    for (const char* only :
         {"medium", "speed", "buffer", "underrun_protection", "store", "faults"}) {
        if (!recorder && table.contains(only))
            reader.fail(table.get(only), key + "." + only, "only an emulated-recorder has it");
    }
    if (recorder && table.contains("read_rate"))
        reader.fail(table.get("read_rate"), key + ".read_rate", "only an emulated-disk has it");
    // Bytes per second; left out, reads are as fast as the host.
    device.readBytesPerSecond =
        reader.count<uint64_t>(table, "read_rate", key + ".read_rate", 1).value_or(0);
    device.medium = ParseMedium(reader, table, key + ".medium");
    if (const toml::node* speed = table.get("speed")) {
        std::optional<uint64_t> value;
        if (speed->is_integer() && speed->as_integer()->get() >= 0)
            value = uint64_t(speed->as_integer()->get());
        else if (speed->is_string())
            value = ParseSpeed(speed->as_string()->get(), device.medium);
        if (!value)
            reader.fail(speed, key + ".speed",
                        "expected \"unlimited\", \"<N>x\" or bytes per second");
        device.speedBytesPerSecond = *value;
    }
    device.bufferBytes = reader.count<uint32_t>(table, "buffer", key + ".buffer").value_or(0);
    device.underrunProtection =
        reader.boolean(table, "underrun_protection", key + ".underrun_protection").value_or(true);
    if (const auto store = reader.string(table, "store", key + ".store")) {
        const std::filesystem::path path(*store);
        const auto normal = path.lexically_normal();
        if (path.is_absolute() || !normal.has_filename() || normal == "." ||
            *normal.begin() == "..")
            reader.fail(table.get("store"), key + ".store",
                        "must be a path inside the root, relative to it: \"" + *store + "\"");
        device.store = normal;
    }
    if (const toml::node* faults = table.get("faults")) {
        const toml::array* array = faults->as_array();
        if (array == nullptr)
            reader.fail(faults, key + ".faults", "expected an array of inline tables");
        for (size_t i = 0; i < array->size(); i++)
            device.faults.push_back(
                ParseFault(reader, *array->get(i), key + ".faults[" + std::to_string(i) + "]"));
    }
    return device;
}

// Every limit is at least 1: a host that may serve nothing is a mistake, not a policy.
void ParseLimits(const Reader& reader, const toml::table& host, HostLimits& limits) {
    auto take = [&]<typename T>(std::string_view name, T& field) {
        const std::string key = "host." + std::string(name);
        field = reader.count<T>(host, name, key, 1).value_or(field);
    };
    for (const LimitKey& limit : LimitKeys()) {
        if (limit.wide != nullptr)
            take(limit.name, limits.*limit.wide);
        else
            take(limit.name, limits.*limit.narrow);
    }
    if (limits.burnRecordsPerUser > limits.burnRecords)
        reader.fail(host.get("max_burn_records_per_user"), "host.max_burn_records_per_user",
                    "must be at most host.max_burn_records (" + std::to_string(limits.burnRecords) +
                        ")");
    if (limits.regionBytesPerConnection < limits.regionBytesPerRequest)
        reader.fail(host.get("region_bytes_per_connection"), "host.region_bytes_per_connection",
                    "must be at least host.region_bytes_per_request (" +
                        std::to_string(limits.regionBytesPerRequest) + ")");
}

void ParseHost(const Reader& reader, const toml::table& host, HostConfig& config) {
    reader.onlyKeysOf(host, "host", "host.");
    const auto root = reader.string(host, "root", "host.root");
    if (!root || root->empty())
        reader.fail(&host, "host.root", "missing: the system root's directory");
    config.root = *root;
    if (const auto socket = reader.string(host, "socket", "host.socket"))
        config.socket = *socket;
    if (const auto mode = reader.string(host, "socket_mode", "host.socket_mode")) {
        const auto value = ParseUnsigned<uint32_t>(*mode, 8);
        if (!value || *value > 0777)
            reader.fail(host.get("socket_mode"), "host.socket_mode",
                        "expected an octal mode such as \"0660\"");
        config.socketMode = *value;
    }
    config.socketGroup = reader.string(host, "socket_group", "host.socket_group").value_or("");
    config.deviceOwner =
        reader.string(host, "device_owner", "host.device_owner").value_or(config.deviceOwner);
    config.deviceGroup = reader.string(host, "device_group", "host.device_group").value_or("");
    config.deviceMode =
        ParseMode(reader, host, "device_mode", "host.device_mode").value_or(config.deviceMode);
    if (const toml::node* scale = host.get("time_scale")) {
        const auto value = scale->value<double>(); // integers convert too
        if (!value || !(*value > 0))
            reader.fail(scale, "host.time_scale", "expected a number greater than 0");
        config.timeScale = *value;
    }
    if (const toml::node* realTime = host.get("real_time_priorities")) {
        const auto value = realTime->value_exact<bool>();
        if (!value)
            reader.fail(realTime, "host.real_time_priorities", "expected true or false");
        config.realTimePriorities = value;
    }
    if (const auto driver = reader.string(host, "driver", "host.driver")) {
        // A bare name, without a folder or an extension, is a service; anything else an image.
        const std::filesystem::path named(*driver);
        if (!driver->empty() && driver->find('/') == std::string::npos && !named.has_extension() &&
            *driver != "." && *driver != "..")
            config.service = *driver;
        else
            config.driver = named;
    }
    if (const auto binding = reader.string(host, "binding", "host.binding")) {
        if (*binding != "registry" && *binding != "image")
            reader.fail(host.get("binding"), "host.binding", "expected \"registry\" or \"image\"");
        config.registryBinding = *binding == "registry";
        // The configured image is the shortcut past the registry; both at once contradict.
        if (config.registryBinding && host.get("driver") != nullptr)
            reader.fail(host.get("binding"), "host.binding",
                        "\"registry\" binds by the registry; leave out host.driver");
    }
    ParseLimits(reader, host, config.limits);
}

// "127.0.0.1:9731", "[::1]:9731": a numeric address (no name to look up at boot) and a port.
void ParseMetrics(const Reader& reader, const toml::node& node, HostConfig& config) {
    const toml::table* metrics = node.as_table();
    if (metrics == nullptr)
        reader.fail(&node, "metrics", "expected a [metrics] table");
    reader.onlyKeysOf(*metrics, "metrics", "metrics.");
    const auto listen = reader.string(*metrics, "listen", "metrics.listen");
    if (!listen)
        reader.fail(metrics, "metrics.listen", "missing: the address and port to serve on");
    const std::string& text = *listen;
    const auto colon = text.rfind(':');
    std::string address = colon == std::string::npos ? "" : text.substr(0, colon);
    const bool bracketed = address.size() > 2 && address.front() == '[' && address.back() == ']';
    if (bracketed)
        address = address.substr(1, address.size() - 2);
    in6_addr bytes{};
    const bool numeric = bracketed ? inet_pton(AF_INET6, address.c_str(), &bytes) == 1
                                   : inet_pton(AF_INET, address.c_str(), &bytes) == 1;
    const auto port = colon == std::string::npos
                          ? std::nullopt
                          : ParseUnsigned<uint16_t>(std::string_view(text).substr(colon + 1));
    if (!numeric || !port)
        reader.fail(metrics->get("listen"), "metrics.listen",
                    "expected ADDRESS:PORT with a numeric address, such as \"127.0.0.1:9731\" "
                    "or \"[::1]:9731\", got \"" +
                        text + "\"");
    config.metrics = MetricsConfig{address, *port};
}

// The document's [[device]] tables; a name already in `taken` (or given twice) is refused.
std::vector<DeviceConfig> ParseDeviceArray(const Reader& reader, const toml::table& document,
                                           const std::vector<std::string>& taken) {
    std::vector<DeviceConfig> result;
    const toml::node* devices = document.get("device");
    // Having no devices is not an error at this level. HostConfig::parse accepts the empty list,
    // and ParseDeviceTables refuses it.
    if (devices == nullptr)
        return result;
    const toml::array* array = devices->as_array();
    if (array == nullptr)
        reader.fail(devices, "device", "expected [[device]] tables");
    // Starting from the taken names lets one insertion catch both a clash with an existing device
    // and a repeat within this document. Names are compared exactly, so a difference in case makes
    // them distinct.
    std::set<std::string> names(taken.begin(), taken.end());
    for (size_t i = 0; i < array->size(); i++) {
        const std::string key = "device[" + std::to_string(i) + "]";
        const toml::table* table = array->get(i)->as_table();
        if (table == nullptr)
            reader.fail(array->get(i), key, "expected a table");
        DeviceConfig device = ParseDevice(reader, *table, key);
        // The insertion reports false when the name was already there. The error points at the
        // later of the two devices.
        if (!names.insert(device.name).second)
            reader.fail(table->get("name"), key + ".name",
                        "duplicate device name \"" + device.name + "\"");
        result.push_back(std::move(device));
    }
    return result;
}

// Turns the TOML library's own exception into ConfigError, so callers have one type to catch for
// syntax errors and wrong values alike. A syntax error belongs to no key, so the message gives
// only the source, the line and the description.
toml::table ParseDocument(std::string_view text, std::string_view source) {
    try {
        return toml::parse(text, source);
    } catch (const toml::parse_error& error) {
        std::ostringstream message;
        message << source << ":" << error.source().begin.line << ": " << error.description();
        throw ConfigError(message.str());
    }
}

} // namespace

std::string_view KindName(DeviceKind kind) {
    // There is no default case, so a compiler can warn when a new kind is left out. The final
    // return covers a value outside the enumeration.
    switch (kind) {
    case DeviceKind::EmulatedRecorder:
        return "emulated-recorder";
    case DeviceKind::EmulatedDisk:
        return "emulated-disk";
    case DeviceKind::Iscsi:
        return "iscsi";
    case DeviceKind::Sg:
        return "sg";
    }
    return "unknown";
}

std::optional<uint64_t> ParseSpeed(std::string_view text, targets::MediumKind medium) {
    if (text == "unlimited")
        return 0;
    if (!text.empty() && (text.back() == 'x' || text.back() == 'X')) {
        const auto times = ParseUnsigned<uint32_t>(text.substr(0, text.size() - 1));
        if (!times || *times == 0)
            return std::nullopt;
        return uint64_t(*times) * targets::Speed1xOf(medium);
    }
    return ParseUnsigned<uint64_t>(text);
}

std::optional<targets::SenseCode> ParseSense(std::string_view text) {
    // Reads three hexadecimal numbers of one or two digits separated by slashes: "3/11/00" becomes
    // 0x03, 0x11, 0x00. Each of the first two rounds takes the text up to a slash and drops both;
    // the last takes all that remains, so a fourth part makes it too long or unreadable.
    uint8_t parts[3];
    for (int i = 0; i < 3; i++) {
        const auto slash = text.find('/');
        const auto part = text.substr(0, i < 2 ? slash : std::string_view::npos);
        // A missing slash has to return here: further down, adding 1 to npos would wrap to 0 and
        // the text would not advance. The length limit also excludes forms such as "0x3".
        if ((i < 2 && slash == std::string_view::npos) || part.size() > 2)
            return std::nullopt;
        const auto value = ParseUnsigned<uint8_t>(part, 16);
        if (!value)
            return std::nullopt;
        parts[i] = *value;
        if (i < 2)
            text.remove_prefix(slash + 1);
    }
    // A sense key has four bits, so anything above 0x0F cannot be one.
    if (parts[0] > 0x0F)
        return std::nullopt;
    return targets::SenseCode{parts[0], parts[1], parts[2]};
}

std::optional<uint8_t> ParseOpcode(std::string_view text) {
    // Names are stored in upper case and compared with the upper-cased input, so "read10" matches.
    // Some commands appear under two names with the same opcode.
    static const std::pair<std::string_view, uint8_t> kNames[] = {
        {"TUR", 0x00},
        {"TEST_UNIT_READY", 0x00},
        {"REQUEST_SENSE", 0x03},
        {"INQUIRY", 0x12},
        {"START_STOP", 0x1B},
        {"PREVENT_ALLOW", 0x1E},
        {"READ_CAPACITY", 0x25},
        {"READ10", 0x28},
        {"WRITE10", 0x2A},
        {"SYNC_CACHE", 0x35},
        {"SYNCHRONIZE_CACHE", 0x35},
        {"READ_TOC", 0x43},
        {"GET_CONFIGURATION", 0x46},
        {"READ_DISC_INFO", 0x51},
        {"READ_TRACK_INFO", 0x52},
        {"MODE_SELECT10", 0x55},
        {"CLOSE_TRACK", 0x5B},
        {"MODE_SENSE10", 0x5A},
        {"SET_CD_SPEED", 0xBB},
    };
    const std::string upper = Upper(text);
    for (const auto& [name, opcode] : kNames)
        if (upper == name)
            return opcode;
    // Any other opcode needs the prefix: "0x28" is accepted and "28" is not. The uint8_t result
    // refuses "0x100".
    if (upper.starts_with("0X"))
        return ParseUnsigned<uint8_t>(text, 16);
    return std::nullopt;
}

HostConfig HostConfig::parse(std::string_view text, std::string_view source) {
    const Reader reader(source);
    const toml::table document = ParseDocument(text, source);
    reader.onlyKnown(document, {"host", "metrics", "volume", "device"}, "");

    HostConfig config;
    const toml::table* host = document["host"].as_table();
    if (host == nullptr)
        reader.fail(document.get("host"), "host", "missing: a [host] table with root");
    ParseHost(reader, *host, config);
    if (const toml::node* metrics = document.get("metrics"))
        ParseMetrics(reader, *metrics, config);

    if (const toml::node* volumes = document.get("volume")) {
        const toml::array* array = volumes->as_array();
        if (array == nullptr)
            reader.fail(volumes, "volume", "expected [[volume]] tables");
        for (size_t i = 0; i < array->size(); i++) {
            const std::string key = "volume[" + std::to_string(i) + "]";
            const toml::table* table = array->get(i)->as_table();
            if (table == nullptr)
                reader.fail(array->get(i), key, "expected a table");
            reader.onlyKeysOf(*table, "volume", key + ".");
            VolumeConfig volume;
            const auto letter = reader.string(*table, "letter", key + ".letter");
            if (!letter || letter->size() != 1 || !std::isalpha((unsigned char)(*letter)[0]))
                reader.fail(table, key + ".letter", "expected one drive letter A to Z");
            volume.letter = char(std::toupper((unsigned char)(*letter)[0]));
            const auto path = reader.string(*table, "path", key + ".path");
            if (!path || path->empty())
                reader.fail(table, key + ".path", "missing");
            volume.path = *path;
            for (const auto& other : config.volumes)
                if (other.letter == volume.letter)
                    reader.fail(table->get("letter"), key + ".letter",
                                std::string("drive letter ") + volume.letter + " given twice");
            config.volumes.push_back(std::move(volume));
        }
    }

    config.devices = ParseDeviceArray(reader, document, {});
    return config;
}

std::vector<DeviceConfig> ParseDeviceTables(std::string_view text, std::string_view source,
                                            const std::vector<std::string>& taken) {
    const Reader reader(source);
    const toml::table document = ParseDocument(text, source);
    // Only device tables are allowed here. A [host] or [[volume]] table is refused as an unknown
    // key instead of being ignored.
    reader.onlyKnown(document, {"device"}, "");
    std::vector<DeviceConfig> devices = ParseDeviceArray(reader, document, taken);
    // No node exists to point at, so the message carries the source but no line.
    if (devices.empty())
        reader.fail(nullptr, "device", "missing: no [[device]] table");
    return devices;
}

HostConfig HostConfig::load(const std::filesystem::path& file) {
    // Binary mode hands the bytes to the parser without translating line endings.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw ConfigError(file.string() + ": cannot be read");
    std::ostringstream text;
    // An empty file yields an empty text, and parse then reports the missing [host] table.
    text << in.rdbuf();
    return parse(text.str(), file.string());
}

} // namespace kilnar_host
