#include "reply_outbox.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace kilnar_host::detail {
namespace {

enum class Attempt { Sent, Full, Broken };

// One packet, without waiting: a packet of this socket goes whole or not at all.
Attempt TrySend(int fd, std::span<const uint8_t> packet) {
    for (;;) {
        const ssize_t sent = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == ssize_t(packet.size()))
            return Attempt::Sent;
        if (sent >= 0)
            return Attempt::Broken; // cannot happen to a packet socket; never half a reply
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
            return Attempt::Full;
        return Attempt::Broken;
    }
}

} // namespace

bool ReplyOutbox::send(std::span<const uint8_t> packet, bool streaming,
                       const std::function<void()>& staying) {
    std::unique_lock lock(mutex_);
    if (streaming)
        drained_.wait(lock, [this] { return broken_ || waitingBytes_ <= kRoomBytes; });
    if (broken_)
        return false;
    if (waiting_.empty()) {
        switch (TrySend(fd_, packet)) {
        case Attempt::Sent:
            return true;
        case Attempt::Broken:
            breakLocked();
            return false;
        case Attempt::Full:
            break;
        }
    }
    waiting_.emplace_back(packet.begin(), packet.end());
    waitingBytes_ += packet.size();
    if (sender_)
        return true;
    sender_ = true;
    if (staying) {
        lock.unlock();
        staying();
        lock.lock();
    }
    stayAndSend(lock);
    sender_ = false;
    drained_.notify_all();
    return !broken_;
}

void ReplyOutbox::awaitRoom() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return broken_ || waitingBytes_ <= kRoomBytes; });
}

void ReplyOutbox::stayAndSend(std::unique_lock<std::mutex>& lock) {
    while (!broken_ && !waiting_.empty()) {
        lock.unlock();
        // Room comes when the client reads; a shutdown of the socket (the peer gone, the
        // connection ending) ends the wait too, and the next send says so.
        pollfd writable{fd_, POLLOUT, 0};
        while (::poll(&writable, 1, -1) < 0 && errno == EINTR) {
        }
        lock.lock();
        const size_t before = waiting_.size();
        if (!sendWaitingLocked())
            break;
        if (waiting_.size() == before && !waiting_.empty()) {
            // Said writable, yet no room for the packet at the front (a large one): give the
            // client a moment rather than spin.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
        }
    }
}

bool ReplyOutbox::sendWaitingLocked() {
    while (!waiting_.empty()) {
        switch (TrySend(fd_, waiting_.front())) {
        case Attempt::Sent:
            waitingBytes_ -= waiting_.front().size();
            waiting_.pop_front();
            drained_.notify_all();
            break;
        case Attempt::Full:
            return true;
        case Attempt::Broken:
            breakLocked();
            return false;
        }
    }
    return true;
}

void ReplyOutbox::breakLocked() {
    broken_ = true;
    waiting_.clear();
    waitingBytes_ = 0;
    drained_.notify_all();
}

} // namespace kilnar_host::detail
