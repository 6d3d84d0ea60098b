// Files: the calls a driver makes to open and read a file by its object name. Names take the
// form \??\X:\dir\file (or \DosDevices\X:\...), where X is a volume of the host's volume table
// (nt::System::setVolume). Opens stay beneath the volume's directory.
#pragma once

#include "nt/io.h"
#include "nt/ke.h"
#include "nt/types.h"

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};

inline constexpr ULONG OBJ_INHERIT = 0x00000002;
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;
inline constexpr ULONG OBJ_FORCE_ACCESS_CHECK = 0x00000400;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES Attributes, PUNICODE_STRING Name,
                                       ULONG Flags, HANDLE Root, PVOID SecurityDescriptor) {
    Attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    Attributes->RootDirectory = Root;
    Attributes->ObjectName = Name;
    Attributes->Attributes = Flags;
    Attributes->SecurityDescriptor = SecurityDescriptor;
    Attributes->SecurityQualityOfService = nullptr;
}

// Access rights.
inline constexpr ACCESS_MASK FILE_READ_DATA = 0x00000001;
inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x00000002;
inline constexpr ACCESS_MASK FILE_APPEND_DATA = 0x00000004;
inline constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x00000080;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;

inline constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr ULONG FILE_SHARE_READ = 0x00000001;
inline constexpr ULONG FILE_SHARE_WRITE = 0x00000002;
inline constexpr ULONG FILE_SHARE_DELETE = 0x00000004;

// Dispositions: only opening an existing file is supported.
inline constexpr ULONG FILE_SUPERSEDE = 0;
inline constexpr ULONG FILE_OPEN = 1;
inline constexpr ULONG FILE_CREATE = 2;
inline constexpr ULONG FILE_OPEN_IF = 3;

// Create options.
inline constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr ULONG FILE_NO_INTERMEDIATE_BUFFERING = 0x00000008;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;

// IO_STATUS_BLOCK.Information after an open.
inline constexpr ULONG_PTR FILE_OPENED = 1;

// Opens a file. The access check is made for the calling thread's token (its impersonation
// token when it impersonates a client): a thread acting for a client can open only what that
// client could open itself. Only FILE_OPEN is supported; write access is refused. A handle
// opened with FILE_NO_INTERMEDIATE_BUFFERING reads without the page cache, and then each
// read's offset, length and buffer must be multiples of the volume's sector size.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength);

using PIO_APC_ROUTINE = void (*)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

// Reads synchronously at ByteOffset (or at the file's position when it is NULL). A read that
// starts at or past the end of the file gives STATUS_END_OF_FILE; one that runs past it
// succeeds with fewer bytes in IoStatusBlock->Information.
NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                    PLARGE_INTEGER ByteOffset, PULONG Key);
