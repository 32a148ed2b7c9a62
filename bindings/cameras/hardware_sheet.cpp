// nyro_camera_sdk.cameras.hardware_sheet: the catalogue's records, its
// registry of camera models and the look-up of a model by SKU.
#include "cameras/sheet_object.hpp"
#include "common/records.hpp"
#include "nyro/catalogue/hardware_sheet.hpp"

using namespace nyro;
using namespace nyro::catalogue;
using nyro::py::value_from_py;
using nyro::py::value_to_py;
using nyro::py::cameras::SheetObject;

namespace {

// The Python type name for error messages: the value 5 gives "int".
std::string cls_name(nb::handle o) {
    return nb::cast<std::string>(nb::handle(Py_TYPE(o.ptr())).attr("__name__"));
}

// Converts the enum_values argument; None means no entries. Each item goes through tuple(), so a
// list such as [1, "Manual"] works as well as a tuple, and the size is checked before either
// element is read. Labels are turned into text, values go through value_from_py.
std::vector<controls::EnumEntry> enum_entries(nb::handle seq) {
    std::vector<controls::EnumEntry> out;
    if (seq.is_none()) return out;
    for (nb::handle item : seq) {
        nb::tuple pair = nb::tuple(item);
        if (pair.size() != 2) throw ValueError("enum_values must be (value, label) pairs");
        out.push_back({value_from_py(pair[0]), py::py_str(pair[1])});
    }
    return out;
}

// Copies the C++ records out of a Python iterable, in its order. The order matters, because an
// index found in the copy is later used on the Python sequence.
std::vector<CaptureMode> modes_from(nb::handle seq) {
    std::vector<CaptureMode> out;
    for (nb::handle item : seq) {
        CaptureMode* m = nullptr;
        // try_cast reports a wrong type as false instead of throwing, and None can convert to a
        // null pointer, hence the second test before the pointer is used.
        if (!nb::try_cast(item, m) || !m) throw TypeError("HardwareSheet modes hold CaptureMode records, got " + cls_name(item));
        out.push_back(*m);
    }
    return out;
}

// Works as modes_from does, for both control tables; `field` only tells the user in the error
// message which of the two held the bad item.
std::vector<CameraControl> controls_from(nb::handle seq, const char* field) {
    std::vector<CameraControl> out;
    for (nb::handle item : seq) {
        CameraControl* c = nullptr;
        if (!nb::try_cast(item, c) || !c)
            throw TypeError(std::string("HardwareSheet ") + field + " hold CameraControl records, got " + cls_name(item));
        out.push_back(*c);
    }
    return out;
}

std::vector<std::string> skus_from(nb::handle seq) {
    std::vector<std::string> out;
    for (nb::handle item : seq) {
        // SKUs are matched as exact text, so a number is refused here rather than converted.
        if (!PyUnicode_Check(item.ptr())) throw TypeError("HardwareSheet skus hold texts, got " + cls_name(item));
        out.push_back(nb::cast<std::string>(item));
    }
    return out;
}

// Works on any Python sequence. PySequence_GetItem returns a new reference, which steal takes
// over, or null with a Python error set; pass the result through checked() before using it.
nb::object item_at(const nb::object& seq, std::size_t i) {
    return nb::steal(PySequence_GetItem(seq.ptr(), Py_ssize_t(i)));
}

// Turns a null result into the pending Python exception. A null must come with an error already
// set, because python_error picks up the current one.
nb::object checked(nb::object o) {
    if (!o.is_valid()) throw nb::python_error();
    return o;
}

}  // namespace

