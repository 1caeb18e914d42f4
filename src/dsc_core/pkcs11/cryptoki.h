#pragma once

// The one way in to the PKCS #11 declarations. On Windows Cryptoki structures are packed to one
// byte and CK_ULONG is 32 bits (the header's own _WIN32 branch does the packing); elsewhere
// modules use the platform's natural layout. A wrong layout crashes inside vendor drivers, so
// the sizes are checked here at compile time.
#include <pkcs11.h>

#include <cstddef>

#if defined(_WIN32)
static_assert(sizeof(CK_ULONG) == 4, "Cryptoki on Windows uses a 32-bit CK_ULONG");
static_assert(sizeof(CK_ATTRIBUTE) == 4 + sizeof(void*) + 4, "CK_ATTRIBUTE must be packed");
static_assert(offsetof(CK_ATTRIBUTE, pValue) == 4, "CK_ATTRIBUTE must be packed");
static_assert(sizeof(CK_VERSION) == 2);
static_assert(sizeof(CK_TOKEN_INFO) == 32 + 32 + 16 + 16 + 4 * 11 + 2 + 2 + 16,
              "CK_TOKEN_INFO must be packed");
#else
static_assert(sizeof(CK_ULONG) == sizeof(unsigned long));
static_assert(offsetof(CK_ATTRIBUTE, pValue) == sizeof(CK_ULONG));
#endif
