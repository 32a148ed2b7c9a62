/*
 * A reader-writer lock that one thread may take again while it holds it. Each thread keeps a list
 * of its held locks; a repeated request yields a nested guard that does nothing on release, so the
 * outermost guard must outlive the nested ones.
 */
#include "nyro/common/state_lock.hpp"

#include <algorithm>
#include <vector>

#include "nyro/common/errors.hpp"

namespace nyro {

namespace {

struct Held {
    const StateLock* lock;
    bool exclusive;
};

// The locks this thread holds, innermost last (a handful at most).
thread_local std::vector<Held> t_held;

const Held* find_held(const StateLock* lock) {
    for (auto it = t_held.rbegin(); it != t_held.rend(); ++it)
        if (it->lock == lock) return &*it;
    return nullptr;
}

void forget(const StateLock* lock) {
    auto it = std::find_if(t_held.rbegin(), t_held.rend(), [&](const Held& h) { return h.lock == lock; });
    // erase() needs a forward iterator, and base() points one element past the reverse one, hence
    // the step first.
    if (it != t_held.rend()) t_held.erase(std::next(it).base());
}

}  // namespace

StateLock::Guard StateLock::read() const {
    if (find_held(this)) return Guard(this, Guard::Mode::Nested);
    mu_.lock_shared();
    try {
        t_held.push_back({this, false});
    } catch (...) {
        // No guard exists yet to release the mutex if recording the hold throws.
        mu_.unlock_shared();
        throw;
    }
    return Guard(this, Guard::Mode::Shared);
}

std::optional<StateLock::Guard> StateLock::try_read() const {
    if (find_held(this)) return Guard(this, Guard::Mode::Nested);
    if (!mu_.try_lock_shared()) return std::nullopt;
    try {
        t_held.push_back({this, false});
    } catch (...) {
        mu_.unlock_shared();
        throw;
    }
    return Guard(this, Guard::Mode::Shared);
}

StateLock::Guard StateLock::write() const {
    if (const Held* h = find_held(this)) {
        if (h->exclusive) return Guard(this, Guard::Mode::Nested);
        // Waiting here would never end, because the exclusive lock needs this thread's own shared
        // hold to go first.
        throw RuntimeError("cannot change the object while this thread is reading it");
    }
    mu_.lock();
    try {
        t_held.push_back({this, true});
    } catch (...) {
        mu_.unlock();
        throw;
    }
    return Guard(this, Guard::Mode::Exclusive);
}

StateLock::Guard::~Guard() {
    if (!lock_ || mode_ == Mode::Nested) return;
    // The list is per thread, so a guard must be destroyed on the thread that took it.
    forget(lock_);
    if (mode_ == Mode::Shared)
        lock_->mu_.unlock_shared();
    else
        lock_->mu_.unlock();
}

}  // namespace nyro
