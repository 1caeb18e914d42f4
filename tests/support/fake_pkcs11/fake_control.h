#pragma once

// Control interface of the fake PKCS #11 module used by the tests. The module is loaded by path
// like any vendor driver; a test opens the same path itself (the loader hands back the same
// instance) and calls these to set up slots, objects and faults, and to read counters.
// The configuration survives C_Finalize/C_Initialize; only sessions and login end there.
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define FAKE_API __declspec(dllexport)
#else
#define FAKE_API __attribute__((visibility("default")))
#endif

// Back to the start state: no slots, no objects, no faults, no delays, counters at zero.
FAKE_API void fake_reset(void);

// Adds a slot and answers its ID. IDs are handed out as 1, 3, 5, ... so code that confuses a
// slot's index with its ID is caught. label is copied into the 32-byte field, blank-padded.
FAKE_API unsigned long fake_add_slot(const char* label, int token_present);
FAKE_API void fake_set_token_present(unsigned long slot, int present);
// Raw token info fields; NULL keeps a field. Each is blank-padded to its fixed width.
FAKE_API void fake_set_token_info(unsigned long slot, const char* label, const char* model,
                                  const char* manufacturer, const char* serial);
// The user PIN of a slot's token (default "1234") and its allowed length range (default 4..16).
// A PIN outside the range gives CKR_PIN_LEN_RANGE, a wrong one CKR_PIN_INCORRECT.
FAKE_API void fake_set_pin(unsigned long slot, const char* pin, unsigned long min_len,
                           unsigned long max_len);
// How many wrong PINs in a row the token accepts before it locks (default 0: never locks). The
// last allowed wrong PIN still answers CKR_PIN_INCORRECT; every login after that answers
// CKR_PIN_LOCKED, even with the right PIN. A right PIN before then resets the count. The token
// info flags show CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY and CKF_USER_PIN_LOCKED.
FAKE_API void fake_set_pin_retries(unsigned long slot, unsigned long retries);
// Token info flags the slot's token shows besides its own (e.g. CKF_USER_PIN_TO_BE_CHANGED, or a
// PIN counter flag without wrong PINs behind it); 0 clears them.
FAKE_API void fake_set_token_flags(unsigned long slot, unsigned long flags);
// A key object that wants its PIN for each signature (CKA_ALWAYS_AUTHENTICATE true) or not.
// Such a key signs only after C_Login(CKU_CONTEXT_SPECIFIC) with the user PIN between
// C_SignInit and C_Sign (C_SignFinal); without it C_Sign answers CKR_USER_NOT_LOGGED_IN and ends
// the operation. A wrong context PIN counts against the lock like a wrong login and leaves the
// operation active. Every such C_Login is also counted as "C_Login:context".
FAKE_API void fake_set_always_authenticate(unsigned long key, int on);

// Objects. A length of -1 makes that attribute absent (C_GetAttributeValue answers
// CK_UNAVAILABLE_INFORMATION and CKR_ATTRIBUTE_TYPE_INVALID for it). Answers the handle.
// Certificates are public objects; private keys are visible only to a logged-in session.
FAKE_API unsigned long fake_add_certificate(unsigned long slot, const void* value, long value_len,
                                            const void* id, long id_len, const void* label,
                                            long label_len);
// key_der: an RSA private key in DER (PKCS #8 or PKCS #1), used to make real signatures with
// CKM_SHA1/SHA256/SHA384/SHA512_RSA_PKCS (the module hashes the data itself).
FAKE_API unsigned long fake_add_private_key(unsigned long slot, const void* key_der,
                                            unsigned long key_len, const void* id, long id_len,
                                            const void* label, long label_len);

// Faults. The next `times` calls of `function` (e.g. "C_Login", "C_Sign", "C_Initialize")
// answer rv without doing anything; times < 0 means every call until fake_reset.
// Exception: a C_Login answered CKR_USER_ALREADY_LOGGED_IN this way leaves the session logged in.
FAKE_API void fake_fail(const char* function, unsigned long rv, int times);
// Every call of `function` first sleeps ms milliseconds (outside the module's own lock).
FAKE_API void fake_delay(const char* function, unsigned int ms);
// A driver that never answers: while `hang` is non-zero every call of `function` blocks inside
// the module (without holding its lock, so other calls go on) until fake_hang(function, 0) or
// fake_reset lets it go on as usual. fake_count("hanging") says how many calls are blocked now.
FAKE_API void fake_hang(const char* function, int hang);

// Counters. `what` is a function name ("C_Login", "C_Sign", "C_OpenSession", "C_CloseSession",
// "C_Logout", "C_Initialize", "C_Finalize", ...: calls made, failed or not) or one of:
//   "open_sessions"   sessions open right now
//   "initialized"     1 while C_Initialize has succeeded and C_Finalize has not been called
//   "init_os_locking" 1 if the last successful C_Initialize had CKF_OS_LOCKING_OK
//   "overlaps"        calls that entered while another call was still inside the module
//   "closed_in_use"   C_CloseSession/C_Logout/C_Finalize calls that ran while another call was
//                     using the same session (or any session, for C_Finalize)
//   "hanging"         calls blocked right now by fake_hang
FAKE_API long fake_count(const char* what);
// The mechanism of the last C_SignInit, and the ID of the key it used (copied into buf, length
// answered; -1 when absent). Only successful C_SignInit calls are recorded; before the first,
// fake_last_mechanism answers CK_UNAVAILABLE_INFORMATION (~0UL).
FAKE_API unsigned long fake_last_mechanism(void);
FAKE_API long fake_last_sign_key_id(void* buf, unsigned long buf_len);

#ifdef __cplusplus
}
#endif
