// nyro_camera_sdk.platform.linux: the V4L2 backend (enumeration, capture
// arguments, the camera-control handle) and the GPU runtime-library preload.
//
// The device roots are the settings _DEV_ROOT and _SYSFS_ROOT, read at every
// call, so a deployment or a test can point them at another tree.
// GCC predefines `linux` as 1 on this platform; the module is called that.
#undef linux
#include <cmath>
#include <memory>

#include "common/common.hpp"
#include "nyro/live/v4l2.hpp"
#include "platform/platform_py.hpp"

using namespace nyro;
using namespace nyro::py::platform;
using namespace nb::literals;

namespace {

// Exposes V4L2 capture to Python as a backend class and a control-handle class, both derived from
// the base module's types. Calls follow one pattern: Python arguments and root settings are
// converted first, the device work runs in the C++ core with the GIL released, and results become
// Python objects once it is held again. A system error from a capability query or from opening a
// control handle is turned into a Python exception. A separate function preloads GPU libraries
// through onnxruntime when a cuDNN folder is installed.
struct LinuxBackend : PlatformBackend {};

// The handle is shared so that a call in progress can hold its own reference. __init__ sets h
// before the object becomes usable, so the methods dereference it without a null test.
struct LinuxCameraControls : CameraControls {
    std::shared_ptr<live::ControlHandle> h;
};

// A device root setting, as the file system names it.
std::string setting(const char* name) { return py::fs_path(py::import(kLinuxModule).attr(name)); }

// The value as the device takes it: an int exactly, anything else through
// float(); NaN, infinities and values outside 32 bits are refused.
int32_t control_value(nb::handle v) {
    // bool is a subclass of int and takes this branch too, so True becomes 1.
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        // -1 is both the error result and a legal value, so only a pending exception tells them
        // apart. Overflow sets no exception; it is reported through the flag tested next.
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        // 2147483647 passes and 2147483648 is refused. The range test is needed because the cast
        // below would otherwise drop the upper bits.
        if (overflow || x < INT32_MIN || x > INT32_MAX)
            throw OverflowError("control value " + py::py_repr(v) + " does not fit a signed 32-bit integer");
        return int32_t(x);
    }
    // float() parses text, so "12" would pass as 12; strings and bytes are therefore turned away
    // before the conversion.
    if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()))
        throw TypeError("control value must be a number, not " +
                        nb::cast<std::string>(nb::handle(Py_TYPE(v.ptr())).attr("__name__")));
    return live::control_value(py::py_float(v));
}

// A control name as the table is searched with it: text; any other hashable
// key is simply not in the table (an unhashable one raises TypeError).
std::optional<std::string> control_name(nb::handle name) {
    if (PyUnicode_Check(name.ptr())) return nb::cast<std::string>(name);
    // Hashing is done only for its error: Python never uses -1 as a valid hash, so -1 means that
    // an exception is set.
    if (PyObject_Hash(name.ptr()) == -1) throw nb::python_error();
    return std::nullopt;
}

}  // namespace

