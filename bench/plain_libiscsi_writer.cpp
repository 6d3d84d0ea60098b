/*
 * Connecting builds a complete libiscsi session first and wraps it in a writer only once the login
 * has succeeded, so a writer that exists can send at once. Writing then alternates one file read
 * with one synchronous WRITE(10), which keeps a single command outstanding at a time. The context
 * and the parsed URL live equally long because every write takes its LUN from the URL.
 */
#include "plain_libiscsi_writer.h"

#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>

#include <fstream>
#include <vector>

#include "targets/iscsi_target.h"

namespace kilnar_bench {

struct PlainLibiscsiWriter::Session {
    iscsi_context* context = nullptr;
    iscsi_url* url = nullptr;
    // Also runs when connecting gives up halfway, so either pointer may still be null. The logout
    // needs a live context, which is why the context goes last.
    ~Session() {
        if (context != nullptr)
            (void)iscsi_logout_sync(context);
        if (url != nullptr)
            iscsi_destroy_url(url);
        if (context != nullptr)
            iscsi_destroy_context(context);
    }
};

PlainLibiscsiWriter::PlainLibiscsiWriter(std::unique_ptr<Session> session)
    : session_(std::move(session)) {}
PlainLibiscsiWriter::~PlainLibiscsiWriter() = default;

std::unique_ptr<PlainLibiscsiWriter> PlainLibiscsiWriter::connect(const std::string& url,
                                                                  std::string& error) {
    auto session = std::make_unique<Session>();
    session->context = iscsi_create_context(targets::kDefaultInitiatorName);
    if (session->context == nullptr) {
        error = "cannot create an iSCSI context";
        return nullptr;
    }
    session->url = iscsi_parse_full_url(session->context, url.c_str());
    if (session->url == nullptr) {
        error = iscsi_get_error(session->context);
        return nullptr;
    }
    (void)iscsi_set_targetname(session->context, session->url->target);
    (void)iscsi_set_session_type(session->context, ISCSI_SESSION_NORMAL);
    if (iscsi_full_connect_sync(session->context, session->url->portal, session->url->lun) != 0) {
        // The text belongs to the context, so it is copied into the string before returning
        // destroys the session.
        error = iscsi_get_error(session->context);
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<PlainLibiscsiWriter>(new PlainLibiscsiWriter(std::move(session)));
}

bool PlainLibiscsiWriter::writeImage(const std::filesystem::path& image, uint32_t blockSize,
                                     uint32_t chunkBlocks) {
    std::vector<unsigned char> chunk(size_t(chunkBlocks) * blockSize);
    std::ifstream in(image, std::ios::binary);
    // With 2048-byte blocks and 16 per chunk, each pass reads 32768 bytes and the LBA goes 0, 16,
    // 32; a 16384-block image takes 1024 commands, the last at LBA 16368.
    for (uint32_t lba = 0;
         in.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(chunk.size()));
         lba += chunkBlocks) {
        scsi_task* task =
            iscsi_write10_sync(session_->context, session_->url->lun, lba, chunk.data(),
                               uint32_t(chunk.size()), int(blockSize), 0, 0, 0, 0, 0);
        // The status is taken before the task is freed, and a null task counts as a failed write.
        const bool good = task != nullptr && task->status == SCSI_STATUS_GOOD;
        if (task != nullptr)
            scsi_free_scsi_task(task);
        if (!good)
            return false;
    }
    return true;
}

} // namespace kilnar_bench
