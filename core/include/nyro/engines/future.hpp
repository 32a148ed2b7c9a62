// Futures of inference results. `InferenceFuture` is what an inference's submit
// returns; `EventFuture` is the one engines create empty and complete once,
// with a result or an error, from their own threads.
#pragma once
#include <any>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace nyro {

class InferenceFuture {
public:
    virtual ~InferenceFuture();
    // Never blocks; true once a result or an error is stored.
    virtual bool done() const = 0;
    // Waits until done or until the timeout (negative: without limit); true when done.
    virtual bool wait(double timeout_s = -1.0) const = 0;
    // The stored result; rethrows the stored error. Waits until done.
    virtual std::any result() const = 0;
    // For a future that stands for an object of the host (a PyObject* for
    // Python): that object; null otherwise.
    virtual void* host_object() const { return nullptr; }
};

class EventFuture : public InferenceFuture {
public:
    bool done() const override;
    bool wait(double timeout_s = -1.0) const override;
    std::any result() const override;
    std::exception_ptr error() const;
    // The stored result without waiting; empty while pending or after an error.
    std::any peek_value() const;

    // The first completion wins; later ones are ignored and return false.
    bool set_result(std::any value);
    bool set_error(std::exception_ptr err);

    static std::shared_ptr<EventFuture> completed(std::any value);
    static std::shared_ptr<EventFuture> failed(std::exception_ptr err);

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool done_ = false;
    std::any value_;
    std::exception_ptr error_;
};

using FuturePtr = std::shared_ptr<InferenceFuture>;

}  // namespace nyro
