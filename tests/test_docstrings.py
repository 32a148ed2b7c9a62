"""What pydoc, IDEs and inspect show: a docstring that says what each public member of the main
classes does (not only its signature line), a docstring for every module, and constructor
signatures that inspect can read."""
import importlib
import inspect
import pathlib
import pkgutil

import pytest

import nyro_camera_sdk
from nyro_camera_sdk import _controls

_CLASSES = [
    ("nyro_camera_sdk.pipeline.range_chain", "RangeChain"),
    ("nyro_camera_sdk.pipeline.types", "FramePacket"),
    ("nyro_camera_sdk.pipeline.types", "PipelineMetrics"),
    ("nyro_camera_sdk.pipeline.types", "RecordingStatus"),
    ("nyro_camera_sdk.pipeline.types", "RecordingResult"),
    ("nyro_camera_sdk.pipeline.postprocessor", "Postprocessor"),
    ("nyro_camera_sdk.pipeline.metrics", "MetricsCollector"),
    ("nyro_camera_sdk.pipeline.recorder", "MkvRecorder"),
    ("nyro_camera_sdk.pipeline.capture_director", "CaptureDirector"),
    ("nyro_camera_sdk.sources.base", "FrameSource"),
    ("nyro_camera_sdk.sources.replay_feed", "ReplayFeed"),
    ("nyro_camera_sdk.sources.live_feed", "LiveFeed"),
    ("nyro_camera_sdk.sources.types", "RawFrame"),
    ("nyro_camera_sdk.sources.types", "DeviceProfile"),
    ("nyro_camera_sdk.calibration.base", "Calibration"),
    ("nyro_camera_sdk.calibration.base", "CanvasLayout"),
    ("nyro_camera_sdk.calibration.pinhole_lens", "PinholeLensCalibration"),
    ("nyro_camera_sdk.calibration.wideangle_lens", "WideangleLensCalibration"),
]

_FUNCTIONS = [
    ("nyro_camera_sdk.inference.registry", "build_inference"),
    ("nyro_camera_sdk.inference.registry", "register_inference"),
    ("nyro_camera_sdk.calibration.base", "register_calibration"),
    ("nyro_camera_sdk.calibration.base", "registered_polymorphic_names"),
    ("nyro_camera_sdk.sources.base", "resolve_source_arg"),
    ("nyro_camera_sdk.sources.base", "decode_to_bgr"),
]


def _what_it_says(member):
    """The text a member gives beyond its signature line; None for plain data."""
    if isinstance(member, _controls.Control):
        return member.label  # a control descriptor is described by its label
    if isinstance(member, (classmethod, staticmethod)):
        member = member.__func__
    if isinstance(member, property):
        member = member.fget
    sigs = getattr(member, "__nb_signature__", None)
    if isinstance(sigs, tuple):  # nanobind keeps the signature and the docstring apart
        return " ".join(doc or "" for _sig, doc, _defaults in sigs).strip()
    if callable(member) or hasattr(member, "__get__"):
        return inspect.cleandoc(getattr(member, "__doc__", None) or "")
    return None


def _public_members(cls):
    names = [n for n in dir(cls) if not n.startswith("_")] + ["__init__"]
    return {n: inspect.getattr_static(cls, n) for n in names if inspect.getattr_static(cls, n) is not
            getattr(object, n, None)}


def test_the_check_tells_a_bare_signature_from_a_docstring():
    from nyro_camera_sdk.pipeline import metrics, recorder

    assert _what_it_says(inspect.getattr_static(metrics._LatencyRing, "add")) == ""
    assert _what_it_says(inspect.getattr_static(recorder.MkvRecorder, "_path")) == ""  # a bare property
    assert "stage" in _what_it_says(inspect.getattr_static(metrics.MetricsCollector, "add_latency"))
    assert _what_it_says(3) is None


@pytest.mark.parametrize("module,name", _CLASSES, ids=[n for _, n in _CLASSES])
def test_every_public_member_says_what_it_does(module, name):
    cls = getattr(importlib.import_module(module), name)
    assert (cls.__doc__ or "").strip(), f"{name} has no class docstring"
    members = _public_members(cls)
    undocumented = sorted(n for n, m in members.items() if _what_it_says(m) == "")
    assert undocumented == [], f"{name}: members with no more than a signature line"


@pytest.mark.parametrize("module,name", _FUNCTIONS, ids=[n for _, n in _FUNCTIONS])
def test_every_public_function_says_what_it_does(module, name):
    assert _what_it_says(getattr(importlib.import_module(module), name))


def test_depth_field_states_units_type_and_lifetime():
    from nyro_camera_sdk.pipeline.types import FramePacket

    text = _what_it_says(inspect.getattr_static(FramePacket, "depth"))
    for fact in ("metres", "float32", "0 where there is no depth", "after stop"):
        assert fact in text


def _all_modules():
    names = ["nyro_camera_sdk"]
    pkg_dir = pathlib.Path(nyro_camera_sdk.__file__).parent
    for info in pkgutil.walk_packages([str(pkg_dir)], "nyro_camera_sdk."):
        if not info.name.rsplit(".", 1)[-1].startswith("libnyro"):
            names.append(info.name)
    return names


@pytest.mark.parametrize("name", _all_modules())
def test_every_module_has_a_docstring(name):
    assert (importlib.import_module(name).__doc__ or "").strip()


def test_constructor_signature_of_the_pipeline():
    from nyro_camera_sdk.pipeline.range_chain import RangeChain

    sig = inspect.signature(RangeChain)
    params = sig.parameters
    assert list(params)[:3] == ["source", "inference", "enable_raw"]
    assert params["source"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert params["source"].default is None
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in list(params.values())[1:])
    assert (params["max_output_queue"].default, params["output_drop_policy"].default) == (4, "drop_oldest")
    assert "FrameSource" in params["source"].annotation and "PathLike" in params["source"].annotation
    with pytest.raises(TypeError):
        sig.bind("a.mkv", ("semiglobal", "360x640"))  # the inference is keyword-only


@pytest.mark.parametrize("module,name,call", [
    ("nyro_camera_sdk.sources.replay_feed", "ReplayFeed", ("x.mkv", "every_frame", True)),
    ("nyro_camera_sdk.pipeline.recorder", "MkvRecorder", ("a.mkv", 2, 1, "c", {}, int, dict, "m")),
    ("nyro_camera_sdk.calibration.pinhole_lens", "PinholeLensCalibration", ()),
    ("nyro_camera_sdk.pipeline.types", "RecordingResult", ()),
])
def test_constructor_signatures_bind_like_the_constructor(module, name, call):
    cls = getattr(importlib.import_module(module), name)
    sig = inspect.signature(cls)
    if name == "RecordingResult":
        sig.bind(path="a.mkv", frames=3)
        with pytest.raises(TypeError):
            sig.bind("a.mkv")  # every field is keyword-only
    else:
        sig.bind(*call)
        with pytest.raises(TypeError):
            sig.bind(*call, *range(20))


def test_python_subclasses_keep_their_own_signature():
    from nyro_camera_sdk.pipeline.range_chain import RangeChain

    class Own(RangeChain):
        def __init__(self, path, *, depth=2):
            super().__init__(path, pipeline_depth=depth)

    class Inherited(RangeChain):
        pass

    assert str(inspect.signature(Own)) == "(path, *, depth=2)"
    assert inspect.signature(Inherited) == inspect.signature(RangeChain)
