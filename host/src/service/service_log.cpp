/*
 * Writes one line to standard output or standard error, chosen by its priority, and puts <N> in
 * front when that stream is the journal's. Each stream is checked once, at the first call, and the
 * answers are kept for the life of the process.
 */
#include "service_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace kilnar_host::service {
namespace {

// Whether `fd` is the stream JOURNAL_STREAM ("DEVICE:INODE") names.
bool IsJournal(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat status {};
    if (stream == nullptr || fstat(fd, &status) != 0)
        return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    // Both numbers must match: a stream redirected to a file has another inode and gets no prefix.
    return device == status.st_dev && inode == status.st_ino;
}

} // namespace

void Say(Priority priority, std::string_view line) {
    static const bool outIsJournal = IsJournal(STDOUT_FILENO);
    static const bool errIsJournal = IsJournal(STDERR_FILENO);
    static std::mutex mutex; // one line at a time on each stream
    const bool toErr = priority == Priority::Error || priority == Priority::Warning;
    std::string text;
    if (toErr ? errIsJournal : outIsJournal)
        text = "<" + std::to_string(int(priority)) + ">";
    text.append(line);
    text += '\n';
    // The text is complete by now, so the lock covers only the write and the flush.
    std::lock_guard lock(mutex);
    std::FILE* stream = toErr ? stderr : stdout;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

} // namespace kilnar_host::service