NB_MODULE(linux, m) {
    py::init_module(m);
    // nanobind needs a base class to be registered before a class derives from it, so this import
    // must come before the class_ calls below.
    nb::module_ base = py::import(kBaseModule);
    m.doc() = "Linux V4L2 backend: camera enumeration, capture arguments and camera controls.";

    m.attr("_IOC_NONE") = live::kIocNone;
    m.attr("_IOC_WRITE") = live::kIocWrite;
    m.attr("_IOC_READ") = live::kIocRead;
    m.attr("_SIZE_QUERYCAP") = live::kSizeQuerycap;
    m.attr("_SIZE_CONTROL") = live::kSizeControl;
    m.attr("V4L2_CAP_VIDEO_CAPTURE") = live::kCapVideoCapture;
    m.def("_IOC", [](nb::handle direction, const std::string& type_, nb::handle nr, nb::handle size) {
        // The length is counted in UTF-8 bytes, so a single ASCII character passes and a character
        // that encodes to two bytes is refused.
        if (type_.size() != 1) throw TypeError("ord() expected a character, but string of length " +
                                               std::to_string(type_.size()) + " found");
        // Python integers: nothing is masked, so no width limit either.
        nb::object d = nb::steal(PyNumber_Lshift(direction.ptr(), nb::int_(30).ptr()));
        if (!d.is_valid()) throw nb::python_error();
        nb::object s = nb::steal(PyNumber_Lshift(size.ptr(), nb::int_(16).ptr()));
        if (!s.is_valid()) throw nb::python_error();
        // The cast to uint8_t keeps the byte non-negative before the shift: 'V' is 0x56 and gives
        // 0x5600.
        nb::object t = nb::int_(int(uint8_t(type_[0])) << 8);
        // Each step runs only if the one before succeeded, and a failure leaves r null for the
        // single check at the end. Example: direction 2, type 'V', nr 0 and size 104 give
        // 0x80000000 | 0x680000 | 0x5600 = 0x80685600, the value of VIDIOC_QUERYCAP.
        nb::object r = nb::steal(PyNumber_Or(d.ptr(), s.ptr()));
        if (r.is_valid()) r = nb::steal(PyNumber_Or(r.ptr(), t.ptr()));
        if (r.is_valid()) r = nb::steal(PyNumber_Or(r.ptr(), nr.ptr()));
        if (!r.is_valid()) throw nb::python_error();
        return r;
    }, nb::arg("direction"), nb::arg("type_"), nb::arg("nr"), nb::arg("size"));
    m.attr("VIDIOC_QUERYCAP") = live::kVidiocQuerycap;
    m.attr("VIDIOC_G_CTRL") = live::kVidiocGCtrl;
    m.attr("VIDIOC_S_CTRL") = live::kVidiocSCtrl;
    nb::dict ids;
    for (const auto& [name, id] : live::canonical_control_ids()) ids[name.c_str()] = id;
    m.attr("_CANONICAL_TO_V4L2_ID") = ids;

    m.attr("_DEV_ROOT") = "/dev";
    m.attr("_SYSFS_ROOT") = "/sys";

    m.def("_querycap", [](int fd) {
        live::Capability c;
        try {
            py::gil_scoped_release nogil;
            c = live::querycap(fd);
        } catch (const std::system_error& e) {
            // Leaving the try block has already taken the GIL back, which raising a Python
            // exception requires.
            raise_os_error(e, "");
        }
        return nb::make_tuple(c.driver, c.card, c.caps);
    }, nb::arg("fd"));

    m.def("_read_usb_iproduct", [](nb::handle dev_path_arg) {
        std::string dev_path = py::fs_path(dev_path_arg);
        std::string sys_root = setting("_SYSFS_ROOT");
        // Both paths are plain C++ strings by now; fetching the setting imports a module and so
        // has to come before the release.
        py::gil_scoped_release nogil;
        return live::read_usb_iproduct(dev_path, sys_root);
    }, nb::arg("dev_path"));

    nb::class_<LinuxCameraControls, CameraControls>(m, "_LinuxCameraControls",
                                                    "Camera controls of one V4L2 node, on a handle of their own.")
        .def("__init__", [](LinuxCameraControls* self, nb::handle os_id_arg) {
            std::string os_id = py::fs_path(os_id_arg);
            std::shared_ptr<live::ControlHandle> h;
            try {
                py::gil_scoped_release nogil;
                h = std::make_shared<live::ControlHandle>(os_id);
            } catch (const std::system_error& e) {
                raise_os_error(e, os_id);
            }
            // The C++ object is constructed only after the device has opened. If opening fails,
            // the Python object stays uninitialised and no half-built handle is left to close.
            new (self) LinuxCameraControls();
            self->h = std::move(h);
        }, nb::arg("os_id"))
        .def_prop_ro("_os_id", [](const LinuxCameraControls& c) { return py::fs_text(c.h->os_id()); })
        .def_prop_ro("_fd", [](const LinuxCameraControls& c) { return c.h->fd(); })
        .def("get", [](LinuxCameraControls& c, nb::handle name) -> std::optional<double> {
            std::optional<std::string> n = control_name(name);
            if (!n) return std::nullopt;
            // The copy is made under the GIL and keeps the ControlHandle alive while the device
            // call runs without it. set and close do the same.
            auto h = c.h;
            py::gil_scoped_release nogil;
            return h->get(*n);
        }, nb::arg("name").none())
        .def("set", [](LinuxCameraControls& c, nb::handle name_obj, nb::handle value) {
            std::optional<std::string> n = control_name(name_obj);
            // An unknown name therefore gives False even with a value such as "abc", while a known
            // name with that value raises TypeError.
            if (!n || !live::control_id(*n)) return false;  // the value is not examined
            const std::string& name = *n;
            int32_t v = control_value(value);
            auto h = c.h;
            py::gil_scoped_release nogil;
            return h->set(name, v);
        }, nb::arg("name").none(), nb::arg("value").none())
        .def("close", [](LinuxCameraControls& c) {
            auto h = c.h;
            py::gil_scoped_release nogil;
            h->close();
        });

    nb::class_<LinuxBackend, PlatformBackend>(m, "LinuxBackend", "The platform backend on Linux (V4L2).")
        .def(nb::init<>())
        .def("av_open_args", [](nb::handle, nb::handle os_id, nb::handle mode) {
            // The GIL stays held here, since mode is still a Python object when it is passed on.
            live::CaptureArgs a = native_av_open_args(py::fs_path(os_id), mode);
            nb::dict opts;
            for (const auto& [k, v] : a.options) opts[k.c_str()] = v;
            return nb::make_tuple(py::fs_text(a.url), a.format, opts);
        }, nb::arg("os_id"), nb::arg("mode"))
        .def("list_cameras", [](nb::handle) {
            std::string dev = setting("_DEV_ROOT"), sys = setting("_SYSFS_ROOT");
            std::vector<live::VideoDevice> found;
            {
                py::gil_scoped_release nogil;
                // The scan fills C++ records only; the Python list is built after this block, when
                // the GIL is held again.
                found = live::list_cameras(dev, sys);
            }
            // VideoDeviceInfo takes keyword arguments only, so the fields are passed by name
            // below.
            nb::object info = py::import(kBaseModule).attr("VideoDeviceInfo");
            nb::list out;
            for (const auto& d : found)
                out.append(info("os_id"_a = py::fs_text(d.os_id), "name"_a = d.name, "serial"_a = d.serial));
            return out;
        })
        .def("open_controls", [](nb::handle, nb::handle os_id, nb::handle) {
            // The class is looked up in the module at each call, so a replacement assigned to that
            // attribute takes effect.
            return py::import(kLinuxModule).attr("_LinuxCameraControls")(os_id);
        }, nb::arg("os_id"), nb::arg("serial").none() = nb::none());
    // Set on the class, so both values can be read without an instance and are inherited by
    // subclasses.
    m.attr("LinuxBackend").attr("av_input_format") = "v4l2";
    m.attr("LinuxBackend").attr("clock_domain") = "linux_monotonic";

    m.def("_setup_cuda_linux_preload", []() {
        // Only the interpreter's own site folders are searched.
        nb::module_ site = nb::module_::import_("site");
        nb::module_ os_path = nb::module_::import_("os.path");
        nb::list roots;
        for (nb::handle p : site.attr("getsitepackages")()) roots.append(p);
        nb::object user = site.attr("getusersitepackages")();
        // The user folder goes last and is skipped when None or empty, which would not give a
        // usable root for the join.
        if (!user.is_none() && nb::len(user) > 0) roots.append(user);
        bool found = false;
        for (nb::handle r : roots) {
            // For a root /x this tests /x/nvidia/cudnn/lib. The first hit ends the search, and
            // only its existence matters: the path is not passed on.
            nb::object lib = os_path.attr("join")(r, "nvidia", "cudnn", "lib");
            if (nb::cast<bool>(os_path.attr("isdir")(lib))) {
                found = true;
                break;
            }
        }
        // Without the folder, onnxruntime is not even imported, which spares that cost.
        if (!found) return;
        try {
            nb::module_ ort = nb::module_::import_("onnxruntime");
            ort.attr("preload_dlls")("cuda"_a = true, "cudnn"_a = true);
        } catch (nb::python_error& e) {
            // The preload is optional: a missing onnxruntime, or one without preload_dlls, is
            // ignored. KeyboardInterrupt and SystemExit do not derive from Exception and are
            // passed on.
            if (!e.matches(PyExc_Exception)) throw;
        }
    });
}
