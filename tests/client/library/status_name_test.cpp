// The library names statuses without the platform's headers; its names must match the values
// the platform and the driver actually use.
#include <gtest/gtest.h>

#include "kilnar/client.h"
#include "nt/status.h"

namespace kilnar_test {
namespace {

// The # operator takes the argument's spelling before it is expanded, so the name is the
// constant's own identifier while the value comes from the platform header. The cast matters where
// statuses are signed: -1073741819 becomes 0xC0000005, the form StatusName takes.
#define NAMED(x) std::pair<uint32_t, const char*>(uint32_t(x), #x)

TEST(StatusNameTest, EveryPlatformStatusHasItsOwnName) {
    // A status added to this list must also be known to StatusName, with exactly the spelling of
    // the constant.
    const std::pair<uint32_t, const char*> platform[] = {
        NAMED(STATUS_SUCCESS),
        NAMED(STATUS_TIMEOUT),
        NAMED(STATUS_PENDING),
        NAMED(STATUS_MORE_PROCESSING_REQUIRED),
        NAMED(STATUS_MORE_ENTRIES),
        NAMED(STATUS_BUFFER_OVERFLOW),
        NAMED(STATUS_NO_MORE_ENTRIES),
        NAMED(STATUS_DEVICE_BUSY),
        NAMED(STATUS_UNSUCCESSFUL),
        NAMED(STATUS_NOT_IMPLEMENTED),
        NAMED(STATUS_INVALID_INFO_CLASS),
        NAMED(STATUS_INFO_LENGTH_MISMATCH),
        NAMED(STATUS_ACCESS_VIOLATION),
        NAMED(STATUS_INVALID_HANDLE),
        NAMED(STATUS_INVALID_PARAMETER),
        NAMED(STATUS_NO_SUCH_DEVICE),
        NAMED(STATUS_NO_SUCH_FILE),
        NAMED(STATUS_INVALID_DEVICE_REQUEST),
        NAMED(STATUS_END_OF_FILE),
        NAMED(STATUS_NO_MEMORY),
        NAMED(STATUS_ACCESS_DENIED),
        NAMED(STATUS_BUFFER_TOO_SMALL),
        NAMED(STATUS_OBJECT_TYPE_MISMATCH),
        NAMED(STATUS_OBJECT_NAME_INVALID),
        NAMED(STATUS_OBJECT_NAME_NOT_FOUND),
        NAMED(STATUS_OBJECT_NAME_COLLISION),
        NAMED(STATUS_OBJECT_PATH_NOT_FOUND),
        NAMED(STATUS_DATATYPE_MISALIGNMENT),
        NAMED(STATUS_MEMORY_NOT_ALLOCATED),
        NAMED(STATUS_INSUFFICIENT_RESOURCES),
        NAMED(STATUS_IO_DEVICE_ERROR),
        NAMED(STATUS_DEVICE_NOT_READY),
        NAMED(STATUS_NOT_SUPPORTED),
        NAMED(STATUS_INVALID_PARAMETER_2),
        NAMED(STATUS_CANCELLED),
        NAMED(STATUS_UNHANDLED_EXCEPTION),
        NAMED(STATUS_NOT_FOUND),
        NAMED(STATUS_DELETE_PENDING),
        NAMED(STATUS_DEVICE_DOES_NOT_EXIST),
        NAMED(STATUS_DEVICE_ALREADY_ATTACHED),
        NAMED(STATUS_INVALID_DEVICE_STATE),
        NAMED(STATUS_IO_TIMEOUT),
        NAMED(STATUS_DRIVER_UNABLE_TO_LOAD),
        NAMED(STATUS_PRIVILEGE_NOT_HELD),
        NAMED(STATUS_BAD_IMPERSONATION_LEVEL),
        NAMED(STATUS_REVISION_MISMATCH),
    };
    for (const auto& [value, name] : platform)
        EXPECT_EQ(kilnar::StatusName(value), name);
    // An unknown value gives an empty name, not a made-up one, so a caller that prints names has
    // to handle the empty case itself.
    EXPECT_EQ(kilnar::StatusName(0xC0DE0001), "");
}

#undef NAMED

// The two top bits of a status hold its severity: 00 success, 01 informational, 10 warning, 11
// error. The first two count as success, so 0x402A0001, with 01 on top, passes, and 0x80000011,
// with 10, does not. Testing for zero would be wrong, since pending (0x103) is a success too.
TEST(StatusNameTest, SuccessIsDecidedBySeverity) {
    EXPECT_TRUE(kilnar::Succeeded(0x00000000));
    EXPECT_TRUE(kilnar::Succeeded(0x00000103)) << "pending";
    EXPECT_TRUE(kilnar::Succeeded(0x402A0001)) << "informational";
    EXPECT_FALSE(kilnar::Succeeded(0x80000011)) << "warnings are not success";
    EXPECT_FALSE(kilnar::Succeeded(0xC0000001));
}

} // namespace
} // namespace kilnar_test
