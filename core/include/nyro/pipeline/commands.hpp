// Command records of the pipeline: how other threads hand a change to the
// worker, which alone changes pipeline state while it runs. A caller fills the
// input fields, queues the record and waits on its event; the worker applies
// it between frames, stores the result (or the error) and sets the event.
//
// Also the record of one frame in flight (InflightSlot).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "nyro/controls/controls.hpp"
#include "nyro/engines/future.hpp"

namespace nyro::pipeline {

// A one-shot flag that threads wait on (the host's threading.Event).
class Event {
public:
    void set();
    void clear();
    bool is_set() const;
    // True when set; a negative time-out waits without limit.
    bool wait(double timeout_s) const;
private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};
using EventPtr = std::shared_ptr<Event>;

// The record kinds, in dispatch-table order.
enum class CommandKind {
    SetFilter,
    SetInferenceControl,
    SetStreamEnabled,
    SetCalibrationControl,
    UpdateCalibration,
    StepReplay,
    SetPipelineControl,
    TriggerSnapshot,
    Seek,
};

class Command {
public:
    explicit Command(CommandKind kind) : kind_(kind) {}
    virtual ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    CommandKind kind() const { return kind_; }
    const EventPtr& event() const { return event_; }

    // A record of a class that the dispatch does not know (a host subclass of
    // a record class): its class name, and the dispatch refuses it.
    const std::optional<std::string>& foreign_type() const { return foreign_type_; }
    void set_foreign_type(std::string name) { foreign_type_ = std::move(name); }

    // Result fields: written by the worker, read by the caller (also after a
    // time-out, while the worker may be writing), hence locked.
    std::exception_ptr error() const;
    void set_error(std::exception_ptr e);
    std::optional<controls::Value> applied_value() const;
    void set_applied_value(controls::Value v);

protected:
    mutable std::mutex mu_;

private:
    CommandKind kind_;
    EventPtr event_ = std::make_shared<Event>();
    std::optional<std::string> foreign_type_;
    std::exception_ptr error_;
    std::optional<controls::Value> applied_value_;
};
using CommandPtr = std::shared_ptr<Command>;

struct SetFilterCommand final : Command {
    SetFilterCommand(std::string slug, std::string slug_repr, std::string name, controls::Value value)
        : Command(CommandKind::SetFilter), filter_slug(std::move(slug)), filter_slug_repr(std::move(slug_repr)),
          name(std::move(name)), value(std::move(value)) {}
    std::string filter_slug;
    std::string filter_slug_repr;  // as the caller's language prints it, for the error message
    std::string name;
    controls::Value value;
};

struct SetInferenceControlCommand final : Command {
    SetInferenceControlCommand(std::string name, controls::Value value)
        : Command(CommandKind::SetInferenceControl), name(std::move(name)), value(std::move(value)) {}
    std::string name;
    controls::Value value;
};

// The text of a name as a caller gave it; empty when it is not text.
inline std::string name_text(const controls::Value& v) {
    auto s = std::get_if<std::string>(&v);
    return s ? *s : std::string();
}

struct SetStreamEnabledCommand final : Command {
    SetStreamEnabledCommand(controls::Value given, bool enabled, bool cascade)
        : Command(CommandKind::SetStreamEnabled), name(name_text(given)), name_value(std::move(given)),
          enabled(enabled), cascade(cascade) {}
    std::string name;            // the name, when it is text
    controls::Value name_value;  // the name as given (a caller may pass what is not text)
    bool name_is_text() const { return std::holds_alternative<std::string>(name_value); }
    bool enabled;
    bool cascade;

    struct Outcome {
        bool applied = false;
        std::string reason;
        std::vector<std::string> cascaded_names;
    };
    Outcome outcome() const;
    void set_outcome(Outcome o);

private:
    Outcome outcome_;
};

struct SetCalibrationControlCommand final : Command {
    SetCalibrationControlCommand(controls::Value given, controls::Value value)
        : Command(CommandKind::SetCalibrationControl), name(name_text(given)), name_value(std::move(given)),
          value(std::move(value)) {}
    std::string name;            // the name, when it is text
    controls::Value name_value;  // the name as given: one that is not text names no control
    bool name_is_text() const { return std::holds_alternative<std::string>(name_value); }
    controls::Value value;
};

struct UpdateCalibrationCommand final : Command {
    explicit UpdateCalibrationCommand(nlohmann::ordered_json patch)
        : Command(CommandKind::UpdateCalibration), patch(std::move(patch)) {}
    nlohmann::ordered_json patch;
};

struct StepReplayCommand final : Command {
    explicit StepReplayCommand(std::string direction)
        : Command(CommandKind::StepReplay), direction(std::move(direction)) {}
    std::string direction;  // "forward" or "backward"
};

struct SetPipelineControlCommand final : Command {
    SetPipelineControlCommand(std::string name, controls::Value value)
        : Command(CommandKind::SetPipelineControl), name(std::move(name)), value(std::move(value)) {}
    std::string name;
    controls::Value value;  // already coerced by the caller
};

struct TriggerSnapshotCommand final : Command {
    TriggerSnapshotCommand() : Command(CommandKind::TriggerSnapshot) {}
};

struct SeekCommand final : Command {
    explicit SeekCommand(int64_t target_us) : Command(CommandKind::Seek), target_us(target_us) {}
    int64_t target_us;  // microseconds on the source's time line
};

// An unbounded FIFO of commands: any thread puts, the worker takes.
class CommandQueue {
public:
    void put(CommandPtr c);
    CommandPtr try_take();  // null when empty
    size_t size() const;
private:
    mutable std::mutex mu_;
    std::deque<CommandPtr> q_;
};

// One frame submitted to the inference, oldest first in the in-flight FIFO.
struct InflightSlot {
    FuturePtr future;
    int64_t frame_number = 0;
    std::optional<cv::Mat> left;    // owned copies while the "raw" gate was on
    std::optional<cv::Mat> right;
    std::optional<cv::Mat> rect_l;  // owned copies while the "rectified" gate was on
    std::optional<cv::Mat> rect_r;
    int64_t capture_pts_us = 0;
    int64_t submit_ts_ns = 0;
    std::optional<int64_t> source_frame_idx;
    bool is_snapshot = false;
};

}  // namespace nyro::pipeline
