// The test-facing control functions of fake_control.h. They take the module's lock but are not
// Cryptoki calls: they count as neither calls nor overlaps.
#include "fake_control.h"
#include "state.h"

#include <algorithm>
#include <cstring>
#include <optional>

using fake::Bytes;
using fake::State;

namespace {

// Lets a test arrange the fake token and read back what happened to it. Each exported function
// works on the one shared State and holds its mutex while touching it, so a test may call in while
// other threads use the token. Slots come first, because the functions that add objects refuse a
// slot id they can't find. Those functions share a path: add_object makes the bare object, the key
// builders have its key bytes described, and set_optional adds the attributes the test supplied.
std::optional<Bytes> optional_bytes(const void* data, long len) {
    // A negative length means the attribute is absent, which differs from empty: -1 gives nullopt,
    // while 0 gives a present value of no bytes.
    if (len < 0) {
        return std::nullopt;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    // A null pointer gives an empty value whatever the length, so no range is built from null.
    return p == nullptr ? Bytes{} : Bytes(p, p + len);
}

// Leaves the object as it is when the length is negative. Unlike fake_set_attribute, it erases
// nothing, so it suits new objects.
void set_optional(fake::Object& object, CK_ATTRIBUTE_TYPE type, const void* data, long len) {
    if (auto value = optional_bytes(data, len)) {
        object.attributes[type] = std::move(*value);
    }
}

// New object on the slot, or nullptr when the slot is unknown.
fake::Object* add_object(State& s, unsigned long slot_id, CK_OBJECT_CLASS cls, bool is_private) {
    // Checked before a handle is drawn, so a refused call changes nothing in the state.
    if (s.slot(slot_id) == nullptr) {
        return nullptr;
    }
    fake::Object object;
    object.handle = s.next_object++;
    object.slot = slot_id;
    // Privacy is held both as this flag and as CKA_PRIVATE below. Changing the attribute later
    // through fake_set_attribute leaves the flag as it was set here.
    object.is_private = is_private;
    object.attributes[CKA_CLASS] = fake::ulong_bytes(cls);
    object.attributes[CKA_TOKEN] = fake::bool_bytes(true);
    object.attributes[CKA_PRIVATE] = fake::bool_bytes(is_private);
    s.objects.push_back(std::move(object));
    // Points into s.objects, so callers finish with it under the lock they already hold, before
    // another object can be added.
    return &s.objects.back();
}

} // namespace

extern "C" {

void fake_reset(void) {
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.reset();
}

unsigned long fake_add_slot(const char* label, int token_present) {
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // Works on a copy, so later changes to slot_defaults do not reach slots that already exist.
    fake::Slot slot = s.slot_defaults;
    // Ids are odd and differ from the position in the list: the first three slots get 1, 3 and 5.
    // Tests should keep the returned id instead of counting slots.
    slot.id = 2 * s.slots.size() + 1;
    slot.present = token_present != 0;
    slot.label = label != nullptr ? label : "";
    // Derived from the id so that each added slot starts with its own serial: id 1 gives FK100001,
    // id 3 gives FK100003.
    slot.serial = "FK" + std::to_string(100000 + slot.id);
    s.slots.push_back(slot);
    return slot.id;
}

void fake_set_token_present(unsigned long slot_id, int present) {
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    fake::Slot* slot = s.slot(slot_id);
    if (slot == nullptr) {
        return;
    }
    slot->present = present != 0;
    // Putting a token in needs only the flag; the clean-up below belongs to removal.
    if (slot->present) {
        return;
    }
    // Pulling the token out ends its sessions and its login at once.
    for (auto it = s.sessions.begin(); it != s.sessions.end();) {
        if (it->second.slot == slot_id) {
            // The handle and its slot are noted before the erase, which invalidates the iterator
            // they are read from.
            s.removed_sessions.emplace(it->first, slot_id);
            // erase returns the next element, so the loop advances by itself only when nothing was
            // removed.
            it = s.sessions.erase(it);
        } else {
            ++it;
        }
    }
    // Without this, a token put back later would still count as logged in.
    slot->logged_in = false;
}

void fake_set_token_info(unsigned long slot_id, const char* label, const char* model,
                         const char* manufacturer, const char* serial) {
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    fake::Slot* slot = s.slot(slot_id);
    if (slot == nullptr) {
        return;
    }
    // Null keeps the current text, whereas an empty string replaces it; the same goes for the
    // other three fields.
    if (label != nullptr) {
        slot->label = label;
    }
    if (model != nullptr) {
        slot->model = model;
    }
    if (manufacturer != nullptr) {
        slot->manufacturer = manufacturer;
    }
    if (serial != nullptr) {
        slot->serial = serial;
    }
}

void fake_set_pin(unsigned long slot_id, const char* pin, unsigned long min_len,
                  unsigned long max_len) {
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    fake::Slot* slot = s.slot(slot_id);
    if (slot == nullptr) {
        return;
    }
    // Null stores an empty PIN here instead of keeping the old one. The limits are stored as
    // given, without comparing them with the PIN's length.
    slot->pin = pin != nullptr ? pin : "";
    slot->min_pin = min_len;
    slot->max_pin = max_len;
}

void fake_set_pin_retries(unsigned long slot_id, unsigned long retries) {
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (fake::Slot* slot = s.slot(slot_id)) {
        slot->max_retries = retries;
        // Restarts the count with the new limit, so wrong PINs entered earlier are not held
        // against it.
        slot->wrong_pins = 0;
    }
}

void fake_set_token_flags(unsigned long slot_id, unsigned long flags) {
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (fake::Slot* slot = s.slot(slot_id)) {
        // Replaces the whole set instead of adding to it, so passing 0 removes flags set before.
        slot->extra_flags = flags;
    }
}

void fake_set_slot_quirks(unsigned long slot_id, unsigned long max_sessions, char label_pad,
                          int login_required, int listed_without_token) {
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (fake::Slot* slot = s.slot(slot_id)) {
        slot->max_sessions = max_sessions;
        slot->label_pad = label_pad;
        slot->login_required = login_required != 0;
        slot->listed_without_token = listed_without_token != 0;
    }
}

int fake_use_profile(const char* name, double scale) {
    if (name == nullptr) {
        return 0;
    }
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // The answer is 0 both for a null name and for a profile that apply_profile turns down.
    return fake::apply_profile(s, name, scale) ? 1 : 0;
}

void fake_set_mechanisms(const unsigned long* mechanisms, unsigned long count) {
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // Copies the list and drops the former one; a count of 0 leaves no mechanisms at all.
    s.mechanisms.assign(mechanisms, mechanisms + count);
}

void fake_set_sign_quirks(int answer_length, unsigned long length, long resize,
                          int failure_keeps_operation) {
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // A separate switch lets 0 be a configured length: (1, 0) stores an optional holding 0, while
    // (0, 64) stores none and ignores the 64.
    s.sign_quirks.length_answer =
        answer_length != 0 ? std::optional<CK_ULONG>(length) : std::nullopt;
    s.sign_quirks.resize = resize;
    s.sign_quirks.failure_keeps_operation = failure_keeps_operation != 0;
}

void fake_set_attribute(unsigned long object_handle, unsigned long type, const void* value,
                        long len) {
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    fake::Object* object = s.object(object_handle);
    if (object == nullptr) {
        return;
    }
    // The sign of the length chooses the action: zero or more overwrites or creates the attribute,
    // a negative one removes it.
    if (auto bytes = optional_bytes(value, len)) {
        object->attributes[type] = std::move(*bytes);
    } else {
        object->attributes.erase(type);
    }
}

void fake_set_always_authenticate(unsigned long key, int on) {
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (fake::Object* object = s.object(key)) {
        object->attributes[CKA_ALWAYS_AUTHENTICATE] = fake::bool_bytes(on != 0);
    }
}

unsigned long fake_add_certificate(unsigned long slot, const void* value, long value_len,
                                   const void* id, long id_len, const void* label, long label_len) {
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    fake::Object* object = add_object(s, slot, CKO_CERTIFICATE, false);
    if (object == nullptr) {
        return CK_INVALID_HANDLE;
    }
    object->attributes[CKA_CERTIFICATE_TYPE] = fake::ulong_bytes(CKC_X_509);
    // The certificate bytes are stored unparsed, so a test can plant malformed ones or, with a
    // negative length, omit the value.
    set_optional(*object, CKA_VALUE, value, value_len);
    set_optional(*object, CKA_ID, id, id_len);
    set_optional(*object, CKA_LABEL, label, label_len);
    return object->handle;
}

unsigned long fake_add_private_key(unsigned long slot, const void* key_der, unsigned long key_len,
                                   const void* id, long id_len, const void* label, long label_len) {
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    fake::Object* object = add_object(s, slot, CKO_PRIVATE_KEY, true);
    if (object == nullptr) {
        return CK_INVALID_HANDLE;
    }
    // Bytes that are no RSA or EC key still make an object (odd tokens exist); it cannot sign.
    fake::describe_key(*object, key_der, key_len);
    object->attributes[CKA_SIGN] = fake::bool_bytes(true);
    object->attributes[CKA_SENSITIVE] = fake::bool_bytes(true);
    object->attributes[CKA_EXTRACTABLE] = fake::bool_bytes(false);
    // The attribute exists but holds no bytes, and the next line lists it as sensitive. The usable
    // key is kept apart, in key_der.
    object->attributes[CKA_PRIVATE_EXPONENT] = {};
    object->sensitive.insert(CKA_PRIVATE_EXPONENT);
    set_optional(*object, CKA_ID, id, id_len);
    set_optional(*object, CKA_LABEL, label, label_len);
    return object->handle;
}

unsigned long fake_add_public_key(unsigned long slot, const void* spki_der, unsigned long spki_len,
                                  const void* id, long id_len, const void* label, long label_len) {
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    fake::Object* object = add_object(s, slot, CKO_PUBLIC_KEY, false);
    if (object == nullptr) {
        return CK_INVALID_HANDLE;
    }
    // The result is not used: bytes that do not parse still leave a public key object, without the
    // key type and other attributes taken from the key.
    fake::describe_public_key(*object, spki_der, spki_len);
    object->attributes[CKA_VERIFY] = fake::bool_bytes(true);
    set_optional(*object, CKA_ID, id, id_len);
    set_optional(*object, CKA_LABEL, label, label_len);
    return object->handle;
}

void fake_fail(const char* function, unsigned long rv, int times) {
    if (function == nullptr) {
        return;
    }
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // A second call for the same function replaces its earlier fault; faults for other functions
    // stay.
    s.faults[function] = fake::Fault{rv, times};
}

void fake_delay(const char* function, unsigned int ms) {
    if (function == nullptr) {
        return;
    }
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // Both figures are the same, so the delay has no spread: 5 ms is stored as 5000 and 5000.
    s.delays[function] = fake::Latency{ms * 1000UL, ms * 1000UL};
}

void fake_hang(const char* function, int hang) {
    if (function == nullptr) {
        return;
    }
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (hang != 0) {
        s.hangs.insert(function);
    } else if (s.hangs.erase(function) > 0) {
        // Runs only if the name was really hanging. All waiters are woken because one condition
        // variable serves every function name.
        s.hang_lifted.notify_all();
    }
}

long fake_count(const char* what) {
    if (what == nullptr) {
        return 0;
    }
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    const std::string name = what;
    // Reserved names are tested before the call table. This one is the present number of sessions,
    // so it also falls, for instance when a token is pulled out.
    if (name == "open_sessions") {
        return static_cast<long>(s.sessions.size());
    }
    if (name == "initialized") {
        return s.initialized ? 1 : 0;
    }
    if (name == "init_os_locking") {
        return s.os_locking ? 1 : 0;
    }
    if (name == "overlaps") {
        return s.overlaps;
    }
    if (name == "closed_in_use") {
        return s.closed_in_use;
    }
    if (name == "hanging") {
        return s.hanging;
    }
    // find is used because operator[] would add an entry for a function that was never called;
    // such a name answers 0.
    auto it = s.calls.find(name);
    return it == s.calls.end() ? 0 : it->second;
}

unsigned long fake_last_mechanism(void) {
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.last_mechanism;
}

long fake_last_sign_key_id(void* buf, unsigned long buf_len) {
    State& s = fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // -1 says that no key id is recorded, which keeps it apart from 0, a recorded id that is
    // empty.
    if (!s.last_sign_key_id) {
        return -1;
    }
    const Bytes& id = *s.last_sign_key_id;
    if (buf != nullptr && !id.empty()) {
        // The copy is cut to the buffer but the full size is returned: a 20-byte id with room for
        // 8 copies 8 and answers 20. A null buffer just asks for the size.
        std::memcpy(buf, id.data(), std::min<std::size_t>(buf_len, id.size()));
    }
    return static_cast<long>(id.size());
}

} // extern "C"
