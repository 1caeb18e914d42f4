#include "state.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace fake {

namespace {

int count_of(const std::map<CK_SESSION_HANDLE, int>& counts, CK_SESSION_HANDLE handle) {
    auto it = counts.find(handle);
    return it == counts.end() ? 0 : it->second;
}

} // namespace

State& state() {
    // Deliberately leaked: a vendor module's threads may still call in while the process exits.
    static State* instance = [] {
        auto* made = new State;
        made->mechanisms = default_mechanisms();
        return made;
    }();
    return *instance;
}

Slot* State::slot(CK_SLOT_ID id) {
    auto it = std::find_if(slots.begin(), slots.end(), [id](const Slot& s) { return s.id == id; });
    return it == slots.end() ? nullptr : &*it;
}

Object* State::object(CK_OBJECT_HANDLE handle) {
    auto it = std::find_if(objects.begin(), objects.end(),
                           [handle](const Object& o) { return o.handle == handle; });
    return it == objects.end() ? nullptr : &*it;
}

Session* State::session(CK_SESSION_HANDLE handle, CK_RV& rv) {
    if (!initialized) {
        rv = CKR_CRYPTOKI_NOT_INITIALIZED;
        return nullptr;
    }
    auto it = sessions.find(handle);
    if (it != sessions.end()) {
        rv = CKR_OK;
        return &it->second;
    }
    // Like real drivers, a session lost with its token reports the removal while the token is
    // away, and is simply unknown once a token is back in the slot.
    auto gone = removed_sessions.find(handle);
    const Slot* s = gone == removed_sessions.end() ? nullptr : slot(gone->second);
    rv = s != nullptr && !s->present ? CKR_DEVICE_REMOVED : CKR_SESSION_HANDLE_INVALID;
    return nullptr;
}

bool Object::always_authenticate() const {
    auto it = attributes.find(CKA_ALWAYS_AUTHENTICATE);
    return it != attributes.end() && it->second.size() == 1 && it->second[0] != CK_FALSE;
}

bool State::visible(const Object& o, const Slot& s) const {
    return o.slot == s.id && (!o.is_private || s.logged_in || !s.login_required);
}

void State::close_session(CK_SESSION_HANDLE handle) {
    auto it = sessions.find(handle);
    if (it == sessions.end()) {
        return;
    }
    const CK_SLOT_ID slot_id = it->second.slot;
    sessions.erase(it);
    // The login belongs to the token and ends with its last session.
    const bool any_left = std::any_of(sessions.begin(), sessions.end(), [slot_id](const auto& kv) {
        return kv.second.slot == slot_id;
    });
    if (!any_left) {
        if (Slot* s = slot(slot_id)) {
            s->logged_in = false;
        }
    }
}

void State::reset() {
    slots.clear();
    objects.clear();
    faults.clear();
    delays.clear();
    latency_seed = 1;
    mechanisms = default_mechanisms();
    sign_quirks = SignQuirks{};
    slot_defaults = Slot{};
    hangs.clear();
    hang_lifted.notify_all();
    sessions.clear();
    removed_sessions.clear();
    next_session = 0x2001;
    next_object = 0x101;
    calls.clear();
    overlaps = 0;
    closed_in_use = 0;
    last_mechanism = CK_UNAVAILABLE_INFORMATION;
    last_sign_key_id.reset();
    // `initialized`, the in-use bookkeeping and calls still inside stay as they are: a reset
    // between tests must not confuse a module instance that the code under test holds.
}

Call::Call(const char* function, CK_SESSION_HANDLE session, Kind kind)
    : session_(session), kind_(kind) {
    State& s = state();
    unsigned long delay_us = 0;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        ++s.calls[function];
        if (s.calls_inside > 0) {
            ++s.overlaps;
        }
        ++s.calls_inside;
        if (session_ != kNoSession) {
            // Someone is closing this session (or finalising) while we start using it.
            if (count_of(s.sessions_closing, session_) > 0 || s.finalizing > 0) {
                ++s.closed_in_use;
            }
            if (kind_ == Kind::Closes && count_of(s.sessions_in_use, session_) > 0) {
                ++s.closed_in_use;
            }
            ++s.sessions_in_use[session_];
            if (kind_ == Kind::Closes) {
                ++s.sessions_closing[session_];
            }
        }
        if (kind_ == Kind::Finalizes) {
            if (!s.sessions_in_use.empty()) {
                ++s.closed_in_use;
            }
            ++s.finalizing;
        }
        if (auto d = s.delays.find(function); d != s.delays.end()) {
            delay_us = d->second.min_us;
            if (d->second.max_us > d->second.min_us) {
                // A linear congruential step (Knuth's MMIX constants): the same run of latencies
                // each time a profile is loaded.
                s.latency_seed = s.latency_seed * 6364136223846793005ULL + 1442695040888963407ULL;
                delay_us += static_cast<unsigned long>((s.latency_seed >> 33) %
                                                       (d->second.max_us - d->second.min_us + 1));
            }
        }
    }
    // Outside the lock, so that a slow call lets others in, as a real driver's would.
    if (delay_us > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    }
    lock_ = std::unique_lock<std::mutex>(s.mutex);
    if (s.hangs.contains(function)) {
        ++s.hanging;
        s.hang_lifted.wait(lock_, [&s, function] { return !s.hangs.contains(function); });
        --s.hanging;
    }
    if (auto f = s.faults.find(function); f != s.faults.end() && f->second.times != 0) {
        fault_ = f->second.rv;
        if (f->second.times > 0) {
            --f->second.times;
        }
    }
}

Call::~Call() {
    State& s = state();
    --s.calls_inside;
    if (session_ != kNoSession) {
        if (--s.sessions_in_use[session_] <= 0) {
            s.sessions_in_use.erase(session_);
        }
        if (kind_ == Kind::Closes && --s.sessions_closing[session_] <= 0) {
            s.sessions_closing.erase(session_);
        }
    }
    if (kind_ == Kind::Finalizes) {
        --s.finalizing;
    }
}

void pad(CK_UTF8CHAR* field, std::size_t width, const std::string& text, char fill) {
    std::memset(field, fill, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

Bytes ulong_bytes(CK_ULONG value) {
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

Bytes bool_bytes(bool value) {
    return Bytes{static_cast<unsigned char>(value ? CK_TRUE : CK_FALSE)};
}

} // namespace fake
