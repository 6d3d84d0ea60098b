/*
 * Keeps a disc's history as a log: a 16-byte header naming the medium, then records in the order
 * they were made, each starting with a type byte. The log lives in a file while fd_ is valid and
 * in memory_ otherwise; end_ is where the next record goes in both. Opening hands each whole
 * record to a callback and cuts the file off at the first unusable one. Starting empties the log
 * and writes a new header. Each append method must lay out its record as opening parses it.
 */
#include "disc_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "rootfiles/rootfiles.h"

namespace targets::detail {

namespace {

constexpr std::array<char, 8> kMagic{'K', 'I', 'L', 'N', 'D', 'I', 'S', 'C'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 16;
// Type byte, lba, count and block size, packed without padding: 17 bytes. No other record type has
// a longer fixed part, so open() uses one buffer of this size for them all.
constexpr size_t kWriteHeaderSize = 1 + 8 + 4 + 4;
constexpr size_t kAttributeHeaderSize = 1 + 1 + 4;
// More than any attribute holds (CD-TEXT: 8 blocks of 256 packs at most).
constexpr uint32_t kLargestAttribute = 8 * 256 * 18;

// Fields are kept in host byte order: the journal is read back on the machine that wrote it.
template <typename T>
void Store(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}
template <typename T>
T Load(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Loops because pread may return fewer bytes than asked for. An error and the end of the file both
// fail, so true means the whole range was filled.
bool ReadAt(int fd, uint64_t offset, void* out, size_t length) {
    auto* bytes = static_cast<uint8_t*>(out);
    while (length) {
        const ssize_t n = ::pread(fd, bytes, length, off_t(offset));
        if (n <= 0)
            return false;
        bytes += n;
        offset += uint64_t(n);
        length -= size_t(n);
    }
    return true;
}

bool WriteAt(int fd, uint64_t offset, const void* in, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(in);
    while (length) {
        const ssize_t n = ::pwrite(fd, bytes, length, off_t(offset));
        if (n <= 0)
            return false;
        bytes += n;
        offset += uint64_t(n);
        length -= size_t(n);
    }
    return true;
}

bool KnownKind(uint32_t kind) {
    const auto media = AllMedia();
    return std::any_of(media.begin(), media.end(),
                       [kind](MediumKind known) { return uint32_t(known) == kind; });
}

} // namespace

DiscJournal::~DiscJournal() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Returns nullopt when the file cannot be opened, its header does not fit or a bad tail cannot be
// cut off. A refused header leaves fd_ open, so a start() after it empties this same file.
std::optional<MediumKind>
DiscJournal::open(const std::filesystem::path& path,
                  const std::function<bool(MediumKind, const JournalRecord&)>& replay) {
    // A disc holds what was recorded: the root owner's alone, also a store made before.
    fd_ = rootfiles::OpenFile(path, O_RDWR);
    if (fd_ < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd_, &info) != 0)
        return std::nullopt;
    const uint64_t size = uint64_t(info.st_size);
    std::array<uint8_t, kHeaderSize> header{};
    if (size < kHeaderSize || !ReadAt(fd_, 0, header.data(), header.size()) ||
        std::memcmp(header.data(), kMagic.data(), kMagic.size()) != 0 ||
        Load<uint32_t>(&header[8]) != kVersion || !KnownKind(Load<uint32_t>(&header[12])))
        return std::nullopt;
    const auto kind = MediumKind(Load<uint32_t>(&header[12]));

    uint64_t at = kHeaderSize;
    // Here at is the first byte of a record and moves on only once that record is accepted, so
    // after a break it marks the end of the good part.
    while (at < size) {
        std::array<uint8_t, kWriteHeaderSize> head{};
        if (!ReadAt(fd_, at, head.data(), 1))
            break;
        JournalRecord record{JournalRecord::Type(head[0])};
        uint64_t length = 0;
        if (record.type == JournalRecord::Type::Write) {
            if (size - at < kWriteHeaderSize || !ReadAt(fd_, at, head.data(), head.size()))
                break;
            record.lba = Load<int64_t>(&head[1]);
            record.count = Load<uint32_t>(&head[9]);
            record.blockSize = Load<uint32_t>(&head[13]);
            // Only the place of the blocks is noted; their contents are not read here. The first
            // record starts at 16, so its blocks start at 33.
            record.dataOffset = at + kWriteHeaderSize;
            // Widened to 64 bits before multiplying, as the product of two 32-bit fields may not
            // fit in 32. With 16 blocks of 2048 bytes the length is 17 + 32768 = 32785, so a
            // record at 16 is followed by one at 32801.
            length = kWriteHeaderSize + uint64_t(record.count) * record.blockSize;
        } else if (record.type == JournalRecord::Type::Index1 ||
                   record.type == JournalRecord::Type::LayerBreak) {
            length = 1 + sizeof(int64_t);
            if (size - at < length || !ReadAt(fd_, at, head.data(), length))
                break;
            record.lba = Load<int64_t>(&head[1]);
        } else if (record.type == JournalRecord::Type::CloseTrack ||
                   record.type == JournalRecord::Type::BlankTrack) {
            length = 1;
        } else if (record.type == JournalRecord::Type::Format) {
            length = 3 + sizeof(int64_t);
            if (size - at < length || !ReadAt(fd_, at, head.data(), length))
                break;
            record.formatType = head[1];
            record.formatSubtype = head[2];
            record.lba = Load<int64_t>(&head[3]);
        } else if (record.type == JournalRecord::Type::BackgroundFormatEnd) {
            if (size - at < 2 || !ReadAt(fd_, at, head.data(), 2))
                break;
            record.stopped = head[1] != 0;
            length = 2;
        } else if (record.type == JournalRecord::Type::CloseSession) {
            if (size - at < 2 || !ReadAt(fd_, at, head.data(), 2))
                break;
            record.nextSessionAllowed = head[1] != 0;
            length = 2;
        } else if (record.type == JournalRecord::Type::Attribute) {
            if (size - at < kAttributeHeaderSize ||
                !ReadAt(fd_, at, head.data(), kAttributeHeaderSize))
                break;
            record.attribute = JournalRecord::Attribute(head[1]);
            const uint32_t bytes = Load<uint32_t>(&head[2]);
            // Checked before the resize, so a damaged length cannot ask for a huge buffer.
            if (bytes > kLargestAttribute || size - at - kAttributeHeaderSize < bytes)
                break;
            record.bytes.resize(bytes);
            if (!ReadAt(fd_, at + kAttributeHeaderSize, record.bytes.data(), bytes))
                break;
            length = kAttributeHeaderSize + bytes;
        } else {
            // An unknown type has an unknown length, so no record after it can be found.
            break;
        }
        // The length test comes first, so replay is not called for a write whose blocks are
        // incomplete.
        if (size - at < length || !replay(kind, record))
            break; // cut short, or not a record the disc could have written: dropped below
        at += length;
    }
    // New records go in at this point. Old bytes left beyond a shorter new record would be parsed
    // as records at the next opening.
    if (at != size && ::ftruncate(fd_, off_t(at)) != 0)
        return std::nullopt;
    end_ = at;
    return kind;
}

bool DiscJournal::start(MediumKind kind) {
    std::array<uint8_t, kHeaderSize> header{};
    std::memcpy(header.data(), kMagic.data(), kMagic.size());
    Store<uint32_t>(&header[8], kVersion);
    Store<uint32_t>(&header[12], uint32_t(kind));
    end_ = 0;
    memory_.truncate(0);
    if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0)
        return false;
    return append(header) && sync();
}

// end_ moves only after all bytes are written, so after a failure the next append starts at the
// same place.
bool DiscJournal::append(std::span<const uint8_t> bytes) {
    if (fd_ < 0) {
        memory_.append(bytes);
        end_ = memory_.size();
        return true;
    }
    if (!WriteAt(fd_, end_, bytes.data(), bytes.size()))
        return false;
    end_ += bytes.size();
    startWriteBack();
    return true;
}

// Has the kernel begin writing once at least 4 MiB have gathered since the last start, so that a
// later sync() has less to wait for. Nothing becomes durable here; that takes sync().
void DiscJournal::startWriteBack() {
    constexpr uint64_t kWriteBackBytes = uint64_t(4) << 20;
    if (end_ < writtenBack_)
        writtenBack_ = end_; // cut back or started anew
    if (end_ - writtenBack_ < kWriteBackBytes)
        return;
    // Only a start: whether it happens changes nothing but when the flush returns.
    (void)::sync_file_range(fd_, off_t(writtenBack_), off_t(end_ - writtenBack_),
                            SYNC_FILE_RANGE_WRITE);
    writtenBack_ = end_;
}

void DiscJournal::cutBackTo(uint64_t end) {
    end_ = end;
    if (fd_ < 0) {
        memory_.truncate(end);
        return;
    }
    // A part of a record left in the file could be taken for a record after a crash. Should
    // the truncation fail too, the next append overwrites the part, and reopening drops a
    // record cut short.
    [[maybe_unused]] const int truncated = ::ftruncate(fd_, off_t(end));
}

bool DiscJournal::sync() {
    // fdatasync also writes out a changed file size, without which appended records could not be
    // read back after a crash. A journal in memory has nothing to flush and succeeds.
    return fd_ < 0 || ::fdatasync(fd_) == 0;
}

// Returns the offset of the first block, the same value open() works out as dataOffset. The span
// must hold exactly count * blockSize bytes, because replay finds the next record from those two
// fields.
std::optional<uint64_t> DiscJournal::appendWrite(int64_t lba, uint32_t count, uint32_t blockSize,
                                                 std::span<const uint8_t> blocks) {
    std::array<uint8_t, kWriteHeaderSize> head{};
    head[0] = uint8_t(JournalRecord::Type::Write);
    Store<int64_t>(&head[1], lba);
    Store<uint32_t>(&head[9], count);
    Store<uint32_t>(&head[13], blockSize);
    // Taken before the first append moves end_, so a failure in either part goes back to the start
    // of the record.
    const uint64_t start = end_;
    if (!append(head) || !append(blocks)) {
        cutBackTo(start); // no half record stays behind
        return std::nullopt;
    }
    return start + kWriteHeaderSize;
}

bool DiscJournal::appendIndex1(int64_t lba) {
    std::array<uint8_t, 1 + sizeof(int64_t)> record{uint8_t(JournalRecord::Type::Index1)};
    Store<int64_t>(&record[1], lba);
    return append(record);
}

bool DiscJournal::appendCloseTrack() {
    const uint8_t record = uint8_t(JournalRecord::Type::CloseTrack);
    return append({&record, 1});
}

bool DiscJournal::appendCloseSession(bool nextSessionAllowed) {
    const std::array<uint8_t, 2> record{uint8_t(JournalRecord::Type::CloseSession),
                                        uint8_t(nextSessionAllowed ? 1 : 0)};
    return append(record);
}

bool DiscJournal::appendAttribute(JournalRecord::Attribute kind, std::span<const uint8_t> bytes) {
    // open() stops at an attribute over this limit and would drop it together with everything
    // after it.
    if (bytes.size() > kLargestAttribute)
        return false;
    std::array<uint8_t, kAttributeHeaderSize> head{uint8_t(JournalRecord::Type::Attribute),
                                                   uint8_t(kind)};
    Store<uint32_t>(&head[2], uint32_t(bytes.size()));
    const uint64_t start = end_;
    if (!append(head) || !append(bytes)) {
        cutBackTo(start);
        return false;
    }
    return true;
}

bool DiscJournal::appendBlankTrack() {
    const uint8_t record = uint8_t(JournalRecord::Type::BlankTrack);
    return append({&record, 1});
}

bool DiscJournal::appendFormat(uint8_t type, uint8_t subtype, int64_t blocks) {
    std::array<uint8_t, 3 + sizeof(int64_t)> record{uint8_t(JournalRecord::Type::Format), type,
                                                    subtype};
    Store<int64_t>(&record[3], blocks);
    return append(record);
}

bool DiscJournal::appendLayerBreak(int64_t layer0Blocks) {
    std::array<uint8_t, 1 + sizeof(int64_t)> record{uint8_t(JournalRecord::Type::LayerBreak)};
    Store<int64_t>(&record[1], layer0Blocks);
    return append(record);
}

bool DiscJournal::appendBackgroundFormatEnd(bool stopped) {
    const std::array<uint8_t, 2> record{uint8_t(JournalRecord::Type::BackgroundFormatEnd),
                                        uint8_t(stopped ? 1 : 0)};
    return append(record);
}

// Fills the whole span or returns false. The offset counts from the start of the journal, header
// included, in the file and in memory alike.
bool DiscJournal::read(uint64_t offset, std::span<uint8_t> out) const {
    if (fd_ < 0)
        return memory_.read(offset, out);
    return ReadAt(fd_, offset, out.data(), out.size());
}

} // namespace targets::detail
