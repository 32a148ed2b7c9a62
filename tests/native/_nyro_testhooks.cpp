// Test-only module: drives the foundation's core facilities (logging, threads,
// errors crossing the core) from Python. Built with the tests, never installed.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

extern "C" {
#include <libavutil/log.h>
}

#include "common/common.hpp"
#include "common/controls_py.hpp"
#include "common/json.hpp"
#include "nyro/common/log.hpp"
#include "nyro/common/threads.hpp"
#include "nyro/inference/base.hpp"
#include "sources/source_py.hpp"

using namespace nyro;

namespace {

struct ThreadHandle {
    std::unique_ptr<Thread> t;
    std::shared_ptr<std::atomic<bool>> stop;
};

}  // namespace

NB_MODULE(_nyro_testhooks, m) {
    py::init_module(m);

    m.def("log", [](const std::string& logger, int level, const std::string& msg, nb::list args, bool with_error) {
        std::vector<log::Arg> core_args;
        for (nb::handle a : args) {
            if (PyLong_Check(a.ptr())) core_args.emplace_back(nb::cast<int64_t>(a));
            else if (PyFloat_Check(a.ptr())) core_args.emplace_back(nb::cast<double>(a));
            else core_args.emplace_back(nb::cast<std::string>(a));
        }
        py::gil_scoped_release nogil;
        auto s = log::sink();
        if (!s || !s->enabled(logger, log::Level(level))) return;
        log::Record r{logger, log::Level(level), msg, core_args,
                      with_error ? std::make_exception_ptr(ValueError("core failure")) : nullptr};
        s->emit(r);
    });

    // Calls `fn` on a core thread (GIL released on the caller while it waits);
    // an exception it raises is carried back and re-raised here.
    m.def("call_on_core_thread", [](nb::object fn, const std::string& name) {
        auto err = std::make_shared<std::exception_ptr>();
        auto ref = std::make_shared<py::PyRef>(fn);
        std::unique_ptr<Thread> t;
        t = start_thread(name, [ref, err] {
            nb::gil_scoped_acquire gil;
            try {
                nb::handle(ref->obj)();
            } catch (...) {
                *err = std::current_exception();
            }
        });
        {
            py::gil_scoped_release nogil;
            t->join();
        }
        if (*err) std::rethrow_exception(*err);
    });

    // A core thread that runs until released: for join-timeout tests.
    nb::class_<ThreadHandle>(m, "Sleeper")
        .def("join", [](ThreadHandle& h, double timeout) {
            py::gil_scoped_release nogil;
            return h.t->join(timeout);
        })
        .def("release", [](ThreadHandle& h) { *h.stop = true; })
        .def_prop_ro("is_alive", [](ThreadHandle& h) { return h.t->is_alive(); });
    m.def("start_sleeper", [](const std::string& name) {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto t = start_thread(name, [stop] {
            while (!*stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        return ThreadHandle{std::move(t), stop};
    });

    // control_set as core code calls it (a Python override must be reached).
    m.def("core_control_set", [](nb::handle owner, const std::string& name, nb::handle value) {
        auto& o = py::attach_controls(owner);
        controls::Value v = py::value_from_py(value);
        controls::Value out;
        {
            py::gil_scoped_release nogil;
            out = o.control_set(name, v);
        }
        return py::value_to_py(out);
    });

    // Borrows an array as a Mat and reports where its data starts and its row step.
    m.def("mat_info", [](nb::handle arr) {
        cv::Mat mat = py::array_to_mat(arr);
        return nb::make_tuple(reinterpret_cast<uintptr_t>(mat.data), mat.step[0], mat.rows, mat.cols,
                              mat.channels());
    });

    // Calls an inference the way the pipeline's worker does, from C++ with the
    // GIL released: label, input_size, outputs_depth, warmup, set_intrinsics,
    // control_set (when a control is named), submit, postprocess, shutdown.
    m.def("drive_inference", [](nb::object obj, nb::handle left, nb::handle right, nb::handle layout,
                                std::optional<std::string> control, nb::handle value) {
        auto inf = nb::cast<std::shared_ptr<inference::DepthInferenceBase>>(obj);
        cv::Mat l = py::array_to_mat(left);
        std::optional<cv::Mat> r = py::optional_array_to_mat(right);
        CanvasLayout lay = nb::cast<CanvasLayout>(layout);
        controls::Value v = py::value_from_py(value), applied;
        std::string label;
        inference::CanvasSize size;
        bool depth;
        cv::Mat out;
        {
            py::gil_scoped_release nogil;
            label = inf->label();
            size = inf->input_size();
            depth = inf->outputs_depth();
            inf->warmup();
            inf->set_intrinsics(500.0, 501.0, 320.0, 240.0);
            if (control) applied = inf->control_set(*control, v);
            FuturePtr f = inf->submit(l, r);
            f->wait();
            out = inf->postprocess(f->result(), lay);
            inf->shutdown();
        }
        nb::dict d;
        d["label"] = label;
        d["input_size"] = nb::make_tuple(size.first, size.second);
        d["outputs_depth"] = depth;
        d["applied"] = py::value_to_py(applied);
        d["output"] = py::mat_to_array(out);
        return d;
    }, nb::arg("inference"), nb::arg("left"), nb::arg("right").none(), nb::arg("layout"),
       nb::arg("control").none() = nb::none(), nb::arg("value").none() = nb::none());

    // Python -> ordered JSON -> Python, and the JSON text of the middle value.
    m.def("json_roundtrip", [](nb::handle value) {
        py::Json j = py::json_from_py(value);
        return nb::make_tuple(py::json_to_py(j), j.dump());
    });

    // A BGR image (H x W x 3 uint8) as JPEG bytes, the way a camera's MJPEG stream carries it.
    m.def("encode_jpeg", [](nb::handle image, int quality) {
        cv::Mat img = py::array_to_mat(image);
        std::vector<uchar> buf;
        cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_QUALITY, quality});
        return nb::bytes(reinterpret_cast<const char*>(buf.data()), buf.size());
    }, nb::arg("image"), nb::arg("quality") = 95);

    // Drives any Python source the way the pipeline's worker does, from the
    // core: open, then per frame grab, pump statistics, decode; then close.
    m.def("drive_source", [](nb::handle obj, int frames) {
        auto src = py::source_from_py(obj);
        nb::list out;
        std::optional<DeviceProfile> info;
        bool mono = false, paused = false;
        std::shared_ptr<Calibration> cal;
        {
            py::gil_scoped_release nogil;
            info = src->open();
            if (info) src->set_frame_size(info->width, info->height);
            mono = src->is_mono();
            paused = src->is_paused();
            cal = src->active_calibration();
        }
        for (int i = 0; i < frames; ++i) {
            RawFramePtr raw;
            std::pair<int64_t, int64_t> stats;
            std::optional<cv::Mat> img;
            {
                py::gil_scoped_release nogil;
                raw = src->grab(0.1);
                stats = src->get_pump_stats();
                if (raw) img = src->decode_to_bgr(*raw);
            }
            nb::dict d;
            d["pts_us"] = raw ? nb::object(nb::int_(raw->pts_us)) : nb::none();
            d["stats"] = nb::make_tuple(stats.first, stats.second);
            d["image"] = py::optional_mat_to_array(img);
            out.append(d);
        }
        {
            py::gil_scoped_release nogil;
            src->close();
        }
        nb::dict r;
        r["info"] = info ? nb::cast(*info) : nb::none();
        r["is_mono"] = mono;
        r["is_paused"] = paused;
        r["calibration"] = cal ? nb::cast(cal) : nb::none();
        r["frames"] = out;
        return r;
    }, nb::arg("source"), nb::arg("frames"));

    // --- pipeline benchmarks and tests: a native source and the bare calls ----------------------

    // A core frame source that serves one payload without end (at most `fps` per second when
    // fps > 0): what a camera's pump delivers, with no Python on the way.
    struct LoopSource final : sources::FrameSource {
        Bytes payload;
        int64_t width = 0, height = 0;
        double fps = 0;
        std::shared_ptr<Calibration> cal;
        std::atomic<int64_t> seq{0};
        std::chrono::steady_clock::time_point next{};
        std::optional<DeviceProfile> open() override {
            DeviceProfile p;
            p.os_id = "loop";
            p.width = width;
            p.height = height;
            p.fps = fps;
            return p;
        }
        RawFramePtr grab(double) override {
            if (fps > 0) {
                auto now = std::chrono::steady_clock::now();
                if (next > now) std::this_thread::sleep_until(next);
                next = std::max(now, next) + std::chrono::microseconds(int64_t(1e6 / fps));
            }
            int64_t s = ++seq;
            return std::make_shared<const RawFrame>(RawFrame{payload, s * 1000, s, std::nullopt});
        }
        std::shared_ptr<Calibration> active_calibration() const override { return cal; }
    };
    py::import("nyro_camera_sdk.sources.base");
    nb::class_<LoopSource, sources::FrameSource>(m, "LoopSource")
        .def("__init__", [](LoopSource* s, nb::bytes payload, int64_t width, int64_t height,
                            std::shared_ptr<Calibration> cal, double fps) {
            new (s) LoopSource();
            s->payload = std::make_shared<const std::string>(payload.c_str(), payload.size());
            s->width = width;
            s->height = height;
            s->cal = std::move(cal);
            s->fps = fps;
        }, nb::arg("payload"), nb::arg("width"), nb::arg("height"), nb::arg("calibration"), nb::arg("fps") = 0.0);

    // Seconds per call of bare StereoSGBM::compute with the matcher settings of a semi-global
    // inference, on the grey versions of the given canvases.
    m.def("bare_sgbm_seconds", [](nb::handle inference, nb::handle left, nb::handle right, int n) {
        auto inf = nb::cast<std::shared_ptr<inference::ClassicStereoInferenceBase>>(inference);
        auto params = inf->matcher()->params();
        auto get = [&](const char* k) {
            for (auto& [name, v] : params)
                if (name == k) return int(v);
            throw std::runtime_error(std::string("no matcher parameter ") + k);
        };
        auto sgbm = cv::StereoSGBM::create(get("minDisparity"), get("numDisparities"), get("blockSize"), get("P1"),
                                           get("P2"), get("disp12MaxDiff"), get("preFilterCap"),
                                           get("uniquenessRatio"), get("speckleWindowSize"), get("speckleRange"),
                                           get("mode"));
        cv::Mat l = py::array_to_mat(left), r = py::array_to_mat(right), gl, gr, disp;
        cv::cvtColor(l, gl, cv::COLOR_BGR2GRAY);
        cv::cvtColor(r, gr, cv::COLOR_BGR2GRAY);
        nb::gil_scoped_release nogil;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) sgbm->compute(gl, gr, disp);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
    });

    // Seconds per bare TurboJPEG decode of the payload into one reused BGR buffer.
    m.def("bare_turbojpeg_seconds", [](nb::bytes payload, int n) {
        tjhandle h = tjInitDecompress();
        auto src = reinterpret_cast<const unsigned char*>(payload.c_str());
        unsigned long size = payload.size();
        int w = 0, ht = 0, ss = 0, cs = 0;
        tjDecompressHeader3(h, src, size, &w, &ht, &ss, &cs);
        std::vector<unsigned char> out(size_t(w) * ht * 3);
        double s;
        {
            nb::gil_scoped_release nogil;
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < n; ++i) tjDecompress2(h, src, size, out.data(), w, w * 3, ht, TJPF_BGR, 0);
            s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
        }
        tjDestroy(h);
        return s;
    });

    // FFmpeg's logging as libavformat uses it: each (level, text) piece goes to av_log, `repeat`
    // times over, on a core thread that holds no GIL. With libnyro_gil_count_shim preloaded,
    // returns how often that thread took the GIL meanwhile; -1 without it.
    m.def("ffmpeg_log", [](std::vector<std::pair<int, std::string>> pieces, int repeat) {
        using Watch = void (*)(long);
        using Count = long (*)();
        auto watch = reinterpret_cast<Watch>(dlsym(RTLD_DEFAULT, "nyro_gil_count_watch"));
        auto count = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "nyro_gil_count"));
        long taken = -1;
        py::gil_scoped_release nogil;
        auto t = start_thread("nyro-test-ffmpeg-log", [&] {
            if (watch) watch(long(syscall(SYS_gettid)));
            for (int i = 0; i < repeat; ++i)
                for (const auto& [level, text] : pieces) av_log(nullptr, level, "%s", text.c_str());
            if (count) taken = count();
        });
        t->join();
        return taken;
    });
    // FFmpeg's own level filter (av_log_set_level); returns the level it replaces.
    m.def("ffmpeg_set_level", [](int level) {
        int old = av_log_get_level();
        av_log_set_level(level);
        return old;
    });
}
