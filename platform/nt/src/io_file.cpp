// Files: the volume table, ZwCreateFile, ZwReadFile and the close of file handles. A file
// object name \??\X:\a\b resolves to <volume X>/a/b, opened with openat2 beneath the volume's
// directory so that neither a ".." nor a symbolic link can lead out of it.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "file_names.h"
#include "fs_identity.h"
#include "low_resources.h"
#include "nt/zw.h"
#include "read_digest.h"
#include "system_impl.h"

namespace nt {

namespace {

// Reads without the page cache must be aligned to this (the logical sector size).
constexpr uint64_t kSectorSize = 512;

// Owns one file descriptor, with -1 for none. It can be moved but not copied, so the descriptor is
// closed once.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Swaps instead of closing: the descriptor held before goes to `other` and is closed when that
    // is destroyed.
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// One open handle's file. The handle table and every read in progress share it, so the descriptor
// closes when the last of them lets go.
struct OpenFile {
    Descriptor fd;
    std::string objectName;
    // Records what the caller asked for. It stays set when the volume refused direct I/O and the
    // file was opened without it, so the alignment rules are the same on all volumes.
    bool noBuffering = false;
    std::mutex positionMutex;
    uint64_t position = 0;          // guarded by positionMutex
    const void* openedBy = nullptr; // the code that called ZwCreateFile
    // Set at open when someone listens for closes; immutable after.
    std::shared_ptr<const AccessToken> opener;
    std::unique_ptr<ReadDigest> digest; // safe across threads itself
    struct stat atOpen {};              // with a digest: the file as it was opened
};

// Whether a file's data was written between two looks at it: its size or its data's
// modification time moved. (Its change time also moves when it is renamed over or its mode
// changes, which leave the data as it was.)
bool WrittenBetween(const struct stat& before, const struct stat& after) {
    return before.st_size != after.st_size || before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
           before.st_mtim.tv_nsec != after.st_mtim.tv_nsec;
}

// The SHA-256 of `bytes` bytes from `start` of the open file as it is now; nullopt when they
// cannot be read. Read through a descriptor of its own, without direct I/O's alignment rules.
std::optional<std::array<uint8_t, 32>> DigestNow(int fd, uint64_t start, uint64_t bytes) {
    // Opening the /proc link reaches the same file even if it has since been renamed or deleted,
    // and gives an open file with flags of its own, without O_DIRECT.
    const Descriptor again(
        open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
    if (again.get() < 0)
        return std::nullopt;
    ReadDigest digest;
    std::vector<uint8_t> chunk(1 << 20);
    for (uint64_t done = 0; done < bytes;) {
        const size_t want = size_t(std::min<uint64_t>(chunk.size(), bytes - done));
        const ssize_t got = pread(again.get(), chunk.data(), want, off_t(start + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // shorter now: the digest is of what is left
        digest.add(start + done, chunk.data(), size_t(got));
        done += uint64_t(got);
    }
    const ReadDigest::Summary summary = digest.finish();
    // finish() must report one run in order for the hash to mean anything. If nothing was read,
    // because the range was empty or the file is now shorter than `start`, the digest of no bytes
    // is returned.
    if (!summary.inOrder && summary.bytes != 0)
        return std::nullopt;
    return summary.sha256;
}

// Callers pass errno straight from the failing call, before another call can change it. Numbers
// without a case of their own become STATUS_UNSUCCESSFUL.
NTSTATUS StatusOfErrno(int error) {
    switch (error) {
    case ENOENT:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EXDEV: // the name led out of its volume
    // Besides looping links, openat2 reports this for a magic link under RESOLVE_NO_MAGICLINKS.
    case ELOOP:
        return STATUS_ACCESS_DENIED;
    case EISDIR:
        return STATUS_FILE_IS_A_DIRECTORY;
    case ENAMETOOLONG:
        return STATUS_OBJECT_NAME_INVALID;
    case EMFILE:
    case ENFILE:
        return STATUS_TOO_MANY_OPENED_FILES;
    case ENOMEM:
        return STATUS_INSUFFICIENT_RESOURCES;
    case EINVAL:
        return STATUS_INVALID_PARAMETER;
    case EIO:
        return STATUS_DEVICE_DATA_ERROR;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// Returns the descriptor, or -1 with errno set. The structure starts zeroed because openat2
// rejects a mode given without file creation.
int OpenBeneath(int directory, const std::string& relative, uint64_t flags) {
    open_how how{};
    how.flags = flags | O_CLOEXEC | O_NOCTTY;
    // A path that climbs above `directory`, or an absolute symbolic link, fails with EXDEV; links
    // that stay below it still resolve.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = syscall(SYS_openat2, directory, relative.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) // EAGAIN: a rename raced the lookup
            return int(fd);
    }
}

// The entry of `directory` whose name equals `name` ignoring ASCII case ("" if none). An exact
// match wins.
std::string FindIgnoringCase(int volume, const std::string& directory, const std::string& name) {
    Descriptor dir(
        OpenBeneath(volume, directory.empty() ? "." : directory, O_RDONLY | O_DIRECTORY));
    if (dir.get() < 0)
        return {};
    // fdopendir takes the descriptor over only on success. If it fails, `dir` still owns the
    // descriptor and closes it, which is why release() comes after the check.
    DIR* stream = fdopendir(dir.get());
    if (stream == nullptr)
        return {};
    dir.release(); // the stream owns it now
    std::string found;
    while (dirent* entry = readdir(stream)) {
        const std::string candidate = entry->d_name;
        if (candidate == name) {
            found = candidate;
            break;
        }
        // The first inexact match is remembered while the scan goes on, as an exact one may still
        // follow. Among several inexact matches the directory's own order decides.
        if (found.empty() && EqualIgnoringCase(candidate, name))
            found = candidate;
    }
    closedir(stream);
    return found;
}

// The relative path with each component spelt as the directory spells it, or "" when one is
// missing.
std::string ResolveIgnoringCase(int volume, const std::vector<std::string>& components) {
    // Walks down one directory at a time, looking for each component in the path spelt so far. For
    // "logs" and "a.txt" it may find "Logs" and then "A.TXT", giving "Logs/A.TXT".
    std::string path;
    for (const auto& component : components) {
        const std::string entry = FindIgnoringCase(volume, path, component);
        if (entry.empty())
            return {};
        path += (path.empty() ? "" : "/") + entry;
    }
    return path;
}

} // namespace

// One mutex guards the whole table. The functions that open, read or close copy what they need
// under it and do the file work and hook calls after letting it go.
struct FileState {
    mutable std::mutex mutex;
    // Keyed by the upper-case letter, as setVolume and removeVolume convert it.
    std::map<char, std::filesystem::path> volumes;       // guarded by mutex
    std::map<HANDLE, std::shared_ptr<OpenFile>> handles; // guarded by mutex
    System::FileReadHook readHook;                       // guarded by mutex
    System::FileCloseHook closeHook;                     // guarded by mutex
};

template <>
void StateDeleter<FileState>::operator()(FileState* state) const {
    delete state;
}

StatePtr<FileState> MakeFileState() {
    return StatePtr<FileState>(new FileState);
}

std::vector<std::string> FileCheckClean(FileState& state) {
    std::vector<std::string> problems;
    std::lock_guard lock(state.mutex);
    for (const auto& [handle, file] : state.handles)
        problems.push_back("file handle left open: " + file->objectName);
    return problems;
}

// `inImage` runs with the table's mutex held, so it must not open, read or close files through
// these functions.
std::vector<std::string> FilesOpenedBy(FileState& state,
                                       const std::function<bool(const void*)>& inImage) {
    std::vector<std::string> open;
    std::lock_guard lock(state.mutex);
    for (const auto& [handle, file] : state.handles)
        if (inImage(file->openedBy))
            open.push_back(file->objectName);
    return open;
}

// Returns false, with nothing changed, when the handle is not in the file table. Otherwise the
// handle is gone at once, and a file with a digest is reported to the close hook.
bool IoCloseHandle(HANDLE handle) {
    std::shared_ptr<OpenFile> file;
    System::FileCloseHook hook;
    FileState& state = Files();
    {
        std::lock_guard lock(state.mutex);
        auto it = state.handles.find(handle);
        if (it == state.handles.end())
            return false;
        file = std::move(it->second); // a read in progress keeps the descriptor until it ends
        state.handles.erase(it);
        // Copied under the lock and called after it, so the hook may itself use the file
        // functions.
        hook = state.closeHook;
    }
    // A digest exists only if a hook was set when the file was opened. Files opened before that
    // are closed without a report, as are all files once the hook has been removed.
    if (hook && file->digest) {
        const ReadDigest::Summary digest = file->digest->finish();
        System::FileReadSummary summary;
        summary.objectName = file->objectName;
        summary.opener = file->opener;
        summary.start = digest.start;
        summary.bytes = digest.bytes;
        summary.inOrder = digest.inOrder;
        summary.sha256 = digest.sha256;
        struct stat atClose {};
        // If the file cannot be examined any more it counts as changed, since nothing shows that
        // it stayed the same.
        summary.changedWhileOpen =
            fstat(file->fd.get(), &atClose) != 0 || WrittenBetween(file->atOpen, atClose);
        // Hashes the same range again so that the hook can compare what was read with what the
        // file holds now. Without in-order reads, start and bytes do not describe one range to
        // repeat.
        if (summary.changedWhileOpen && digest.inOrder)
            summary.sha256AtClose = DigestNow(file->fd.get(), digest.start, digest.bytes);
        hook(summary);
    }
    return true;
}

bool System::setVolume(char letter, const std::filesystem::path& directory) {
    // isalpha follows the locale, so the test of the high bit keeps the letter within ASCII.
    if (!std::isalpha(static_cast<unsigned char>(letter)) || (letter & 0x80) != 0)
        return false;
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error))
        return false;
    // Stored absolute and free of symbolic links, so a later change of working directory does not
    // matter and objectNameOf can compare paths as text.
    const auto absolute = std::filesystem::canonical(directory, error);
    if (error)
        return false;
    std::lock_guard lock(impl_->files->mutex);
    impl_->files->volumes[char(std::toupper(static_cast<unsigned char>(letter)))] = absolute;
    return true;
}

// Files already open on the volume stay readable, because a read uses the handle's descriptor and
// not this table.
void System::removeVolume(char letter) {
    std::lock_guard lock(impl_->files->mutex);
    impl_->files->volumes.erase(char(std::toupper(static_cast<unsigned char>(letter))));
}

std::map<char, std::filesystem::path> System::volumes() const {
    std::lock_guard lock(impl_->files->mutex);
    return impl_->files->volumes;
}

std::string System::objectNameOf(const std::filesystem::path& file) const {
    std::error_code error;
    // The weak form accepts a path whose last parts do not exist yet.
    const auto absolute = std::filesystem::weakly_canonical(file, error);
    if (error)
        return {};
    for (const auto& [letter, directory] : volumes()) {
        const auto relative = absolute.lexically_relative(directory);
        // A relative path that starts with ".." means the file lies outside this volume's
        // directory.
        if (relative.empty() || *relative.begin() == "..")
            continue;
        std::string name = std::string("\\??\\") + letter + ":";
        for (const auto& component : relative)
            if (component != ".")
                name += "\\" + component.string();
        return name;
    }
    return {};
}

// Each read copies the hook when it starts, so a read already under way finishes with the old one.
void System::setFileReadHook(FileReadHook hook) {
    std::lock_guard lock(impl_->files->mutex);
    impl_->files->readHook = std::move(hook);
}

// Reads are digested only for files opened while a close hook is set, so it must be in place
// before the opens it should hear about.
void System::setFileCloseHook(FileCloseHook hook) {
    std::lock_guard lock(impl_->files->mutex);
    impl_->files->closeHook = std::move(hook);
}

} // namespace nt

using namespace nt;

// Checks the request, resolves the volume, opens the file as the client and then publishes a
// handle. The caller's handle stays null on each failure after the pointer checks.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength) {
    UNREFERENCED_PARAMETER(AllocationSize);
    UNREFERENCED_PARAMETER(FileAttributes);
    UNREFERENCED_PARAMETER(ShareAccess);
    const void* caller = __builtin_return_address(0);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Violation("ZwCreateFile called above PASSIVE_LEVEL");
    // These failures return directly, because finish() needs a valid status block to write to.
    if (FileHandle == nullptr || IoStatusBlock == nullptr || ObjectAttributes == nullptr ||
        ObjectAttributes->ObjectName == nullptr)
        return STATUS_INVALID_PARAMETER;
    *FileHandle = nullptr;
    IoStatusBlock->Information = 0;
    auto finish = [&](NTSTATUS status) {
        IoStatusBlock->Status = status;
        return status;
    };
    constexpr ACCESS_MASK kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE;
    if ((DesiredAccess & kWriteAccess) != 0)
        return finish(STATUS_ACCESS_DENIED); // this file system is read-only for drivers
    if (CreateDisposition != FILE_OPEN || (CreateOptions & FILE_DIRECTORY_FILE) != 0 ||
        EaBuffer != nullptr || EaLength != 0)
        return finish(STATUS_NOT_SUPPORTED);
    if (ObjectAttributes->RootDirectory != nullptr)
        return finish(STATUS_INVALID_PARAMETER);

