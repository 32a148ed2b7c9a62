// nyro_camera_sdk.pipeline.commands: the records through which other threads
// hand changes to a pipeline's worker, and the record of a frame in flight.
#include <nanobind/stl/tuple.h>

#include "common/common.hpp"
#include "common/futures.hpp"
#include "common/json.hpp"
#include "common/records.hpp"
#include "nyro/pipeline/commands.hpp"

using namespace nyro;
using namespace nyro::pipeline;

namespace {

// An empty optional reads as None in Python, so applied_value can be read before the command has a
// value.
nb::object optional_value(const std::optional<controls::Value>& v) {
    return v ? py::value_to_py(*v) : nb::none();
}

// The stored exception is returned as an object, not raised, so a thread that waited on the event
// can inspect it and decide what to do. A null pointer means there is no error and reads as None.
nb::object error_to_py(const std::exception_ptr& e) { return e ? py::exception_object(e) : nb::none(); }

// The printed form of a filter slug for messages: repr() of whatever was passed.
std::pair<std::string, std::string> slug_from_py(nb::handle slug) {
    // A slug that is not a str is accepted here: it gives empty text, and its repr still shows
    // what was passed. For example, 'abc' gives the text abc with the repr 'abc' in quotes, while
    // 5 gives empty text with the repr 5.
    std::string text = PyUnicode_Check(slug.ptr()) ? nb::cast<std::string>(slug) : std::string();
    return {text, py::py_repr(slug)};
}

}  // namespace

