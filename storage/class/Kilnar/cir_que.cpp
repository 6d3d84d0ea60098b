// The circular packet queue. All numElements slots can hold packets: head == tail means empty
// while bNotEmpty is FALSE and full while it is TRUE. The caller holds cirQueLock.
#include "kilnar.h"

extern "C" {

// Keeps packets by value in a ring: inserts copy in at the tail, removals advance the head, and
// both indexes wrap to 0 at numElements. Reading and removing are separate steps:
// CirQueGetNextPacket copies the oldest packet and leaves it queued until CirQueRemovePacket gives
// its slot back. CirQueInitialize sets the size and must come before the other calls.
static ULONG CirQueNext(const struct CirQue* queue, ULONG index) {
    return index + 1 >= queue->numElements ? 0 : index + 1;
}

BOOLEAN CirQueIsFull(const struct CirQue* queue) {
    return queue->head == queue->tail && queue->bNotEmpty ? TRUE : FALSE;
}

BOOLEAN CirQueIncrementTail(struct CirQue* queue) {
    if (CirQueIsFull(queue))
        return FALSE;
    queue->tail = CirQueNext(queue, queue->tail);
    queue->bNotEmpty = TRUE;
    return TRUE;
}

BOOLEAN CirQueInsertPacket(struct CirQue* queue, const Packet* packet) {
    // Noted before the tail moves on; a full queue returns FALSE with nothing written.
    const ULONG slot = queue->tail;
    if (!CirQueIncrementTail(queue))
        return FALSE;
    queue->packets[slot] = *packet;
    return TRUE;
}

BOOLEAN CirQueGetNextPacket(struct CirQue* queue, Packet* packet) {
    if (!queue->bNotEmpty)
        return FALSE;
    *packet = queue->packets[queue->head];
    return TRUE;
}

BOOLEAN CirQueRemovePacket(struct CirQue* queue) {
    if (!queue->bNotEmpty)
        return FALSE;
    queue->head = CirQueNext(queue, queue->head);
    // After a removal, equal indexes can only mean that the last packet has gone.
    if (queue->head == queue->tail)
        queue->bNotEmpty = FALSE;
    return TRUE;
}

ULONG CirQueNumPackets(const struct CirQue* queue) {
    if (!queue->bNotEmpty)
        return 0;
    if (queue->head < queue->tail)
        return queue->tail - queue->head;
    if (queue->head == queue->tail)
        return queue->numElements;
    // The packets wrap: 8 slots, head 6 and tail 2 give 8 - 6 + 2 = 4.
    return queue->numElements - queue->head + queue->tail;
}

void CirQueReset(struct CirQue* queue) {
    queue->head = 0;
    queue->tail = 0;
    queue->bNotEmpty = FALSE;
    RtlZeroMemory(queue->packets, sizeof(queue->packets));
}

void CirQueInitialize(struct CirQue* queue, ULONG numElements) {
    queue->maxElements = numElements;
    queue->numElements = numElements;
    CirQueReset(queue);
}

} // extern "C"
