// A per-object reader/writer lock for objects that several threads may use at once (a
// calibration, a post-processor). Operations that only read the object's state share it; those
// that change it hold it alone.
//
// A thread may take it again while it holds it: a lens model's hook (possibly written in
// Python) runs inside a change and reads or changes the object it serves. A nested read or
// write inside a write, and a nested read inside a read, pass straight through. A write
// nested inside a read cannot be granted without deadlocking against the other readers and
// is refused with a RuntimeError.
//
// Callers from Python must release the GIL before taking it (a holder may need the GIL).
#pragma once
#include <optional>
#include <shared_mutex>

namespace nyro {

class StateLock {
public:
    StateLock() = default;
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    class Guard {
    public:
        Guard(Guard&& o) noexcept : lock_(o.lock_), mode_(o.mode_) { o.lock_ = nullptr; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

    private:
        friend class StateLock;
        enum class Mode { Nested, Shared, Exclusive };
        Guard(const StateLock* lock, Mode mode) : lock_(lock), mode_(mode) {}
        const StateLock* lock_;
        Mode mode_;
    };

    [[nodiscard]] Guard read() const;
    [[nodiscard]] Guard write() const;
    // A read guard when the lock can be had without waiting (a caller holding the GIL tries
    // this first and waits, with the GIL released, only when a change holds the lock).
    [[nodiscard]] std::optional<Guard> try_read() const;

private:
    mutable std::shared_mutex mu_;
};

}  // namespace nyro
