/*
 * Feeds bytes read from a file into an OpenSSL SHA-256 while they arrive as one gapless run. The
 * summary's inOrder flag does double duty: it starts false when no digest context could be made,
 * and any gap or library error clears it for good, after which add does nothing. finish closes the
 * digest once and hands out the stored summary.
 */
#include "read_digest.h"

#include <openssl/evp.h>

namespace nt {

struct ReadDigest::Context {
    Context() : md(EVP_MD_CTX_new()) {
        if (md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(md);
            md = nullptr;
        }
    }
    ~Context() { EVP_MD_CTX_free(md); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    EVP_MD_CTX* md; // null when the library could not make one: the digest is then no digest
};

ReadDigest::ReadDigest() : context_(std::make_unique<Context>()) {
    summary_.inOrder = context_->md != nullptr;
}

ReadDigest::~ReadDigest() = default;

void ReadDigest::add(uint64_t offset, const void* bytes, size_t length) {
    std::lock_guard lock(mutex_);
    if (finished_ || !summary_.inOrder || length == 0)
        return;
    if (!started_) {
        // The first non-empty read sets the start, which need not be 0; with start 4096 and 512
        // bytes counted, the next read must begin at 4608.
        started_ = true;
        summary_.start = offset;
    } else if (offset != summary_.start + summary_.bytes) {
        summary_.inOrder = false;
        return;
    }
    if (EVP_DigestUpdate(context_->md, bytes, length) != 1) {
        summary_.inOrder = false;
        return;
    }
    summary_.bytes += length;
}

ReadDigest::Summary ReadDigest::finish() {
    std::lock_guard lock(mutex_);
    // A digest context can be finalised only once, so repeated calls skip this and return the same
    // summary.
    if (!finished_) {
        finished_ = true;
        unsigned int length = 0;
        if (summary_.inOrder &&
            EVP_DigestFinal_ex(context_->md, summary_.sha256.data(), &length) != 1)
            summary_.inOrder = false;
    }
    return summary_;
}

} // namespace nt
