// nyro_camera_sdk.pipeline.types: the pipeline's output and status records.
#include "common/common.hpp"
#include "common/records.hpp"
#include "nyro/types/records.hpp"

using namespace nyro;
using py::optional_array_to_mat;
using py::optional_mat_to_array;

// Registers the pipeline's records with nanobind: a frame packet that carries images and maps, and
// three records of plain figures. Python builds each one by keyword through __init__ and then
// reads its fields, which have no setters. Scalars come straight from the C++ member, while array
// fields go through this macro, which converts the stored matrix to an array, or to None, on each
// read. The constants in doc supply the signatures and help text. For each class
// add_record_protocol runs after the registration, because it is given the finished Python type
// and the names of its fields.
#define NYRO_MAT_FIELD(cls, field, ...) \
    def_prop_ro(#field, [](const cls& r) { return optional_mat_to_array(r.field); }, __VA_ARGS__)

namespace {
// Field documentation of the records. Arrays handed out keep their buffers alive: a packet's arrays
// stay valid after the pipeline stops.
namespace doc {
// Replaces the signature nanobind would derive from the getter's C++ return type, so help() and
// stubs show the element type and the possible None. It is text only: nothing checks an array
// against it. Used for the four eye images.
constexpr const char* u8_sig = "def (self) -> numpy.typing.NDArray[numpy.uint8] | None";
// The float32 counterpart, used for disparity, depth and the point cloud.
constexpr const char* f32_sig = "def (self) -> numpy.typing.NDArray[numpy.float32] | None";
constexpr const char* module = "The pipeline's records: FramePacket, PipelineMetrics, RecordingStatus, RecordingResult.";
// Written out by hand because the array parameters are bare handles in C++, which say nothing
// about element types. Names, order and defaults must be kept in step with the nb::arg list of the
// constructor; a mismatch compiles and only misleads the reader of help() or a stub.
constexpr const char* packet_init_sig =
    "def __init__(self, *, frame_number: int, pts_us: int, source_frame_idx: int | None = None, "
    "left: numpy.typing.NDArray[numpy.uint8] | None = None, right: numpy.typing.NDArray[numpy.uint8] | None = None, "
    "rectified_left: numpy.typing.NDArray[numpy.uint8] | None = None, "
    "rectified_right: numpy.typing.NDArray[numpy.uint8] | None = None, "
    "disparity: numpy.typing.NDArray[numpy.float32] | None = None, "
    "depth: numpy.typing.NDArray[numpy.float32] | None = None, "
    "point_cloud: numpy.typing.NDArray[numpy.float32] | None = None, is_snapshot: bool = False) -> None";
// Since the packet shares the caller's buffers, a later write into an array that was passed in
// also shows in the packet.
constexpr const char* packet_init = "A packet with the given fields, each passed by keyword; arrays are kept, not copied.";
// The restart after a seek means that the number alone does not identify a frame over a whole
// replay: frame 0 can occur more than once.
constexpr const char* frame_number = "The worker's frame counter: from 0, back to 0 after a seek.";
constexpr const char* pts_us = "Capture time in microseconds since the source's time anchor.";
constexpr const char* source_frame_idx = "Index of the frame in the recording of a replay; None for a live source.";
// Upper-case H and W are the size of the raw eye. The lower-case h and w in the texts below are
// the canvas's valid region, so a pixel position in a raw image is not a position in a rectified
// image or a depth map.
constexpr const char* left =
    "The raw left eye (the whole frame of a one-eye source) as a BGR uint8 (H, W, 3) view; None unless the 'raw' "
    "stream is on.";
constexpr const char* right = "The raw right eye, BGR uint8 (H, W, 3); None unless the 'raw' stream is on, or for one eye.";
constexpr const char* rectified_left =
    "The valid region of the rectified left canvas, BGR uint8 (h, w, 3); None unless the 'rectified' stream is on.";
constexpr const char* rectified_right =
    "The valid region of the rectified right canvas, BGR uint8 (h, w, 3); None unless the 'rectified' stream is "
    "on, or for one eye.";
// There are three separate reasons for None here, so a consumer that switched the stream on must
// still test each packet before using the array.
constexpr const char* disparity =
    "Disparity in canvas pixels, float32 (h, w) over the canvas's valid region; None unless the 'disparity' stream "
    "is on, for an inference that outputs depth, and in a packet that ran no inference.";
// Zero marks a missing measurement and not a distance, so it has to be masked out before averaging
// or taking a minimum: depths 0, 2 and 4 have a mean of 3 over the valid pixels, not 2.
constexpr const char* depth =
    "Depth in metres, float32 (h, w) over the canvas's valid region, 0 where there is no depth; None unless the "
    "'depth' stream is on, and in a packet that ran no inference. A view that stays valid after stop().";
// The cloud keeps the pixel grid, so element (y, x) belongs to pixel (y, x) of the valid region. A
// point without depth is (0, 0, 0), and testing Z against 0 finds it.
constexpr const char* point_cloud =
    "The organised point cloud, float32 (h, w, 3): X right, Y down, Z forward in metres from the rectified left "
    "camera, the origin where there is no depth; None unless the 'cloud' stream is on.";
constexpr const char* is_snapshot = "True for the packet of a photo-mode snapshot.";
constexpr const char* metrics_init = "A metrics record with the given figures, by keyword.";
constexpr const char* camera_fps = "Frames per second delivered by the source (smoothed over windows of 1/3 s).";
constexpr const char* inference_fps = "Inferences completed per second (smoothed over windows of 1/3 s).";
// Counts losses ahead of the worker: such a frame never became a packet. Compare output_drops,
// which counts packets that were produced and then pushed out because the consumer was slow to
// take them.
constexpr const char* camera_drops = "Frames the source dropped before the worker took them (its pump counters), since the last reset.";
constexpr const char* output_drops = "Packets evicted from the full output queue, since the last reset.";
constexpr const char* camera_drops_per_s = "Camera drops per second (smoothed over windows of 1/3 s).";
constexpr const char* output_drops_per_s = "Output drops per second (smoothed over windows of 1/3 s).";
constexpr const char* decode_p50_us = "Median decode time of a frame, in microseconds.";
constexpr const char* rectify_p50_us = "Median time of the canvas remap of both eyes, in microseconds.";
// Measured from submission, so time that an inference spends waiting after it was submitted is
// part of the figure.
constexpr const char* inference_p50_us = "Median inference time (submit to completion), in microseconds.";
constexpr const char* inference_p95_us = "95th percentile of the inference time, in microseconds.";
constexpr const char* postprocess_p50_us = "Median post-processing time of a packet, in microseconds.";
constexpr const char* worker_loop_p50_us = "Median time of one worker-loop turn, in microseconds.";
constexpr const char* worker_loop_p95_us = "95th percentile of the worker-loop turn, in microseconds.";
constexpr const char* inference_in_flight = "Inferences submitted and not yet completed.";
constexpr const char* status_init = "A recording status with the given fields, by keyword.";
constexpr const char* is_recording = "True while the recorder's writer runs.";
// The status has its own text for path because None is possible here; the result's path is a
// required string.
constexpr const char* status_path = "The file being written, or None.";
constexpr const char* frames_written = "Frames written to the file so far.";
constexpr const char* bytes_written = "Bytes of frame payload written so far.";
// Shared by RecordingStatus and RecordingResult, as is duration_s, so the wording has to hold both
// during a recording and after it.
constexpr const char* dropped = "Frames dropped because the writer's queue was full.";
// Taken from frame times and not from a wall clock: with a first frame at 2.0 s and the latest at
// 5.5 s the duration is 3.5, however long the writer has been running.
constexpr const char* duration_s = "Seconds between the first and the latest recorded frame time.";
constexpr const char* is_paused = "True while the recording is paused (frames are not fed).";
constexpr const char* result_init = "A recording result with the given fields, by keyword.";
constexpr const char* result_path = "The file that was written.";
constexpr const char* frames = "Frames written to the file.";
constexpr const char* bytes = "Bytes of frame payload written.";
}  // namespace doc
}  // namespace

// The first argument becomes part of the exported init symbol, so it must equal the last part of
// the name under which Python imports the extension.
NB_MODULE(types, m) {
    py::init_module(m);
    m.doc() = doc::module;

    // The constructor is a hand-written __init__ and not nb::init, because the arrays arrive as
    // Python objects and must be converted to matrices before the C++ record can be built.
    nb::class_<FramePacket>(m, "FramePacket", "One output frame of a pipeline; a stream that is off is None.")
        .def("__init__",
             [](FramePacket* p, int64_t frame_number, int64_t pts_us, std::optional<int64_t> source_frame_idx,
                nb::handle left, nb::handle right, nb::handle rectified_left, nb::handle rectified_right,
                nb::handle disparity, nb::handle depth, nb::handle point_cloud, bool is_snapshot) {
                 // Builds the record in the storage nanobind has already allocated. The values are
                 // matched to the members by position, so the order must follow the struct's
                 // declaration: left and right have the same type, and a swap would compile. If a
                 // conversion throws, no record has been constructed and the exception reaches the
                 // caller.
                 new (p) FramePacket{frame_number, pts_us, source_frame_idx,
                                     optional_array_to_mat(left), optional_array_to_mat(right),
                                     optional_array_to_mat(rectified_left), optional_array_to_mat(rectified_right),
                                     optional_array_to_mat(disparity), optional_array_to_mat(depth),
                                     optional_array_to_mat(point_cloud), is_snapshot};
             },
             nb::kw_only(), nb::arg("frame_number"), nb::arg("pts_us"),
             nb::arg("source_frame_idx").none() = nb::none(), nb::arg("left").none() = nb::none(),
             nb::arg("right").none() = nb::none(), nb::arg("rectified_left").none() = nb::none(),
             nb::arg("rectified_right").none() = nb::none(), nb::arg("disparity").none() = nb::none(),
             nb::arg("depth").none() = nb::none(), nb::arg("point_cloud").none() = nb::none(),
             nb::arg("is_snapshot") = false, nb::sig(doc::packet_init_sig), doc::packet_init)
        .def_ro("frame_number", &FramePacket::frame_number, doc::frame_number)
        .def_ro("pts_us", &FramePacket::pts_us, doc::pts_us)
        .def_ro("source_frame_idx", &FramePacket::source_frame_idx, doc::source_frame_idx)
        .NYRO_MAT_FIELD(FramePacket, left, nb::sig(doc::u8_sig), doc::left)
        .NYRO_MAT_FIELD(FramePacket, right, nb::sig(doc::u8_sig), doc::right)
        .NYRO_MAT_FIELD(FramePacket, rectified_left, nb::sig(doc::u8_sig), doc::rectified_left)
        .NYRO_MAT_FIELD(FramePacket, rectified_right, nb::sig(doc::u8_sig), doc::rectified_right)
        .NYRO_MAT_FIELD(FramePacket, disparity, nb::sig(doc::f32_sig), doc::disparity)
        .NYRO_MAT_FIELD(FramePacket, depth, nb::sig(doc::f32_sig), doc::depth)
        .NYRO_MAT_FIELD(FramePacket, point_cloud, nb::sig(doc::f32_sig), doc::point_cloud)
        .def_ro("is_snapshot", &FramePacket::is_snapshot, doc::is_snapshot);
    // Names the same eleven fields as the constructor, in the same order; a new field has to be
    // added in both places. Hashing is switched off because NumPy arrays have no hash, so a packet
    // cannot serve as a dict key or set member.
    py::add_record_protocol(m.attr("FramePacket"),
                            {"frame_number", "pts_us", "source_frame_idx", "left", "right", "rectified_left",
                             "rectified_right", "disparity", "depth", "point_cloud", "is_snapshot"},
                            /*hashable=*/false);

    // The fourteen types in nb::init and the fourteen names after it are paired by position. Eight
    // int64 figures stand in a row at the end, so exchanging two names there compiles and silently
    // fills the wrong members. All arguments have defaults, so PipelineMetrics() gives a record of
    // zeros.
    nb::class_<PipelineMetrics>(m, "PipelineMetrics", "Running figures of a pipeline.")
        .def(nb::init<double, double, int64_t, int64_t, double, double, int64_t, int64_t, int64_t, int64_t, int64_t,
                      int64_t, int64_t, int64_t>(),
             nb::kw_only(), nb::arg("camera_fps") = 0.0, nb::arg("inference_fps") = 0.0,
             nb::arg("camera_drops") = 0, nb::arg("output_drops") = 0, nb::arg("camera_drops_per_s") = 0.0,
             nb::arg("output_drops_per_s") = 0.0, nb::arg("decode_p50_us") = 0, nb::arg("rectify_p50_us") = 0,
             nb::arg("inference_p50_us") = 0, nb::arg("inference_p95_us") = 0, nb::arg("postprocess_p50_us") = 0,
             nb::arg("worker_loop_p50_us") = 0, nb::arg("worker_loop_p95_us") = 0,
             nb::arg("inference_in_flight") = 0, doc::metrics_init)
        .def_ro("camera_fps", &PipelineMetrics::camera_fps, doc::camera_fps)
        .def_ro("inference_fps", &PipelineMetrics::inference_fps, doc::inference_fps)
        .def_ro("camera_drops", &PipelineMetrics::camera_drops, doc::camera_drops)
        .def_ro("output_drops", &PipelineMetrics::output_drops, doc::output_drops)
        .def_ro("camera_drops_per_s", &PipelineMetrics::camera_drops_per_s, doc::camera_drops_per_s)
        .def_ro("output_drops_per_s", &PipelineMetrics::output_drops_per_s, doc::output_drops_per_s)
        .def_ro("decode_p50_us", &PipelineMetrics::decode_p50_us, doc::decode_p50_us)
        .def_ro("rectify_p50_us", &PipelineMetrics::rectify_p50_us, doc::rectify_p50_us)
        .def_ro("inference_p50_us", &PipelineMetrics::inference_p50_us, doc::inference_p50_us)
        .def_ro("inference_p95_us", &PipelineMetrics::inference_p95_us, doc::inference_p95_us)
        .def_ro("postprocess_p50_us", &PipelineMetrics::postprocess_p50_us, doc::postprocess_p50_us)
        .def_ro("worker_loop_p50_us", &PipelineMetrics::worker_loop_p50_us, doc::worker_loop_p50_us)
        .def_ro("worker_loop_p95_us", &PipelineMetrics::worker_loop_p95_us, doc::worker_loop_p95_us)
        .def_ro("inference_in_flight", &PipelineMetrics::inference_in_flight, doc::inference_in_flight);
    // Unlike the packet, this record holds only numbers, so the hashable argument is left at its
    // default.
    py::add_record_protocol(m.attr("PipelineMetrics"),
                            {"camera_fps", "inference_fps", "camera_drops", "output_drops", "camera_drops_per_s",
                             "output_drops_per_s", "decode_p50_us", "rectify_p50_us", "inference_p50_us",
                             "inference_p95_us", "postprocess_p50_us", "worker_loop_p50_us", "worker_loop_p95_us",
                             "inference_in_flight"});

    // Defaults describe an idle recorder: not recording, no path, all counts 0. Here dropped comes
    // before duration_s, while RecordingResult takes duration_s first; keep each list in the order
    // of its own constructor types.
    nb::class_<RecordingStatus>(m, "RecordingStatus", "State of the recording of a pipeline.")
        .def(nb::init<bool, std::optional<std::string>, int64_t, int64_t, int64_t, double, bool>(), nb::kw_only(),
             nb::arg("is_recording") = false, nb::arg("path").none() = nb::none(), nb::arg("frames_written") = 0,
             nb::arg("bytes_written") = 0, nb::arg("dropped") = 0, nb::arg("duration_s") = 0.0,
             nb::arg("is_paused") = false, doc::status_init)
        .def_ro("is_recording", &RecordingStatus::is_recording, doc::is_recording)
        .def_ro("path", &RecordingStatus::path, doc::status_path)
        .def_ro("frames_written", &RecordingStatus::frames_written, doc::frames_written)
        .def_ro("bytes_written", &RecordingStatus::bytes_written, doc::bytes_written)
        .def_ro("dropped", &RecordingStatus::dropped, doc::dropped)
        .def_ro("duration_s", &RecordingStatus::duration_s, doc::duration_s)
        .def_ro("is_paused", &RecordingStatus::is_paused, doc::is_paused);
    // The strings are attribute names seen from Python, so renaming a property above means
    // renaming it here as well.
    py::add_record_protocol(m.attr("RecordingStatus"), {"is_recording", "path", "frames_written", "bytes_written",
                                                        "dropped", "duration_s", "is_paused"});

    // path is the one argument without a default, because a summary has to name its file:
    // RecordingResult() raises TypeError, while RecordingResult(path="a") reports zero frames and
    // bytes.
    nb::class_<RecordingResult>(m, "RecordingResult", "Summary of a finished recording.")
        .def(nb::init<std::string, int64_t, int64_t, double, int64_t>(), nb::kw_only(), nb::arg("path"),
             nb::arg("frames") = 0, nb::arg("bytes") = 0, nb::arg("duration_s") = 0.0, nb::arg("dropped") = 0,
             doc::result_init)
        .def_ro("path", &RecordingResult::path, doc::result_path)
        .def_ro("frames", &RecordingResult::frames, doc::frames)
        .def_ro("bytes", &RecordingResult::bytes, doc::bytes)
        .def_ro("duration_s", &RecordingResult::duration_s, doc::duration_s)
        .def_ro("dropped", &RecordingResult::dropped, doc::dropped);
    // Follows the constructor's order, with duration_s before dropped.
    py::add_record_protocol(m.attr("RecordingResult"), {"path", "frames", "bytes", "duration_s", "dropped"});
}
