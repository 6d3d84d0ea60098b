// The SCSI port: one bus (adapter) with its logical units, each a physical device object
// that executes SRBs of IRP_MJ_SCSI on its target.
//
// Per logical unit the port keeps a queue served by its own thread: a request that arrives
// while a command runs, or while the queue is frozen after an error, waits its turn (it is
// never failed for that). An adapter may start a command that finds the unit idle on the
// sender's own thread instead (as StartIo runs in the caller's context when the device is
// not busy): the dispatch then returns the final status, and the sender waits in the target
// at its own priority rather than handing every command to the queue thread and back. After an
// unsuccessful command the queue freezes (the SRB status carries SRB_STATUS_QUEUE_FROZEN) until
// SRB_FUNCTION_RELEASE_QUEUE arrives. CHECK CONDITION comes back as SRB_STATUS_ERROR with the sense
// bytes copied to the SRB's sense buffer and SRB_STATUS_AUTOSENSE_VALID. DataTransferLength is
// updated to the bytes moved; a transfer that moved other than the requested length is
// SRB_STATUS_DATA_OVERRUN.
//
// Every command has until its SRB's TimeOutValue (seconds of the platform's time, so under its
// time scale; 0 gives kDefaultTimeOutValue), counted from when it reaches the target, not while
// it waits in the queue. A command still running then is aborted: the target hears it through
// ScsiCommand::abort. When the target gives the command up, the port resets the unit (this one
// only: the other units of a bus are other users' drives) and completes the SRB with
// SRB_STATUS_TIMEOUT, the queue frozen as after any failure. A target that finishes the command
// anyway (it was done, or it runs on a transport that bounds its commands by their time-out
// itself) keeps its outcome: the port never completes an SRB whose buffer the target may
// still use.
//
// The unit's PDO also answers IOCTL_SCSI_GET_ADDRESS, IOCTL_STORAGE_QUERY_PROPERTY (device
// and adapter descriptors), and the claim and release SRBs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nt/ntddk.h"
#include "scsiport/command_observer.h"
#include "scsiport/target.h"

namespace scsiport {

// The time-out of a command whose SRB gives none (TimeOutValue 0), in seconds.
inline constexpr uint32_t kDefaultTimeOutValue = 60;

struct AdapterLimits {
    uint32_t maximumTransferLength = 64 * 1024;
    uint32_t maximumPhysicalPages = 17;
    uint32_t alignmentMask = 0x3; // FILE_LONG_ALIGNMENT
    bool supportsAddressQuery = true;
    // Commands that find the unit idle run on the sender's thread when it is at
    // PASSIVE_LEVEL. Only for senders that wait for their commands anyway.
    bool startOnSenderThread = false;
};

struct UnitAddress {
    uint8_t port = 0;
    uint8_t path = 0;
    uint8_t target = 0;
    uint8_t lun = 0;
};

class ScsiBus {
public:
    // Creates the adapter's bus with port number `port`. Needs a running nt::System. Its port
    // driver is the built-in \Driver\ScsiPort<port> (one per port number). Destroying the bus
    // aborts the commands that run, stops the units' threads (commands still queued complete
    // SRB_STATUS_ABORTED) and deletes the PDOs and the driver object: plug and play must have
    // removed the stacks first.
    ScsiBus(uint8_t port, AdapterLimits limits = {});
    ~ScsiBus();
    ScsiBus(const ScsiBus&) = delete;
    ScsiBus& operator=(const ScsiBus&) = delete;

    // Adds a logical unit (a PDO named \Device\Scsi\Port<p>Unit<n>, n counting the bus's
    // plugs from 0). The target is shared with the caller so tests can script and inspect it;
    // its identity() is read once, here. The address's port is the bus's; an address already
    // taken on this bus moves on to the next free target id. NULL when no PDO can be made.
    PDEVICE_OBJECT plug(std::shared_ptr<ScsiTarget> target, UnitAddress address = {});
    // Marks the unit gone: later commands fail with SRB_STATUS_SELECTION_TIMEOUT. The PDO
    // itself is deleted when plug and play removes the stack (destroyUnit) or with the bus.
    void unplug(PDEVICE_OBJECT pdo);
    void destroyUnit(PDEVICE_OBJECT pdo);

    struct Unit {
        PDEVICE_OBJECT pdo;
        UnitAddress address;
        InquiryIdentity identity;
        bool present;
    };
    std::vector<Unit> units() const;
    uint8_t port() const;
    const AdapterLimits& limits() const;
    // Marks the unit claimed, as another class driver would (for tests of a failed claim).
    void setClaimed(PDEVICE_OBJECT pdo, bool claimed);
    bool isClaimed(PDEVICE_OBJECT pdo) const;
    bool isQueueFrozen(PDEVICE_OBJECT pdo) const;
    // Tells `observer` of every command any unit of the bus runs from now on (null: nobody).
    // Safe while commands run; a command already past its execution may still go to the
    // observer this replaces. The bus keeps every observer it was given alive as long as it
    // lives, so that reading the current one costs a command no lock.
    void observe(std::shared_ptr<CommandObserver> observer);
    // The host stops: on every unit the command that runs is aborted (its SRB completes with
    // SRB_STATUS_ABORTED once the target gives it up, the unit reset) and the commands queued
    // now complete with SRB_STATUS_ABORTED. Commands sent later run as ever.
    void abortCommands();
    // Hardware IDs computed from the unit's inquiry identity, most specific first:
    // SCSI\<Type><Vendor8><Product16><Rev4>, SCSI\<Type><Vendor8><Product16>,
    // SCSI\<Type><Vendor8>, SCSI\<Vendor8><Product16><Rev1>, <Vendor8><Product16><Rev1>,
    // Gen<Type>; blanks become '_'. Type is CdRom for peripheral type 5, Disk for 0.
    // Fields are cut or padded with '_' to their inquiry width (8, 16, 4).
    static std::vector<std::string> hardwareIds(const InquiryIdentity& identity);
    // The type word of the IDs: Disk, Sequential, Printer, Processor, Worm, CdRom, Scanner,
    // Optical, Changer, Net for peripheral types 0 to 9, Other beyond.
    static std::string deviceTypeName(uint8_t peripheralType);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace scsiport
