// Storage class requests: property queries, descriptors, and the find-new-devices family.
#pragma once

#include "nt/io.h"
#include "nt/types.h"

// Fixes the memory layouts and control codes through which callers ask storage devices about
// themselves. A caller sends a property query naming a property and a query type, and a standard
// query is answered with a descriptor. Descriptors open with the same two fields, so a reply can
// be read through the common header before its full type is used.
enum STORAGE_PROPERTY_ID : ULONG {
    StorageDeviceProperty = 0,
    StorageAdapterProperty = 1,
    StorageDeviceIdProperty = 2,
};
enum STORAGE_QUERY_TYPE : ULONG {
    PropertyStandardQuery = 0,
    PropertyExistsQuery = 1,
};

struct STORAGE_PROPERTY_QUERY {
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_QUERY_TYPE QueryType;
    // Variable-length tail: it starts at byte 8, though sizeof is 12 because of padding.
    UCHAR AdditionalParameters[1];
};

enum STORAGE_BUS_TYPE : ULONG {
    BusTypeUnknown = 0,
    BusTypeScsi = 1,
    BusTypeAtapi = 2,
    BusTypeAta = 3,
    BusTypeUsb = 7,
    BusTypeiScsi = 9,
};

// Header of every descriptor: how many bytes the whole one has.
struct STORAGE_DESCRIPTOR_HEADER {
    ULONG Version;
    // A caller can fetch just these 8 bytes first, then allocate Size bytes and repeat the query
    // for the whole descriptor.
    ULONG Size;
};

// Followed by the vendor, product, revision and serial-number strings (NUL-terminated; an
// offset of 0 means absent).
struct STORAGE_DEVICE_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    UCHAR DeviceType;
    UCHAR DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    // Byte offsets count from the start of the descriptor, not from this field.
    ULONG VendorIdOffset;
    ULONG ProductIdOffset;
    ULONG ProductRevisionOffset;
    ULONG SerialNumberOffset;
    STORAGE_BUS_TYPE BusType;
    ULONG RawPropertiesLength;
    // Starts at byte 36, while sizeof is 40, so compute lengths from the field offset.
    UCHAR RawDeviceProperties[1];
};
using PSTORAGE_DEVICE_DESCRIPTOR = STORAGE_DEVICE_DESCRIPTOR*;

struct STORAGE_ADAPTER_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    ULONG MaximumTransferLength;
    ULONG MaximumPhysicalPages;
    // A mask, not a size: 3 means that buffer addresses must be multiples of 4.
    ULONG AlignmentMask;
    BOOLEAN AdapterUsesPio;
    BOOLEAN AdapterScansDown;
    BOOLEAN CommandQueueing;
    BOOLEAN AcceleratedTransfer;
    // One byte here, unlike the four-byte enum in the device descriptor; widening it would move
    // the version fields.
    UCHAR BusType;
    USHORT BusMajorVersion;
    USHORT BusMinorVersion;
};
using PSTORAGE_ADAPTER_DESCRIPTOR = STORAGE_ADAPTER_DESCRIPTOR*;

using PSTORAGE_DESCRIPTOR_HEADER = STORAGE_DESCRIPTOR_HEADER*;

inline constexpr ULONG IOCTL_STORAGE_QUERY_PROPERTY = CTL_CODE(IOCTL_STORAGE_BASE, 0x0500, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_STORAGE_FIND_NEW_DEVICES = CTL_CODE(IOCTL_STORAGE_BASE, 0x0206, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr ULONG IOCTL_DISK_FIND_NEW_DEVICES = CTL_CODE(IOCTL_DISK_BASE, 0x0206, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr ULONG IOCTL_CDROM_FIND_NEW_DEVICES = CTL_CODE(IOCTL_CDROM_BASE, 0x0206, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr ULONG IOCTL_CDROM_READ_TOC = CTL_CODE(IOCTL_CDROM_BASE, 0x0000, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr ULONG IOCTL_CDROM_GET_DRIVE_GEOMETRY = CTL_CODE(IOCTL_CDROM_BASE, 0x0013, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr ULONG IOCTL_DISK_GET_DRIVE_GEOMETRY = CTL_CODE(IOCTL_DISK_BASE, 0x0000, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_STORAGE_CHECK_VERIFY = CTL_CODE(IOCTL_STORAGE_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr ULONG IOCTL_MOUNTMGR_QUERY_POINTS = CTL_CODE(MOUNTMGR_DEVICE_TYPE, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_MOUNTDEV_QUERY_DEVICE_NAME = CTL_CODE(MOUNTMGR_DEVICE_TYPE, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Pins the encoding: 0x2D << 16, read access 1 << 14 and function 0x206 << 2 (0x818) give
// 0x002D4818.
static_assert(IOCTL_STORAGE_FIND_NEW_DEVICES == 0x002D4818);
static_assert(IOCTL_DISK_FIND_NEW_DEVICES == 0x00074818);
static_assert(IOCTL_CDROM_FIND_NEW_DEVICES == 0x00024818);