    const std::string objectName = ToUtf8(*ObjectAttributes->ObjectName);
    FileName name;
    if (NTSTATUS status = ParseFileObjectName(objectName, name); !NT_SUCCESS(status))
        return finish(status);

    FileState& state = Files();
    std::filesystem::path volume;
    {
        // Only the path is copied under the lock, so a slow file system does not hold up other
        // users of the table.
        std::lock_guard lock(state.mutex);
        auto it = state.volumes.find(name.letter);
        if (it == state.volumes.end())
            return finish(STATUS_OBJECT_PATH_NOT_FOUND);
        volume = it->second;
    }
    // Asked only after the name and the volume were found good, so calls that fail on those do not
    // reach the fault plan.
    if (ShouldFailCall(FailableCall::FileOpen, kFileOpenTag, caller))
        return finish(STATUS_INSUFFICIENT_RESOURCES);

    const bool noBuffering = (CreateOptions & FILE_NO_INTERMEDIATE_BUFFERING) != 0;
    Descriptor fd;
    {
        // The access check is the client's: the open runs with its file-system identity.
        const auto token = CurrentToken();
        // Ends with this block, so the steps after the open run under the thread's former identity
        // again.
        FsIdentityScope identity(token.get());
        if (!NT_SUCCESS(identity.status()))
            return finish(identity.status());
        // O_PATH needs no read permission on the volume's directory itself, only the right to pass
        // through to it. It serves purely as the starting point for openat2.
        Descriptor root(open(volume.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0)
            return finish(StatusOfErrno(errno));
        // Non-blocking so that a FIFO cannot hold the opener; only regular files are kept.
        const uint64_t flags = O_RDONLY | O_NONBLOCK | (noBuffering ? O_DIRECT : 0);
        auto openRelative = [&](const std::string& relative) {
            int result = OpenBeneath(root.get(), relative, flags);
            // The second try drops only O_DIRECT. A request that is invalid for another reason
            // fails again with EINVAL and is reported as such.
            if (result < 0 && errno == EINVAL && noBuffering) // no direct I/O on this volume
                result = OpenBeneath(root.get(), relative, flags & ~uint64_t(O_DIRECT));
            return Descriptor(result);
        };
        // The exact spelling is tried first. The search through directories is slower and runs
        // only when that name is missing and the caller asked for case to be ignored.
        fd = openRelative(name.relativePath());
        if (fd.get() < 0 && errno == ENOENT &&
            (ObjectAttributes->Attributes & OBJ_CASE_INSENSITIVE) != 0) {
            // The search may leave a different errno behind, so a miss sets ENOENT again and the
            // caller gets STATUS_OBJECT_NAME_NOT_FOUND.
            const std::string spelt = ResolveIgnoringCase(root.get(), name.components);
            if (!spelt.empty())
                fd = openRelative(spelt);
            else
                errno = ENOENT;
        }
        if (fd.get() < 0)
            return finish(StatusOfErrno(errno));
    }
    // Examines the opened descriptor and not the name, so the type belongs to the very file that
    // will be read.
    struct stat info {};
    if (fstat(fd.get(), &info) != 0)
        return finish(StatusOfErrno(errno));
    if (S_ISDIR(info.st_mode))
        return finish(STATUS_FILE_IS_A_DIRECTORY);
    if (!S_ISREG(info.st_mode))
        return finish(STATUS_OBJECT_TYPE_MISMATCH);
    // The flag was wanted for the open alone. The others are read back first so that O_DIRECT is
    // kept.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

    auto file = std::make_shared<OpenFile>();
    file->fd = std::move(fd);
    file->objectName = objectName;
    file->openedBy = __builtin_return_address(0);
    file->noBuffering = noBuffering;
    const HANDLE handle = AllocateHandleValue();
    {
        std::lock_guard lock(state.mutex);
        // Decided under the lock that also publishes the handle: no read can find the file before
        // its digest exists, so none goes uncounted.
        if (state.closeHook) {
            file->opener = CurrentToken();
            file->digest = std::make_unique<ReadDigest>();
            file->atOpen = info;
        }
        state.handles.emplace(handle, std::move(file));
    }
    *FileHandle = handle;
    IoStatusBlock->Information = FILE_OPENED;
    return finish(STATUS_SUCCESS);
}

// Reads synchronously, at an explicit offset or at the handle's own position. Information stays 0
// unless the read succeeds.
NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                    PLARGE_INTEGER ByteOffset, PULONG Key) {
    UNREFERENCED_PARAMETER(ApcContext);
    UNREFERENCED_PARAMETER(Key);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Violation("ZwReadFile called above PASSIVE_LEVEL");
    if (IoStatusBlock == nullptr || (Buffer == nullptr && Length != 0))
        return STATUS_INVALID_PARAMETER;
    IoStatusBlock->Information = 0;
    auto finish = [&](NTSTATUS status) {
        IoStatusBlock->Status = status;
        return status;
    };
    if (Event != nullptr || ApcRoutine != nullptr) // only synchronous reads exist here
        return finish(STATUS_NOT_SUPPORTED);

    FileState& state = Files();
    std::shared_ptr<OpenFile> file;
    System::FileReadHook hook;
    {
        std::lock_guard lock(state.mutex);
        auto it = state.handles.find(FileHandle);
        if (it == state.handles.end())
            return finish(STATUS_INVALID_HANDLE);
        // This reference keeps the descriptor open if another thread closes the handle during the
        // read.
        file = it->second;
        hook = state.readHook;
    }

    constexpr LONGLONG kUseFilePosition = -2;
    // Locked only for reads at the file position. A read with an explicit offset neither waits for
    // the position nor moves it.
    std::unique_lock position(file->positionMutex, std::defer_lock);
    uint64_t offset = 0;
    if (ByteOffset == nullptr || ByteOffset->QuadPart == kUseFilePosition) {
        position.lock(); // held to the end, so reads at the position follow one another
        offset = file->position;
    } else if (ByteOffset->QuadPart < 0) {
        // Negative offsets other than the special value above are refused, before the cast to
        // unsigned could make them huge.
        return finish(STATUS_INVALID_PARAMETER);
    } else {
        offset = uint64_t(ByteOffset->QuadPart);
    }
    // Offset 512 with length 1024 passes if the buffer is aligned too; length 100 does not.
    // Checking here gives the same answer whether or not the descriptor really uses direct I/O.
    if (file->noBuffering && (offset % kSectorSize != 0 || Length % kSectorSize != 0 ||
                              reinterpret_cast<uintptr_t>(Buffer) % kSectorSize != 0))
        return finish(STATUS_INVALID_PARAMETER);
    // Runs before any data is read, and a failing status from it becomes the result. For a read at
    // the file position the position lock is held, so the hook must not read this handle at its
    // position.
    if (hook) {
        if (NTSTATUS status = hook(file->objectName, offset, Length); !NT_SUCCESS(status))
            return finish(status);
    }

    size_t done = 0;
    // pread may return less than asked, so it is repeated until the buffer is full or the file
    // ends. In a file of 1000 bytes, 512 bytes from 600 yield 400 and then 0, which is a success
    // with Information 400.
    while (done < Length) {
        ssize_t n = pread(file->fd.get(), static_cast<uint8_t*>(Buffer) + done, Length - done,
                          off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // An error part-way fails the whole read: position and digest stay as they were, though
        // the buffer may already hold some bytes.
        if (n < 0)
            return finish(StatusOfErrno(errno));
        if (n == 0)
            break;
        done += size_t(n);
    }
    // Only a read that wanted data and got none is at the end of the file; a read of length zero
    // succeeds anywhere.
    if (done == 0 && Length != 0)
        return finish(STATUS_END_OF_FILE);
    // Digests the bytes handed to the caller and not the length asked for. For reads at the
    // position the lock is still held, so they are added in file order.
    if (file->digest)
        file->digest->add(offset, Buffer, done);
    // Owning the lock doubles as the sign that the position was used, so it moves on by what was
    // actually read.
    if (position.owns_lock())
        file->position = offset + done;
    IoStatusBlock->Information = done;
    return finish(STATUS_SUCCESS);
}