NB_MODULE(commands, m) {
    py::init_module(m);
    m.doc() = "The command records through which other threads hand changes to a pipeline's worker, and the record of a frame in flight.";
    py::import("nyro_camera_sdk.engines.base");

    // Bound directly over the core event, so that a Python thread and a C++ thread can wait on and
    // set the same flag.
    nb::class_<Event>(m, "_Event", "A one-shot flag that threads wait on.")
        .def(nb::init<>())
        .def("set", &Event::set)
        .def("clear", &Event::clear)
        .def("is_set", &Event::is_set)
        .def("wait",
             [](const Event& e, std::optional<double> timeout) {
                 // In slices, so that Ctrl-C reaches the waiting thread.
                 double t = !timeout ? -1.0 : *timeout < 0 ? 0.0 : *timeout;
                 // None has become -1.0 and a negative timeout 0.0, so a caller's -2.5 cannot be
                 // taken for the mark of no timeout. A value such as 1.5 passes unchanged.
                 return py::wait_interruptibly([&](double s) { return e.wait(s); }, t);
             },
             nb::arg("timeout").none() = nb::none());

    // Must be registered before the records below, since nanobind needs a base class to exist when
    // a derived one is declared. It has no __init__, so Python cannot create a bare command. The
    // three properties have no setter: Python reads the outcome and the C++ side writes it.
    nb::class_<Command>(m, "_Command", "Base of the command records.")
        .def_prop_ro("event", [](const Command& c) { return c.event(); })
        .def_prop_ro("error", [](const Command& c) { return error_to_py(c.error()); })
        .def_prop_ro("applied_value", [](const Command& c) { return optional_value(c.applied_value()); });

    // The value is converted to core form in the constructor, so a value that cannot be converted
    // fails in the thread that makes the command and not in the worker that applies it. Reading
    // the property converts it back, anew each time.
    nb::class_<SetFilterCommand, Command>(m, "_SetFilterCommand")
        .def("__init__",
             [](SetFilterCommand* c, nb::handle filter_slug, std::string name, nb::handle value) {
                 // The repr travels beside the text so that a later message can quote the caller's
                 // argument even when it was not a str.
                 auto [slug, repr] = slug_from_py(filter_slug);
                 new (c) SetFilterCommand(slug, repr, std::move(name), py::value_from_py(value));
             },
             nb::kw_only(), nb::arg("filter_slug"), nb::arg("name"), nb::arg("value").none())
        .def_ro("filter_slug", &SetFilterCommand::filter_slug)
        .def_ro("name", &SetFilterCommand::name)
        .def_prop_ro("value", [](const SetFilterCommand& c) { return py::value_to_py(c.value); });

    // Here name is a std::string, so nanobind rejects a non-str with TypeError before the body
    // runs, unlike filter_slug above, which is taken as a plain handle.
    nb::class_<SetInferenceControlCommand, Command>(m, "_SetInferenceControlCommand")
        .def("__init__",
             [](SetInferenceControlCommand* c, std::string name, nb::handle value) {
                 new (c) SetInferenceControlCommand(std::move(name), py::value_from_py(value));
             },
             nb::kw_only(), nb::arg("name"), nb::arg("value").none())
        .def_ro("name", &SetInferenceControlCommand::name)
        .def_prop_ro("value", [](const SetInferenceControlCommand& c) { return py::value_to_py(c.value); });

    // The name may be any object, even None: it is taken as a handle and stored as name_value,
    // which the name property converts back. The properties applied, reason and cascaded_names all
    // read the record's outcome, so they mean something once the command has been dealt with; wait
    // on the event first.
    nb::class_<SetStreamEnabledCommand, Command>(m, "_SetStreamEnabledCommand")
        .def("__init__",
             [](SetStreamEnabledCommand* c, nb::handle name, bool enabled, bool cascade) {
                 new (c) SetStreamEnabledCommand(py::name_from_py(name), enabled, cascade);
             },
             nb::kw_only(), nb::arg("name").none(), nb::arg("enabled"), nb::arg("cascade") = false)
        .def_prop_ro("name", [](const SetStreamEnabledCommand& c) { return py::value_to_py(c.name_value); })
        .def_ro("enabled", &SetStreamEnabledCommand::enabled)
        .def_ro("cascade", &SetStreamEnabledCommand::cascade)
        .def_prop_ro("applied", [](const SetStreamEnabledCommand& c) { return c.outcome().applied; })
        .def_prop_ro("reason", [](const SetStreamEnabledCommand& c) { return c.outcome().reason; })
        .def_prop_ro("cascaded_names", [](const SetStreamEnabledCommand& c) {
            // Built as a list because its length grows in the loop, then returned as a tuple so
            // that a caller cannot take it for a live, editable view. No cascaded streams gives an
            // empty tuple.
            nb::list out;
            for (const auto& n : c.outcome().cascaded_names) out.append(n);
            return nb::tuple(out);
        });

    // Both fields arrive as handles and both admit None, so this layer does not refuse an odd
    // name; it is carried in the record to whoever applies the command.
    nb::class_<SetCalibrationControlCommand, Command>(m, "_SetCalibrationControlCommand")
        .def("__init__",
             [](SetCalibrationControlCommand* c, nb::handle name, nb::handle value) {
                 new (c) SetCalibrationControlCommand(py::name_from_py(name), py::value_from_py(value));
             },
             nb::kw_only(), nb::arg("name").none(), nb::arg("value").none())
        .def_prop_ro("name", [](const SetCalibrationControlCommand& c) { return py::value_to_py(c.name_value); })
        .def_prop_ro("value", [](const SetCalibrationControlCommand& c) { return py::value_to_py(c.value); });

    // The patch becomes JSON data at construction, so content that has no JSON form raises in the
    // calling thread. Each read of the property builds a Python object from that data.
    nb::class_<UpdateCalibrationCommand, Command>(m, "_UpdateCalibrationCommand")
        .def("__init__",
             [](UpdateCalibrationCommand* c, nb::handle patch) {
                 new (c) UpdateCalibrationCommand(py::json_from_py(patch));
             },
             nb::kw_only(), nb::arg("patch"))
        .def_prop_ro("patch", [](const UpdateCalibrationCommand& c) { return py::json_to_py(c.patch); });

    // Takes whatever string is given for direction; this binding does not check it against a set
    // of allowed words.
    nb::class_<StepReplayCommand, Command>(m, "_StepReplayCommand")
        .def(nb::init<std::string>(), nb::kw_only(), nb::arg("direction"))
        .def_ro("direction", &StepReplayCommand::direction);

    // Follows the same pattern as the inference control: a str name checked by nanobind and a
    // value converted up front, with None admitted for the value.
    nb::class_<SetPipelineControlCommand, Command>(m, "_SetPipelineControlCommand")
        .def("__init__",
             [](SetPipelineControlCommand* c, std::string name, nb::handle value) {
                 new (c) SetPipelineControlCommand(std::move(name), py::value_from_py(value));
             },
             nb::kw_only(), nb::arg("name"), nb::arg("value").none())
        .def_ro("name", &SetPipelineControlCommand::name)
        .def_prop_ro("value", [](const SetPipelineControlCommand& c) { return py::value_to_py(c.value); });

    // Has no arguments of its own; the request is the type itself, and the outcome is read through
    // the properties of the base.
    nb::class_<TriggerSnapshotCommand, Command>(m, "_TriggerSnapshotCommand").def(nb::init<>());

    // An integer that does not fit in 64 signed bits is rejected by nanobind with TypeError before
    // a command exists. The sign and the range of the target are not checked here.
    nb::class_<SeekCommand, Command>(m, "_SeekCommand")
        .def(nb::init<int64_t>(), nb::kw_only(), nb::arg("target_us"))
        .def_ro("target_us", &SeekCommand::target_us);

    // A plain record and not a command: it has no event or error of its own, and completion is
    // seen through its future. The four image fields may each be None, as may source_frame_idx.
    nb::class_<InflightSlot>(m, "_InflightSlot", "One frame submitted to the inference.")
        .def("__init__",
             [](InflightSlot* s, nb::handle future, int64_t frame_number, nb::handle left, nb::handle right,
                nb::handle rect_l, nb::handle rect_r, int64_t capture_pts_us, int64_t submit_ts_ns,
                std::optional<int64_t> source_frame_idx, bool is_snapshot) {
                 // The values are matched to the struct's fields by position, so this order must
                 // follow the declaration. Swapping capture_pts_us and submit_ts_ns, or two of the
                 // images, would still compile and would silently exchange their meaning.
                 new (s) InflightSlot{py::future_from_py(future), frame_number, py::optional_array_to_mat(left),
                                      py::optional_array_to_mat(right), py::optional_array_to_mat(rect_l),
                                      py::optional_array_to_mat(rect_r), capture_pts_us, submit_ts_ns,
                                      source_frame_idx, is_snapshot};
             },
             nb::kw_only(), nb::arg("future"), nb::arg("frame_number"), nb::arg("left").none(),
             nb::arg("right").none(), nb::arg("rect_l").none(), nb::arg("rect_r").none(), nb::arg("capture_pts_us"),
             nb::arg("submit_ts_ns"), nb::arg("source_frame_idx").none(), nb::arg("is_snapshot"))
        .def_prop_ro("future", [](const InflightSlot& s) { return py::future_to_py(s.future); })
        .def_ro("frame_number", &InflightSlot::frame_number)
        .def_prop_ro("left", [](const InflightSlot& s) { return py::optional_mat_to_array(s.left); })
        .def_prop_ro("right", [](const InflightSlot& s) { return py::optional_mat_to_array(s.right); })
        .def_prop_ro("rect_l", [](const InflightSlot& s) { return py::optional_mat_to_array(s.rect_l); })
        .def_prop_ro("rect_r", [](const InflightSlot& s) { return py::optional_mat_to_array(s.rect_r); })
        .def_ro("capture_pts_us", &InflightSlot::capture_pts_us)
        .def_ro("submit_ts_ns", &InflightSlot::submit_ts_ns)
        .def_ro("source_frame_idx", &InflightSlot::source_frame_idx)
        .def_ro("is_snapshot", &InflightSlot::is_snapshot);
    // The names are plain strings that have to match the properties above. A new field therefore
    // needs four edits: the constructor's parameters, the initializer, a property and this list.
    py::add_record_protocol(m.attr("_InflightSlot"),
                            {"future", "frame_number", "left", "right", "rect_l", "rect_r", "capture_pts_us",
                             "submit_ts_ns", "source_frame_idx", "is_snapshot"},
                            /*hashable=*/false);
}
