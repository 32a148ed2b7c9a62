// nyro_camera_sdk.inference.registry: inferences by slug.
//
// The registry is this module's one dictionary (slug -> class), so C++
// classes and Python subclasses register and are found alike.
#include "common/common.hpp"

using namespace nyro;

namespace {

// Keeps one dictionary from slug to class, shared by reference between the decorator that fills it
// and the factory that reads it. The factory looks a slug up, loads the package's own inferences
// on a miss and tries again, then picks a variant and calls the class with arguments taken from
// that record. In this lookup a missing key gives an invalid object, while a failed one, such as
// an unhashable slug, raises Python's own error.
nb::object lookup(nb::dict registry, nb::handle slug) {
    PyObject* cls = PyDict_GetItemWithError(registry.ptr(), slug.ptr());  // borrowed
    if (!cls && PyErr_Occurred()) throw nb::python_error();
    return cls ? nb::borrow(cls) : nb::object();
}

std::string listing(nb::handle items) { return py::py_repr(nb::list(items)); }

}  // namespace

NB_MODULE(registry, m) {
    py::init_module(m);
    m.doc() = "The inference registry: register_inference and build_inference.";
    nb::dict registry;
    // The attribute and the lambdas below hold the same dictionary, so a change made from Python
    // shows in lookups, and clearing it in place empties it for all of them.
    m.attr("_registry") = registry;
    // The registry holds classes (Python ones too, with all they reference):
    // let them go at interpreter exit, before the extension modules are torn down.
    py::import("atexit").attr("register")(registry.attr("clear"));

    m.def(
        "register_inference",
        [registry](nb::str slug) {
            // Checked when the decorator is requested, before there is a class to change.
            if (nb::len(slug) == 0) throw ValueError("an inference slug must not be empty");
            return nb::cpp_function(
                [registry, slug](nb::handle cls) {
                    if (!PyType_Check(cls.ptr()))
                        throw TypeError("register_inference(" + py::py_repr(slug) + ") decorates a class; got " +
                                        py::py_repr(cls));
                    // Set before the class is stored, so a type that refuses the attribute raises
                    // here and leaves the registry as it was. A class registered under two slugs
                    // stays reachable by both, but its SLUG is the later one.
                    nb::setattr(cls, "SLUG", slug);
                    registry[slug] = cls;
                    return nb::borrow(cls);
                },
                nb::arg("cls"), nb::sig("def decorate(cls: type[nyro_camera_sdk.inference.base.DepthInferenceBase]) -> "
                                        "type[nyro_camera_sdk.inference.base.DepthInferenceBase]"),
                "Sets the class's SLUG, registers it and returns it; TypeError for anything but a class.");
        },
        nb::arg("slug"),
        nb::sig("def register_inference(slug: str) -> collections.abc.Callable[[type[nyro_camera_sdk.inference.base.DepthInferenceBase]], "
                "type[nyro_camera_sdk.inference.base.DepthInferenceBase]]"),
        "A class decorator: sets the class's SLUG, makes it known under `slug` (replacing an earlier class) and "
        "returns the class. ValueError for an empty slug.");

    m.def(
        "build_inference",
        [registry](nb::handle slug, nb::handle variant) {
            nb::object cls = lookup(registry, slug);
            if (!cls.is_valid()) {
                // The package's own inferences register when their modules load.
                py::import("nyro_camera_sdk.inference.inferences");
                // The import returns nothing useful here; it matters because loading those modules
                // fills the same dictionary.
                cls = lookup(registry, slug);
            }
            if (!cls.is_valid()) {
                // A new list, so sorting it for the message leaves the registry's own order alone.
                nb::list known = nb::list(registry.keys());
                known.sort();
                throw ValueError("unknown inference " + py::py_repr(slug) + "; available: " + listing(known));
            }
            nb::object chosen;
            nb::list slugs;
            for (nb::handle v : cls.attr("variants")()) {
                nb::object s = v.attr("slug");
                slugs.append(s);
                // The first match wins, but the loop runs on so that an error can list every slug.
                if (!chosen.is_valid() && s.equal(variant)) chosen = nb::borrow(v);
            }
            if (!chosen.is_valid())
                throw ValueError("unknown variant " + py::py_repr(variant) + " of inference " + py::py_repr(slug) +
                                 "; available: " + listing(slugs));
            auto files = py::optional_attr(chosen, "files_to_download");
            // Tests truth, not just presence: an empty tuple of files falls through to the keyword
            // arguments below.
            if (files && py::py_bool(*files)) {
                // A model-file variant: the network's canvas, with the variant to fetch the files from.
                nb::object size = chosen.attr("configurations")["input_size"];
                // The size goes in by position and the whole record by keyword, matching the
                // neural __init__, which takes the slug and files from it.
                return cls(size, nb::arg("variant") = chosen);
            }
            auto kwargs = py::optional_attr(chosen, "inference_kwargs");
            if (kwargs && !kwargs->is_none()) {
                // dict() copies the record's mapping. For example, {"canvas_size": (480, 640)}
                // becomes cls(canvas_size=(480, 640)).
                nb::dict kw = nb::borrow<nb::dict>(nb::handle((PyObject*)&PyDict_Type)(*kwargs));
                return cls(**kw);
            }
            // Reached when the variant has neither files nor keyword arguments, so the class must
            // be constructible without any.
            return cls();
        },
        nb::arg("slug"), nb::arg("variant"),
        nb::sig("def build_inference(slug: str, variant: str) -> nyro_camera_sdk.inference.base.DepthInferenceBase"),
        "A new inference, not yet warmed up, of the class registered under `slug`, for the variant whose slug "
        "is `variant` (the package's own inferences load on first use). ValueError naming the available slugs or "
        "variants for an unknown one.");
}
