// Object search and attribute reading of the fake module.
#include "entry.h"
#include "state.h"

#include <algorithm>
#include <cstring>

namespace fake {

namespace {

// An object matches when it holds each template attribute with the same length and bytes; an empty
// template matches any object. FindObjectsInit has already refused a null pValue with a non-zero
// length, which the memcmp relies on.
bool matches(const Object& object, const CK_ATTRIBUTE* templ, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        auto it = object.attributes.find(templ[i].type);
        if (it == object.attributes.end() || it->second.size() != templ[i].ulValueLen) {
            return false;
        }
        // Two empty values count as equal without calling memcmp, which must not be given null
        // pointers even for zero bytes.
        if (templ[i].ulValueLen != 0 &&
            std::memcmp(it->second.data(), templ[i].pValue, templ[i].ulValueLen) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

// Runs the whole search at once and keeps the handles in the session; FindObjects then only pages
// through them. Objects added or a login made afterwards do not change a search already started.
CK_RV FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    Call call("C_FindObjectsInit", handle);
    if (auto rv = call.fault()) {
        return *rv;
    }
    State& s = call.st();
    CK_RV rv = CKR_OK;
    Session* session = s.session(handle, rv);
    if (session == nullptr) {
        return rv;
    }
    if (templ == nullptr && count != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    // Done before the check for a running search, so a malformed template is reported as such even
    // while one is active.
    for (CK_ULONG i = 0; i < count; ++i) {
        if (templ[i].pValue == nullptr && templ[i].ulValueLen != 0) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    // A search that has handed out its last handle still counts as active until FindObjectsFinal.
    if (session->find) {
        return CKR_OPERATION_ACTIVE;
    }
    // Dereferenced unchecked because OpenSession stores only the ID of a slot it has found.
    const Slot& slot = *s.slot(session->slot);
    std::vector<CK_OBJECT_HANDLE> found;
    for (const Object& object : s.objects) {
        // Objects hidden from this slot's current login state are left out silently; the search
        // itself still succeeds.
        if (s.visible(object, slot) && matches(object, templ, count)) {
            found.push_back(object.handle);
        }
    }
    session->find = std::move(found);
    session->find_pos = 0;
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR count) {
    Call call("C_FindObjects", handle);
    if (auto rv = call.fault()) {
        return *rv;
    }
    State& s = call.st();
    CK_RV rv = CKR_OK;
    Session* session = s.session(handle, rv);
    if (session == nullptr) {
        return rv;
    }
    if (!session->find) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    if (count == nullptr || (objects == nullptr && max != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    const auto& found = *session->find;
    // With 5 handles found and max 2, successive calls give 2, 2, 1 and then 0; a count of 0 with
    // CKR_OK tells the caller the search is done. find_pos never passes the size, so the
    // subtraction cannot wrap.
    const std::size_t n = std::min<std::size_t>(max, found.size() - session->find_pos);
    std::copy_n(found.begin() + static_cast<std::ptrdiff_t>(session->find_pos), n, objects);
    session->find_pos += n;
    *count = n;
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE handle) {
    Call call("C_FindObjectsFinal", handle);
    if (auto rv = call.fault()) {
        return *rv;
    }
    State& s = call.st();
    CK_RV rv = CKR_OK;
    Session* session = s.session(handle, rv);
    if (session == nullptr) {
        return rv;
    }
    if (!session->find) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // find_pos may keep its old value, as FindObjectsInit sets it to 0 again.
    session->find.reset();
    return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object_handle,
                        CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    Call call("C_GetAttributeValue", handle);
    if (auto rv = call.fault()) {
        return *rv;
    }
    State& s = call.st();
    CK_RV rv = CKR_OK;
    const Session* session = s.session(handle, rv);
    if (session == nullptr) {
        return rv;
    }
    const Object* object = s.object(object_handle);
    // A hidden object gets the same answer as a handle that does not exist, so a caller cannot
    // tell them apart.
    if (object == nullptr || !s.visible(*object, *s.slot(session->slot))) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    if (templ == nullptr && count != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    // Every attribute is processed even after a failing one, as the standard demands. When
    // several failures occur, a sensitive or absent attribute is reported before a short buffer
    // (the standard allows any of them).
    bool sensitive = false;
    bool invalid = false;
    bool too_small = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = templ[i];
        auto it = object->attributes.find(a.type);
        // Tested first, so a sensitive attribute is refused even for a mere length query and
        // whether or not a value is stored.
        if (object->sensitive.count(a.type) != 0) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            sensitive = true;
        } else if (it == object->attributes.end()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            invalid = true;
        } else if (a.pValue == nullptr) {
            // A null buffer asks for the length, which the caller uses to allocate before calling
            // again.
            a.ulValueLen = it->second.size();
        } else if (a.ulValueLen < it->second.size()) {
            // A 10-byte buffer for a 16-byte value is left untouched and its length becomes
            // CK_UNAVAILABLE_INFORMATION, not 16; the caller has to query the length again with a
            // null buffer.
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            too_small = true;
        } else {
            if (!it->second.empty()) {
                std::memcpy(a.pValue, it->second.data(), it->second.size());
            }
            // Shrinks the length from the buffer's capacity to the bytes really written.
            a.ulValueLen = it->second.size();
        }
    }
    if (sensitive) {
        return CKR_ATTRIBUTE_SENSITIVE;
    }
    if (invalid) {
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    return too_small ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

} // namespace fake
