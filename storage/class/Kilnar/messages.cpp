// The driver's message table: the image is its own message file for the event log.
#include "kilnar.h"
#include "kilnar_messages.h"

extern "C" {

static const MESSAGE_RESOURCE_ENTRY KilnarMessages[] = {
    {MSG_DEVICE_INITIALIZED, u"Device initialized successfully\r\n"},
    {MSG_UNEXPECTED_REMOVAL, u"Unexpected device removal\r\n"},
    {MSG_DEVICE_INIT_FAILED, u"Device initialization failed\r\n"},
    {MSG_UNEXPECTED_SRB_STATUS, u"Unexpected SRB Status value\r\n"},
    {MSG_DEVICE_REINITIALIZED, u"Device re-initialized after unexpected removal\r\n"},
};

extern const MESSAGE_RESOURCE_TABLE MessageTableResource;
const MESSAGE_RESOURCE_TABLE MessageTableResource = {
    1,     // resource number
    0x409, // English (United States)
    ARRAYSIZE(KilnarMessages),
    KilnarMessages,
};

} // extern "C"
