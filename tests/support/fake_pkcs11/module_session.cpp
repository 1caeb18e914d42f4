// Library, slot, token, session and login functions of the fake module.
#include "entry.h"
#include "state.h"

#include <algorithm>
#include <cstring>

namespace fake {

namespace {

// Counts by scanning the open sessions, so there is no separate counter to keep in step when
// sessions close. OpenSession uses it for the limit and GetTokenInfo for its figures.
CK_ULONG sessions_of(const State& s, CK_SLOT_ID slot_id) {
    return static_cast<CK_ULONG>(
        std::count_if(s.sessions.begin(), s.sessions.end(),
                      [slot_id](const auto& kv) { return kv.second.slot == slot_id; }));
}

// Answers a list the standard way: NULL gives the count, a short buffer gives the count and
// CKR_BUFFER_TOO_SMALL.
template <typename T> CK_RV answer_list(const std::vector<T>& items, T* out, CK_ULONG_PTR count) {
    if (count == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (out == nullptr) {
        *count = items.size();
        return CKR_OK;
    }
    // With 3 items and room for 2, nothing is copied and *count becomes 3, so the caller can retry
    // with a larger buffer. This can happen after a correct count query too, if the list grew
    // between the two calls.
    if (*count < items.size()) {
        *count = items.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(items.begin(), items.end(), out);
    *count = items.size();
    return CKR_OK;
}

} // namespace

// Arguments are checked before the state, so bad arguments are reported even when the module is
// already initialized. Nothing in the state changes until every check has passed.
CK_RV Initialize(CK_VOID_PTR init_args) {
    Call call("C_Initialize");
    if (auto rv = call.fault()) {
        return *rv;
    }
    State& s = call.st();
    bool os_locking = false;
    // Null arguments are valid and leave os_locking false.
    if (init_args != nullptr) {
        const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(init_args);
        if (args->pReserved != nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        // The four mutex functions come all together or not at all.
        const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                          (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
        // For example, passing just LockMutex and UnlockMutex gives 2 and is refused. The
        // functions are checked here but not stored.
        if (given != 0 && given != 4) {
            return CKR_ARGUMENTS_BAD;
        }
        os_locking = (args->flags & CKF_OS_LOCKING_OK) != 0;
    }
    if (s.initialized) {
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
    // os_locking is written together with the flag, so a refused call leaves the value of the last
    // successful one in place.
    s.initialized = true;
    s.os_locking = os_locking;
    return CKR_OK;
}

// Ends sessions and logins but leaves slots, objects and wrong-PIN counts as they are, so a token
// locked before C_Finalize is still locked after the next C_Initialize.
CK_RV Finalize(CK_VOID_PTR reserved) {
    Call call("C_Finalize", Call::kNoSession, Call::Kind::Finalizes);
    if (auto rv = call.fault()) {
        return *rv;
    }
    State& s = call.st();
    if (reserved != nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!s.initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    s.sessions.clear();
    s.removed_sessions.clear();
    // The login is kept in the slot, not in its sessions; without this loop a token would still be
    // logged in after the next C_Initialize.
    for (Slot& slot : s.slots) {
        slot.logged_in = false;
    }
    s.initialized = false;
    return CKR_OK;
}

CK_RV GetInfo(CK_INFO_PTR info) {
    Call call("C_GetInfo");
    if (auto rv = call.fault()) {
        return *rv;
    }
    if (!call.st().initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    info->cryptokiVersion = {2, 40};
    // The text fields of Cryptoki structures have a fixed width and no terminating NUL, hence the
    // size passed along with the text.
    pad(info->manufacturerID, sizeof info->manufacturerID, "Inkvale Test");
    info->flags = 0;
    pad(info->libraryDescription, sizeof info->libraryDescription, "Fault-injecting test module");
    info->libraryVersion = {1, 0};
    return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    Call call("C_GetSlotList");
    if (auto rv = call.fault()) {
        return *rv;
    }
    State& s = call.st();
    if (!s.initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    std::vector<CK_SLOT_ID> ids;
    for (const Slot& slot : s.slots) {
        // A slot listed through listed_without_token still has present false, so GetTokenInfo,
        // GetMechanismList and OpenSession answer CKR_TOKEN_NOT_PRESENT for it.
        if (token_present == CK_FALSE || slot.present || slot.listed_without_token) {
            ids.push_back(slot.id);
        }
    }
    return answer_list(ids, list, count);
}

CK_RV GetSlotInfo(CK_SLOT_ID slot_id, CK_SLOT_INFO_PTR info) {
    Call call("C_GetSlotInfo");
    if (auto rv = call.fault()) {
        return *rv;
    }
    State& s = call.st();
    if (!s.initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    const Slot* slot = s.slot(slot_id);
    if (slot == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    pad(info->slotDescription, sizeof info->slotDescription,
        "Fake reader " + std::to_string(slot->id));
    pad(info->manufacturerID, sizeof info->manufacturerID, "Inkvale Test");
    // Follows present alone: a slot listed without a token does not show CKF_TOKEN_PRESENT here.
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (slot->present ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot_id, CK_TOKEN_INFO_PTR info) {
    Call call("C_GetTokenInfo");
    if (auto rv = call.fault()) {
        return *rv;
    }
    State& s = call.st();
    if (!s.initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    const Slot* slot = s.slot(slot_id);
    if (slot == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    if (!slot->present) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // The label is the one field padded with the slot's own label_pad, so a NUL-padded label can
    // appear beside normally padded fields.
    pad(info->label, sizeof info->label, slot->label, slot->label_pad);
    pad(info->manufacturerID, sizeof info->manufacturerID, slot->manufacturer);
    pad(info->model, sizeof info->model, slot->model);
    pad(info->serialNumber, sizeof info->serialNumber, slot->serial);
    info->flags = CKF_RNG | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED |
                  (slot->login_required ? CKF_LOGIN_REQUIRED : 0);
    // With max_retries 3, one wrong PIN shows COUNT_LOW, a second adds FINAL_TRY, and after the
    // third only LOCKED remains of the three. With max_retries 0 a wrong PIN shows COUNT_LOW
    // alone.
    if (slot->wrong_pins > 0 && !slot->pin_locked()) {
        info->flags |= CKF_USER_PIN_COUNT_LOW;
        if (slot->wrong_pins + 1 == slot->max_retries) {
            info->flags |= CKF_USER_PIN_FINAL_TRY;
        }
    }
    if (slot->pin_locked()) {
        info->flags |= CKF_USER_PIN_LOCKED;
    }
    // Added last and with OR, so a test can switch further flags on but cannot hide those worked
    // out above.
    info->flags |= slot->extra_flags;
    const CK_ULONG open = sessions_of(s, slot_id);
    // A limit of 0 means none, which the standard expresses as CK_EFFECTIVELY_INFINITE; a plain 0
    // would not tell the caller that.
    const CK_ULONG limit = slot->max_sessions != 0 ? slot->max_sessions : CK_EFFECTIVELY_INFINITE;
    info->ulMaxSessionCount = limit;
    info->ulSessionCount = open;
    info->ulMaxRwSessionCount = limit;
    info->ulRwSessionCount = open;
    info->ulMaxPinLen = slot->max_pin;
    info->ulMinPinLen = slot->min_pin;
    // The standard's way to say that the token does not disclose its memory sizes.
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    // No clock on the token: the standard wants the field blank then.
    pad(info->utcTime, sizeof info->utcTime, "");
    return CKR_OK;
}

// The mechanisms belong to the module, not to a slot: the slot only decides whether an error is
// given, and slots with a token share one list.
CK_RV GetMechanismList(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    Call call("C_GetMechanismList");
    if (auto rv = call.fault()) {
        return *rv;
    }
    State& s = call.st();
    if (!s.initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    const Slot* slot = s.slot(slot_id);
    if (slot == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    if (!slot->present) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    return answer_list(s.mechanisms, list, count);
}

// The application pointer and the notify callback are ignored, so no notification ever reaches the
// caller from a session opened here.
CK_RV OpenSession(CK_SLOT_ID slot_id, CK_FLAGS flags, CK_VOID_PTR /*application*/,
                  CK_NOTIFY /*notify*/, CK_SESSION_HANDLE_PTR session) {
    Call call("C_OpenSession");
    if (auto rv = call.fault()) {
        return *rv;
    }
    State& s = call.st();
    if (!s.initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    const Slot* slot = s.slot(slot_id);
    if (slot == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    // The standard requires this flag on every session; leaving it out is a caller's mistake worth
    // catching.
    if ((flags & CKF_SERIAL_SESSION) == 0) {
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    }
    if (session == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!slot->present) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    // Sessions already open are compared, before the new one is added: with a limit of 2, the
    // third open is refused. Closing one makes room again.
    if (slot->max_sessions != 0 && sessions_of(s, slot_id) >= slot->max_sessions) {
        return CKR_SESSION_COUNT;
    }
    Session fresh;
    // Finalize does not reset the counter, so a handle kept from before C_Finalize does not match
    // a session opened after the next C_Initialize.
    fresh.handle = s.next_session++;
    fresh.slot = slot_id;
    fresh.flags = flags;
    s.sessions.emplace(fresh.handle, fresh);
    *session = fresh.handle;
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE handle) {
    // Kind::Closes marks the call as one that ends use of the session, which feeds the
    // closed_in_use counter.
    Call call("C_CloseSession", handle, Call::Kind::Closes);
    if (auto rv = call.fault()) {
        return *rv;
    }
    State& s = call.st();
    CK_RV rv = CKR_OK;
    // When the lookup fails, it leaves the reason in rv.
    if (s.session(handle, rv) == nullptr) {
        return rv;
    }
    s.close_session(handle);
    return CKR_OK;
}

CK_RV CloseAllSessions(CK_SLOT_ID slot_id) {
    Call call("C_CloseAllSessions");
    if (auto rv = call.fault()) {
        return *rv;
    }
    State& s = call.st();
    if (!s.initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (s.slot(slot_id) == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    // The handles are gathered first so that close_session can change the session map without
    // disturbing a loop over it.
    std::vector<CK_SESSION_HANDLE> doomed;
    for (const auto& [handle, session] : s.sessions) {
        if (session.slot == slot_id) {
            doomed.push_back(handle);
        }
    }
    for (CK_SESSION_HANDLE handle : doomed) {
        s.close_session(handle);
    }
    return CKR_OK;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
    Call call("C_GetSessionInfo", handle);
    if (auto rv = call.fault()) {
        return *rv;
    }
    State& s = call.st();
    CK_RV rv = CKR_OK;
    const Session* session = s.session(handle, rv);
    if (session == nullptr) {
        return rv;
    }
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Read-write is a property of the session, but the login is a property of the slot: one
    // C_Login moves each session on that slot from its public to its user state.
    const bool rw = (session->flags & CKF_RW_SESSION) != 0;
    const bool user = s.slot(session->slot)->logged_in;
    info->slotID = session->slot;
    info->state = rw ? (user ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION)
                     : (user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION);
    info->flags = session->flags;
    info->ulDeviceError = 0;
    return CKR_OK;
}

// Handles two kinds of login: the normal one, which sets the slot's logged_in, and the
// context-specific one, which only approves the signature in progress. Unlike the other functions,
// it looks up the session before asking for a fault, because one injected answer also changes the
// slot.
CK_RV Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
    Call call("C_Login", handle);
    State& s = call.st();
    CK_RV rv = CKR_OK;
    Session* session = s.session(handle, rv);
    if (auto fault = call.fault()) {
        // Lets a test play a token that still holds an earlier login (seen after a replug).
        if (*fault == CKR_USER_ALREADY_LOGGED_IN && session != nullptr) {
            s.slot(session->slot)->logged_in = true;
        }
        return *fault;
    }
    if (session == nullptr) {
        return rv;
    }
    Slot& slot = *s.slot(session->slot);
    if (user == CKU_CONTEXT_SPECIFIC) {
        // Counted ahead of the checks below, so refused attempts are included.
        ++s.calls["C_Login:context"];
        // Only for the operation just started on a key that asks for it, after the login.
        if (!slot.logged_in) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        // The key is the one C_SignInit stored in the session's operation; without an operation
        // there is nothing to approve.
        const Object* key = session->sign ? s.object(session->sign->key) : nullptr;
        if (key == nullptr || !key->always_authenticate()) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        if (pin == nullptr && pin_len != 0) {
            return CKR_ARGUMENTS_BAD;
        }
        // Uses the same wrong-PIN count as a normal login, so mistakes in both add up towards the
        // lock. A wrong PIN leaves session->sign alone, and the caller may try again.
        const CK_RV checked = slot.check_pin(pin, pin_len);
        if (checked == CKR_OK) {
            // Stored in the operation rather than the session, so the approval disappears with it
            // and does not carry over to the next signature.
            session->sign->context_login = true;
        }
        return checked;
    }
    if (user != CKU_USER && user != CKU_SO) {
        return CKR_USER_TYPE_INVALID;
    }
    // Comes before the PIN is looked at, so a repeated login with a wrong PIN does not count
    // towards the lock.
    if (slot.logged_in) {
        return CKR_USER_ALREADY_LOGGED_IN;
    }
    // A null PIN of length 0 goes on to check_pin, where the default minimum of 4 turns it into
    // CKR_PIN_LEN_RANGE.
    if (pin == nullptr && pin_len != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    // Returns without calling check_pin, so SO attempts leave the user's wrong-PIN count
    // unchanged.
    if (user == CKU_SO) {
        // The module has no security officer; treat any SO PIN as wrong.
        return CKR_PIN_INCORRECT;
    }
    const CK_RV checked = slot.check_pin(pin, pin_len);
    if (checked == CKR_OK) {
        slot.logged_in = true;
    }
    return checked;
}

// Shared by both kinds of login and the place where the wrong-PIN count changes on an attempt.
// With the defaults, "123" gives CKR_PIN_LEN_RANGE and is not counted, "9999" gives
// CKR_PIN_INCORRECT and raises the count by one, and "1234" sets it back to 0.
CK_RV Slot::check_pin(const CK_UTF8CHAR* typed, CK_ULONG pin_len) {
    // Must come first: otherwise the right PIN would reset the count and so unlock the token.
    if (pin_locked()) {
        return CKR_PIN_LOCKED;
    }
    if (pin_len < min_pin || pin_len > max_pin) {
        return CKR_PIN_LEN_RANGE;
    }
    // Comparing the sizes first keeps memcmp from reading past the end of the stored PIN.
    if (pin_len != pin.size() || std::memcmp(typed, pin.data(), pin_len) != 0) {
        ++wrong_pins;
        return CKR_PIN_INCORRECT;
    }
    wrong_pins = 0;
    return CKR_OK;
}

// Logs out the whole slot, whichever of its sessions the call came through. The sessions
// themselves stay open and return to their public state.
CK_RV Logout(CK_SESSION_HANDLE handle) {
    Call call("C_Logout", handle, Call::Kind::Closes);
    if (auto rv = call.fault()) {
        return *rv;
    }
    State& s = call.st();
    CK_RV rv = CKR_OK;
    const Session* session = s.session(handle, rv);
    if (session == nullptr) {
        return rv;
    }
    Slot& slot = *s.slot(session->slot);
    if (!slot.logged_in) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    slot.logged_in = false;
    // Operations on private keys cannot go on without the login.
    for (auto& [h, other] : s.sessions) {
        if (other.slot == slot.id) {
            // Resets the operation in each session of this slot, not just the caller's. A search
            // in progress is kept, but GetAttributeValue checks visibility again for any handle it
            // returns.
            other.sign.reset();
        }
    }
    return CKR_OK;
}

} // namespace fake
