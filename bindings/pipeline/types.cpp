// nyro_camera_sdk.pipeline.types: the pipeline's output and status records.
#include "common/common.hpp"
#include "common/records.hpp"
#include "nyro/types/records.hpp"

using namespace nyro;
using py::optional_array_to_mat;
using py::optional_mat_to_array;

#define NYRO_MAT_FIELD(cls, field) \
    def_prop_ro(#field, [](const cls& r) { return optional_mat_to_array(r.field); })

NB_MODULE(types, m) {
    py::init_module(m);

    nb::class_<FramePacket>(m, "FramePacket", "One output frame of a pipeline; a stream that is off is None.")
        .def("__init__",
             [](FramePacket* p, int64_t frame_number, int64_t pts_us, std::optional<int64_t> source_frame_idx,
                nb::handle left, nb::handle right, nb::handle rectified_left, nb::handle rectified_right,
                nb::handle disparity, nb::handle depth, nb::handle point_cloud, bool is_snapshot) {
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
             nb::arg("is_snapshot") = false)
        .def_ro("frame_number", &FramePacket::frame_number)
        .def_ro("pts_us", &FramePacket::pts_us)
        .def_ro("source_frame_idx", &FramePacket::source_frame_idx)
        .NYRO_MAT_FIELD(FramePacket, left)
        .NYRO_MAT_FIELD(FramePacket, right)
        .NYRO_MAT_FIELD(FramePacket, rectified_left)
        .NYRO_MAT_FIELD(FramePacket, rectified_right)
        .NYRO_MAT_FIELD(FramePacket, disparity)
        .NYRO_MAT_FIELD(FramePacket, depth)
        .NYRO_MAT_FIELD(FramePacket, point_cloud)
        .def_ro("is_snapshot", &FramePacket::is_snapshot);
    py::add_record_protocol(m.attr("FramePacket"),
                            {"frame_number", "pts_us", "source_frame_idx", "left", "right", "rectified_left",
                             "rectified_right", "disparity", "depth", "point_cloud", "is_snapshot"},
                            /*hashable=*/false);

    nb::class_<PipelineMetrics>(m, "PipelineMetrics", "Running figures of a pipeline.")
        .def(nb::init<double, double, int64_t, int64_t, double, double, int64_t, int64_t, int64_t, int64_t, int64_t,
                      int64_t, int64_t, int64_t>(),
             nb::kw_only(), nb::arg("camera_fps") = 0.0, nb::arg("inference_fps") = 0.0,
             nb::arg("camera_drops") = 0, nb::arg("output_drops") = 0, nb::arg("camera_drops_per_s") = 0.0,
             nb::arg("output_drops_per_s") = 0.0, nb::arg("decode_p50_us") = 0, nb::arg("rectify_p50_us") = 0,
             nb::arg("inference_p50_us") = 0, nb::arg("inference_p95_us") = 0, nb::arg("postprocess_p50_us") = 0,
             nb::arg("worker_loop_p50_us") = 0, nb::arg("worker_loop_p95_us") = 0,
             nb::arg("inference_in_flight") = 0)
        .def_ro("camera_fps", &PipelineMetrics::camera_fps)
        .def_ro("inference_fps", &PipelineMetrics::inference_fps)
        .def_ro("camera_drops", &PipelineMetrics::camera_drops)
        .def_ro("output_drops", &PipelineMetrics::output_drops)
        .def_ro("camera_drops_per_s", &PipelineMetrics::camera_drops_per_s)
        .def_ro("output_drops_per_s", &PipelineMetrics::output_drops_per_s)
        .def_ro("decode_p50_us", &PipelineMetrics::decode_p50_us)
        .def_ro("rectify_p50_us", &PipelineMetrics::rectify_p50_us)
        .def_ro("inference_p50_us", &PipelineMetrics::inference_p50_us)
        .def_ro("inference_p95_us", &PipelineMetrics::inference_p95_us)
        .def_ro("postprocess_p50_us", &PipelineMetrics::postprocess_p50_us)
        .def_ro("worker_loop_p50_us", &PipelineMetrics::worker_loop_p50_us)
        .def_ro("worker_loop_p95_us", &PipelineMetrics::worker_loop_p95_us)
        .def_ro("inference_in_flight", &PipelineMetrics::inference_in_flight);
    py::add_record_protocol(m.attr("PipelineMetrics"),
                            {"camera_fps", "inference_fps", "camera_drops", "output_drops", "camera_drops_per_s",
                             "output_drops_per_s", "decode_p50_us", "rectify_p50_us", "inference_p50_us",
                             "inference_p95_us", "postprocess_p50_us", "worker_loop_p50_us", "worker_loop_p95_us",
                             "inference_in_flight"});

    nb::class_<RecordingStatus>(m, "RecordingStatus", "State of the recording of a pipeline.")
        .def("__init__",
             [](RecordingStatus* self, bool is_recording, nb::handle path, int64_t frames_written,
                int64_t bytes_written, int64_t dropped, double duration_s, bool is_paused) {
                 new (self) RecordingStatus{is_recording, py::optional_fs_path(path), frames_written, bytes_written,
                                            dropped, duration_s, is_paused};
             },
             nb::kw_only(),
             nb::arg("is_recording") = false, nb::arg("path").none() = nb::none(), nb::arg("frames_written") = 0,
             nb::arg("bytes_written") = 0, nb::arg("dropped") = 0, nb::arg("duration_s") = 0.0,
             nb::arg("is_paused") = false)
        .def_ro("is_recording", &RecordingStatus::is_recording)
        .def_prop_ro("path", [](const RecordingStatus& s) { return s.path ? nb::object(py::fs_text(*s.path)) : nb::none(); })
        .def_ro("frames_written", &RecordingStatus::frames_written)
        .def_ro("bytes_written", &RecordingStatus::bytes_written)
        .def_ro("dropped", &RecordingStatus::dropped)
        .def_ro("duration_s", &RecordingStatus::duration_s)
        .def_ro("is_paused", &RecordingStatus::is_paused);
    py::add_record_protocol(m.attr("RecordingStatus"), {"is_recording", "path", "frames_written", "bytes_written",
                                                        "dropped", "duration_s", "is_paused"});

    nb::class_<RecordingResult>(m, "RecordingResult", "Summary of a finished recording.")
        .def("__init__",
             [](RecordingResult* self, nb::handle path, int64_t frames, int64_t bytes, double duration_s, int64_t dropped) {
                 new (self) RecordingResult{py::fs_path(path), frames, bytes, duration_s, dropped};
             },
             nb::kw_only(), nb::arg("path"),
             nb::arg("frames") = 0, nb::arg("bytes") = 0, nb::arg("duration_s") = 0.0, nb::arg("dropped") = 0)
        .def_prop_ro("path", [](const RecordingResult& r) { return py::fs_text(r.path); })
        .def_ro("frames", &RecordingResult::frames)
        .def_ro("bytes", &RecordingResult::bytes)
        .def_ro("duration_s", &RecordingResult::duration_s)
        .def_ro("dropped", &RecordingResult::dropped);
    py::add_record_protocol(m.attr("RecordingResult"), {"path", "frames", "bytes", "duration_s", "dropped"});
}
