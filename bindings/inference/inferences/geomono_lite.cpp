// nyro_camera_sdk.inference.inferences.geomono_lite: GeomonoLiteInference,
// monocular metric depth, registered as "geomono-lite".
#include "inference/inference_py.hpp"
#include "nyro/inference/mono_models.hpp"

using namespace nyro;
using namespace nyro::inference;

// Binds a left-eye depth network through the shared neural binder, with its input size and output
// name as class attributes, and adds its own set_intrinsics before registering it.
NB_MODULE(geomono_lite, m) {
    py::init_inference_module(m, {"nyro_camera_sdk.calibration.base"});
    m.doc() = "GeomonoLiteInference: metric depth in metres from the left eye, scaled to the canvas focal length.";

    using T = GeomonoLiteInference;
    py::set_blob_constants(m, T::kBlobMean, T::kBlobScale);

    // Construction reads INPUT_SIZE and OUTPUT_NAME from the instance's Python type, so a subclass
    // can replace either one.
    auto cls = py::bind_neural_class<T, NeuralMonoInferenceBase>(
        m, "GeomonoLiteInference",
        "Monocular metric depth: the network's depth at a 1000 px focal length, brought to the canvas's own.",
        "The one ViT-Small export.", true,
        {{"INPUT_SIZE", py::canvas_to_py(T::kInputSize)}, {"OUTPUT_NAME", nb::str(T::kOutputName)}});
    // With fx = 400 and fy = 900 the focal length is 600. C++ callers reach a Python override
    // through the trampoline, which passes fx, fy, cx and cy by keyword, so an override must keep
    // those names.
    cls.def("set_intrinsics",
            [](T& s, double fx, double fy, double cx, double cy) { s.T::set_intrinsics(fx, fy, cx, cy); },
            nb::arg("fx"), nb::arg("fy"), nb::arg("cx"), nb::arg("cy"),
            "Uses sqrt(fx * fy) as the canvas focal length; focal lengths that are not finite and above zero "
            "are ignored.");
    py::register_class(m, "GeomonoLiteInference", T::kSlug);
}