NB_MODULE(hardware_sheet, m) {
    py::init_module(m);
    // This import has to precede the class bindings: CameraControl names controls::Spec as its
    // base, and nanobind needs a base bound before a class that derives from it.
    py::import("nyro_camera_sdk._controls");
    m.doc() = "Camera catalogue: capture modes, camera controls, hardware sheets and the SKU registry.";

    // --- CaptureMode ---------------------------------------------------------------
    nb::class_<CaptureMode>(m, "CaptureMode", "One capture configuration of a camera.")
        .def("__init__",
             [](CaptureMode* self, int64_t width, int64_t height, nb::handle fps, std::string fourcc, bool stereo,
                bool is_default, bool is_supported) {
                 new (self) CaptureMode();
                 self->width = width;
                 self->height = height;
                 // A whole rate given as an integer (int, NumPy integer) stays one;
                 // a float stays a float (30.0).
                 self->whole_fps = PyIndex_Check(fps.ptr());
                 // The rate is held as a double either way and whole_fps alone remembers the type
                 // given: 30 reads back as the int 30, 30.0 as the float 30.0. PyIndex_Check tests
                 // for __index__, which bool has too.
                 self->fps = py::py_float(fps);
                 self->fourcc = std::move(fourcc);
                 self->stereo = stereo;
                 self->is_default = is_default;
                 self->is_supported = is_supported;
             },
             nb::arg("width"), nb::arg("height"), nb::arg("fps"), nb::arg("fourcc"), nb::arg("stereo"),
             nb::arg("is_default") = false, nb::arg("is_supported") = true)
        .def_ro("width", &CaptureMode::width)
        .def_ro("height", &CaptureMode::height)
        .def_prop_ro("fps", [](const CaptureMode& c) -> nb::object {
            // From the double itself: exact for every whole rate, whatever its size.
            if (c.whole_fps) return nb::steal(PyLong_FromDouble(c.fps));
            return nb::float_(c.fps);
        })
        .def_ro("fourcc", &CaptureMode::fourcc)
        .def_ro("stereo", &CaptureMode::stereo)
        .def_ro("is_default", &CaptureMode::is_default)
        .def_ro("is_supported", &CaptureMode::is_supported)
        .def_prop_ro("mono", &CaptureMode::mono, "True for a one-eye mode.")
        .def_prop_ro("eye_w", &CaptureMode::eye_w, "Width of one eye.")
        .def_prop_ro("eye_h", &CaptureMode::eye_h, "Height of one eye.")
        .def_prop_ro("slug", &CaptureMode::slug, "The mode's text key, e.g. '1280x720@30/MJPG/stereo'.");
    // Only the constructor's fields are listed; mono, eye_w, eye_h and slug are derived from them.
    py::add_record_protocol(m.attr("CaptureMode"),
                            {"width", "height", "fps", "fourcc", "stereo", "is_default", "is_supported"});

    // --- CameraControl ---------------------------------------------------------------
    nb::class_<CameraControl, controls::Spec>(m, "CameraControl",
                                              "One camera control: a table row, or a runtime snapshot of it.")
        .def("__init__",
             [](CameraControl* self, std::string name, std::string label, std::string kind, std::string value_type,
                std::optional<std::string> unit, nb::handle enum_values, nb::handle def, nb::handle min,
                nb::handle max, nb::handle step, nb::handle current_value, std::optional<std::string> auto_companion,
                bool updatable_by_auto, bool writable) {
                 // Every value is kept as given: a bool control's default 1 stays the int 1.
                 auto entries = enum_entries(enum_values);
                 // The enum pairs are converted before this point, so a malformed pair raises
                 // before a record is constructed in the memory nanobind supplies.
                 new (self) CameraControl();
                 self->name = std::move(name);
                 self->label = std::move(label);
                 self->kind = std::move(kind);
                 self->value_type = std::move(value_type);
                 self->unit = std::move(unit);
                 self->enum_values = std::move(entries);
                 self->default_value = value_from_py(def);
                 self->min = value_from_py(min);
                 self->max = value_from_py(max);
                 self->step = value_from_py(step);
                 self->current_value = value_from_py(current_value);
                 self->auto_companion = std::move(auto_companion);
                 self->updatable_by_auto = updatable_by_auto;
                 self->writable = writable;
             },
             nb::kw_only(), nb::arg("name") = "", nb::arg("label") = "", nb::arg("kind") = "",
             nb::arg("value_type") = "", nb::arg("unit").none() = nb::none(),
             nb::arg("enum_values").none() = nb::none(), nb::arg("default").none() = nb::none(),
             nb::arg("min").none() = nb::none(), nb::arg("max").none() = nb::none(),
             nb::arg("step").none() = nb::none(), nb::arg("current_value").none() = nb::none(),
             nb::arg("auto_companion").none() = nb::none(), nb::arg("updatable_by_auto") = true,
             nb::arg("writable") = true)
        .def_prop_ro("current_value", [](const CameraControl& c) { return value_to_py(c.current_value); })
        .def_ro("auto_companion", &CameraControl::auto_companion)
        .def_ro("updatable_by_auto", &CameraControl::updatable_by_auto)
        .def_ro("writable", &CameraControl::writable);
    // The fields from name to step have no property in this class binding; they are read through
    // the controls::Spec base.
    py::add_record_protocol(m.attr("CameraControl"),
                            {"name", "label", "kind", "value_type", "unit", "enum_values", "default", "min", "max",
                             "step", "current_value", "auto_companion", "updatable_by_auto", "writable"});

    // --- HardwareSheet ---------------------------------------------------------------
    nb::class_<SheetObject>(m, "HardwareSheet", "One camera model: its capture modes, control tables and SKUs.")
        .def("__init__",
             [](SheetObject* self, nb::object modes, nb::object controls, nb::object windows_controls,
                nb::object skus) {
                 // Builds the C++ sheet from copies of the records while the Python arguments are
                 // still intact; the moves below must come after it. Both forms are kept: the core
                 // answers searches, and the Python objects are what the properties return. The
                 // two must stay in step, since an index from the core is applied to the Python
                 // sequence.
                 auto core = std::make_shared<const HardwareSheet>(
                     make_modes(modes_from(modes)), make_controls(controls_from(controls, "controls")),
                     make_controls(controls_from(windows_controls, "windows_controls")), make_skus(skus_from(skus)));
                 new (self) SheetObject{std::move(modes), std::move(controls), std::move(windows_controls),
                                        std::move(skus), std::move(core)};
             },
             nb::arg("modes"), nb::arg("controls"), nb::arg("windows_controls") = nb::tuple(),
             nb::arg("skus") = nb::tuple(),
             nb::sig("def __init__(self, modes: tuple[CaptureMode, ...], controls: tuple[CameraControl, ...], "
                     "windows_controls: tuple[CameraControl, ...] = (), skus: tuple[str, ...] = ()) -> None"))
        .def_prop_ro("modes", [](const SheetObject& s) { return s.modes; })
        .def_prop_ro("controls", [](const SheetObject& s) { return s.controls; })
        .def_prop_ro("windows_controls", [](const SheetObject& s) { return s.windows_controls; })
        .def_prop_ro("skus", [](const SheetObject& s) { return s.skus; })
        .def_prop_ro("platform_controls", [](const SheetObject& s) {
            // The host is asked at every call (sys.platform), not once at load.
            std::string platform = nb::cast<std::string>(py::import("sys").attr("platform"));
            // The core only decides which table applies; the result is the Python object given to
            // the constructor, not a new tuple.
            return s.core->uses_windows_controls(platform) ? s.windows_controls : s.controls;
        }, "The control table of the host platform.")
        .def_prop_ro("default_mode", [](const SheetObject& s) {
            std::size_t i;
            {
                // The search touches C++ data alone, so other Python threads may run meanwhile.
                // The inner block ends before item_at because that call needs the GIL again; if
                // the search throws, the destructor takes the GIL back before the error becomes a
                // Python one.
                py::gil_scoped_release unlocked;
                i = s.core->default_mode_index();
            }
            // Returns the caller's own CaptureMode object at that position, so identity with the
            // entry in `modes` holds.
            return checked(item_at(s.modes, i));
        }, "The one mode flagged as default.")
        .def("get_mode", [](const SheetObject& s, const std::string& slug) {
            std::size_t i;
            {
                // The slug is already a C++ string here, so comparing it needs no Python object
                // and the GIL can be released.
                py::gil_scoped_release unlocked;
                i = s.core->mode_index(slug);
            }
            return checked(item_at(s.modes, i));
        }, nb::arg("slug"), "The mode whose slug equals `slug`.");
    py::add_record_protocol(m.attr("HardwareSheet"), {"modes", "controls", "windows_controls", "skus"});

    // --- the models --------------------------------------------------------------------
    // The record types exist now; the model modules take them from this
    // (still loading) module and build their sheets.
    struct Model {
        const char* module;
        const char* constant;
    };
    // The order here is the registry order, and spec_by_sku returns the first match, so it decides
    // which sheet wins if two share a SKU. A new camera model needs a row with its module and the
    // constant that module sets.
    const Model models[] = {
        {"nyro_camera_sdk.cameras.nyro_arden", "NYRO_ARDEN"},
        {"nyro_camera_sdk.cameras.nyro_brisk", "NYRO_BRISK"},
        {"nyro_camera_sdk.cameras.nyro_corvid", "NYRO_CORVID"},
        {"nyro_camera_sdk.cameras.nyro_solo", "NYRO_SOLO"},
        {"nyro_camera_sdk.cameras.nyro_solo_lite", "NYRO_SOLO_LITE"},
    };
    nb::list sheets;
    // This runs after the three record classes are bound because the imported modules use them. A
    // module that fails to import, or lacks its constant, makes the load of the catalogue fail as
    // well.
    for (const Model& model : models) sheets.append(py::import(model.module).attr(model.constant));
    // The same tuple becomes REGISTRY and the default argument of spec_by_sku. The default is
    // fixed at load, so assigning another tuple to REGISTRY later does not change what a call
    // without `registry` searches.
    nb::tuple registry(sheets);
    m.attr("REGISTRY") = registry;

    m.def("spec_by_sku", [](nb::handle sku, nb::handle registry) -> nb::object {
        // None or a value of another type is a miss, not an error.
        if (!PyUnicode_Check(sku.ptr())) return nb::none();
        std::string text = nb::cast<std::string>(sku);
        std::vector<nb::object> objects;
        std::vector<SheetPtr> cores;
        for (nb::handle sheet : registry) {
            // The two vectors grow together, so position i names the same sheet in both. They also
            // hold owning references, which keep the sheets alive while the GIL is released, even
            // if another thread changes the registry.
            cores.push_back(py::cameras::core_sheet(sheet));
            objects.push_back(nb::borrow(sheet));
        }
        std::vector<const HardwareSheet*> ptrs;
        // find_sheet takes plain pointers; they stay valid because `cores` outlives the search.
        for (const auto& c : cores) ptrs.push_back(c.get());
        std::optional<std::size_t> i;
        {
            py::gil_scoped_release unlocked;
            i = find_sheet(text, ptrs);
        }
        // Copying the result changes a Python reference count, so it happens after the GIL is held
        // again. The sheet returned is the very object from the registry.
        return i ? objects[*i] : nb::none();
    }, nb::arg("sku").none(), nb::arg("registry") = registry,
       nb::sig("def spec_by_sku(sku: str | None, registry: collections.abc.Sequence[HardwareSheet] = REGISTRY) "
               "-> HardwareSheet | None"),
       "The first sheet of `registry` whose SKUs hold `sku` (whole, case-sensitive text), or None.");
}
