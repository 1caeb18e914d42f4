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

// Back to the start state: no slots, no objects, no faults, no delays, no profile, counters at
// zero.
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
// Behaviour of a slot's token that some drivers show: at most `max_sessions` sessions at once
// (0: no limit; beyond it C_OpenSession answers CKR_SESSION_COUNT, and the token info says so),
// the label's field padded with `label_pad` (the standard's blank, or NUL), CKF_LOGIN_REQUIRED
// (clear: private objects are usable without C_Login), and a slot without a token that
// C_GetSlotList lists as holding one (its C_GetTokenInfo answers CKR_TOKEN_NOT_PRESENT).
FAKE_API void fake_set_slot_quirks(unsigned long slot, unsigned long max_sessions, char label_pad,
                                   int login_required, int listed_without_token);
// The token simulator: makes the module behave like one family of tokens (the profiles and where
// their figures come from are in profiles.cpp): the latency of each call, multiplied by `scale`
// (1 for the real figures, less for tests), the session limit, PIN lengths, label padding,
// mechanisms and quirks of the slots added after it, and its empty slots, added now. Call it
// after fake_reset and before adding the token's slot. Answers 0 for an unknown name.
FAKE_API int fake_use_profile(const char* name, double scale);
// What C_GetMechanismList answers and C_SignInit accepts (default: CKM_RSA_PKCS, the
// CKM_SHA*_RSA_PKCS family, CKM_ECDSA and CKM_ECDSA_SHA256).
FAKE_API void fake_set_mechanisms(const unsigned long* mechanisms, unsigned long count);
// Answers of C_Sign that drivers with bugs give: when `answer_length` is non-zero the length
// query (no buffer) answers `length` whatever the signature's size; the signature handed back
// is `resize` bytes longer (zero bytes added) or shorter (cut); and with
// `failure_keeps_operation` a C_Sign failure injected by fake_fail leaves the operation active
// (by default it ends it, as the standard says). All off after fake_reset.
FAKE_API void fake_set_sign_quirks(int answer_length, unsigned long length, long resize,
                                   int failure_keeps_operation);
// Sets one attribute of an object to raw bytes; a length of -1 removes it.
FAKE_API void fake_set_attribute(unsigned long object, unsigned long type, const void* value,
                                 long len);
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
// key_der: an RSA or EC private key in DER (PKCS #8, PKCS #1 or SEC 1), used to make real
// signatures: RSA PKCS #1 v1.5 with CKM_RSA_PKCS and CKM_SHA*_RSA_PKCS (the module hashes the
// data itself), ECDSA with CKM_ECDSA (over a digest the caller made) and CKM_ECDSA_SHA*, answered
// as r||s. The object shows CKA_KEY_TYPE and the public parts a private key carries:
// CKA_MODULUS and CKA_PUBLIC_EXPONENT, or CKA_EC_PARAMS (no CKA_EC_POINT, as on most tokens).
FAKE_API unsigned long fake_add_private_key(unsigned long slot, const void* key_der,
                                            unsigned long key_len, const void* id, long id_len,
                                            const void* label, long label_len);
// A public-key object from a DER SubjectPublicKeyInfo: CKA_MODULUS and CKA_PUBLIC_EXPONENT, or
// CKA_EC_PARAMS and CKA_EC_POINT (a DER OCTET STRING), as tokens store beside a key pair.
FAKE_API unsigned long fake_add_public_key(unsigned long slot, const void* spki_der,
                                           unsigned long spki_len, const void* id, long id_len,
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
