// Device-control requests a unit's PDO answers: its SCSI address and the storage property
// queries (device and adapter descriptors).
//
// A property query whose output is shorter than the descriptor gets the leading bytes that
// fit (the first 8 always carry Version and the full Size, so a caller can ask again with
// room for all of it); Information is the number of bytes copied. An output shorter than that
// 8-byte header is refused with STATUS_BUFFER_TOO_SMALL.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "logical_unit.h"

namespace scsiport::detail {

namespace {

// What a query function found out. The functions leave the IRP alone; AnswerDeviceControl copies
// both values into it and completes it once.
struct Answer {
    NTSTATUS status;
    ULONG_PTR information;
};

// The field blank-padded to its inquiry width (cut when longer), then a NUL.
void AppendField(std::vector<uint8_t>& out, const std::string& value, size_t width) {
    // Adds width + 1 bytes whatever the value's length, so the layout of the descriptor does not
    // depend on the strings.
    for (size_t i = 0; i < width; ++i)
        out.push_back(i < value.size() ? uint8_t(value[i]) : uint8_t(' '));
    out.push_back(0);
}

// Lays the three strings out behind the full structure and refers to them by offsets from the
// descriptor's start: vendor at sizeof(STORAGE_DEVICE_DESCRIPTOR), product 9 bytes later, revision
// 26 bytes later, 31 bytes of text in all.
std::vector<uint8_t> DeviceDescriptor(const InquiryIdentity& identity) {
    std::vector<uint8_t> bytes(sizeof(STORAGE_DEVICE_DESCRIPTOR), 0);
    const ULONG vendorOffset = ULONG(bytes.size());
    AppendField(bytes, identity.vendor, 8);
    const ULONG productOffset = ULONG(bytes.size());
    AppendField(bytes, identity.product, 16);
    const ULONG revisionOffset = ULONG(bytes.size());
    AppendField(bytes, identity.revision, 4);

    STORAGE_DEVICE_DESCRIPTOR d{};
    d.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
    // Read after the last field is appended, so that Size covers the strings as well as the
    // structure.
    d.Size = ULONG(bytes.size());
    d.DeviceType = identity.peripheralType;
    d.RemovableMedia = identity.removable ? TRUE : FALSE;
    d.VendorIdOffset = vendorOffset;
    d.ProductIdOffset = productOffset;
    d.ProductRevisionOffset = revisionOffset;
    d.SerialNumberOffset = 0; // none
    d.BusType = BusTypeScsi;
    d.RawPropertiesLength = 0;
    // The header goes in last because its size and offsets are known only now. The copy stops
    // before RawDeviceProperties; the rest of the structure keeps the zeros it was created with.
    std::memcpy(bytes.data(), &d, offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
    return bytes;
}

// The limits are the unit's own, already narrowed to what its target takes. dispatchSrb refuses
// longer transfers by the same maximumTransferLength, so the reported and the enforced limit
// agree.
std::vector<uint8_t> AdapterDescriptor(const AdapterLimits& limits) {
    STORAGE_ADAPTER_DESCRIPTOR d{};
    d.Version = sizeof(STORAGE_ADAPTER_DESCRIPTOR);
    d.Size = sizeof(STORAGE_ADAPTER_DESCRIPTOR);
    d.MaximumTransferLength = limits.maximumTransferLength;
    d.MaximumPhysicalPages = limits.maximumPhysicalPages;
    d.AlignmentMask = limits.alignmentMask;
    d.BusType = UCHAR(BusTypeScsi);
    std::vector<uint8_t> bytes(sizeof d);
    std::memcpy(bytes.data(), &d, sizeof d);
    return bytes;
}

// The property is checked before the query type, so an existence query for another property gets
// STATUS_NOT_SUPPORTED, not success.
Answer QueryProperty(const LogicalUnit& unit, PVOID buffer, ULONG inputLength, ULONG outputLength) {
    // The fixed part before AdditionalParameters is enough; requiring sizeof would refuse callers
    // that send just the two fixed fields.
    if (inputLength < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters))
        return {STATUS_INVALID_PARAMETER, 0};
    // Input and output share one system buffer. The query is copied out first because the
    // descriptor later overwrites it.
    STORAGE_PROPERTY_QUERY query{};
    std::memcpy(&query, buffer, offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters));
    if (query.PropertyId != StorageDeviceProperty && query.PropertyId != StorageAdapterProperty)
        return {STATUS_NOT_SUPPORTED, 0};
    // An existence query needs no output buffer, so it is answered before the output length is
    // looked at.
    if (query.QueryType == PropertyExistsQuery)
        return {STATUS_SUCCESS, 0};
    if (query.QueryType != PropertyStandardQuery)
        return {STATUS_INVALID_PARAMETER, 0};

    const std::vector<uint8_t> descriptor = query.PropertyId == StorageDeviceProperty
                                                ? DeviceDescriptor(unit.identity())
                                                : AdapterDescriptor(unit.limits());
    if (outputLength < sizeof(STORAGE_DESCRIPTOR_HEADER))
        return {STATUS_BUFFER_TOO_SMALL, 0};
    const size_t copied = std::min<size_t>(outputLength, descriptor.size());
    std::memcpy(buffer, descriptor.data(), copied);
    return {STATUS_SUCCESS, copied};
}

Answer QueryAddress(const LogicalUnit& unit, PVOID buffer, ULONG outputLength) {
    if (!unit.limits().supportsAddressQuery)
        return {STATUS_NOT_SUPPORTED, 0};
    // Unlike a property query, an address is returned whole or not at all.
    if (outputLength < sizeof(SCSI_ADDRESS))
        return {STATUS_BUFFER_TOO_SMALL, 0};
    SCSI_ADDRESS address{};
    address.Length = sizeof(SCSI_ADDRESS);
    address.PortNumber = unit.address().port;
    address.PathId = unit.address().path;
    address.TargetId = unit.address().target;
    address.Lun = unit.address().lun;
    std::memcpy(buffer, &address, sizeof address);
    return {STATUS_SUCCESS, sizeof(SCSI_ADDRESS)};
}

} // namespace

// Answers on the caller's thread without entering the command queue, so a frozen queue does not
// hold these requests up. The address, identity and limits it reads are const members of the unit
// and need no lock.
NTSTATUS AnswerDeviceControl(const LogicalUnit& unit, PIRP irp) {
    const IO_STACK_LOCATION& stack = *IoGetCurrentIrpStackLocation(irp);
    const auto& parameters = stack.Parameters.DeviceIoControl;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;

    Answer answer{STATUS_INVALID_DEVICE_REQUEST, 0};
    if (parameters.IoControlCode == IOCTL_SCSI_GET_ADDRESS)
        answer = QueryAddress(unit, buffer, parameters.OutputBufferLength);
    else if (parameters.IoControlCode == IOCTL_STORAGE_QUERY_PROPERTY)
        answer = QueryProperty(unit, buffer, parameters.InputBufferLength,
                               parameters.OutputBufferLength);

    // Both fields must be set before IoCompleteRequest, after which the IRP may no longer be
    // touched; the return value therefore comes from the local answer.
    irp->IoStatus.Status = answer.status;
    irp->IoStatus.Information = answer.information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return answer.status;
}

} // namespace scsiport::detail
