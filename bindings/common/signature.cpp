#include "common/signature.hpp"

#include <nanobind/eval.h>

namespace nyro::py {

namespace {

// The descriptor, in Python: it answers for the class it was made for and for subclasses that
// inherit its __init__, and raises AttributeError for any other class, so that inspect goes on
// to a Python subclass's own __init__.
constexpr char kSource[] = R"PY(
import ast, inspect, re

_DEFAULT = re.compile(r"\\(\d+)")


def _signature_of(fn):
    text, _doc, defaults = fn.__nb_signature__[0]
    defaults = defaults or ()
    source = _DEFAULT.sub(lambda m: "__nb_default_%s__" % m.group(1), text)
    tree = ast.parse(source + ": ...").body[0]

    def default(node):
        if node is None:
            return inspect.Parameter.empty
        if isinstance(node, ast.Name) and node.id.startswith("__nb_default_"):
            return defaults[int(node.id[len("__nb_default_"):-2])]
        try:
            return ast.literal_eval(node)
        except ValueError:
            return ast.unparse(node)

    def annotation(node):
        return inspect.Parameter.empty if node is None else ast.unparse(node)

    a = tree.args
    P = inspect.Parameter
    params = []
    positional = a.posonlyargs + a.args
    pos_defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for i, (arg, d) in enumerate(zip(positional, pos_defaults)):
        kind = P.POSITIONAL_ONLY if i < len(a.posonlyargs) else P.POSITIONAL_OR_KEYWORD
        params.append(P(arg.arg, kind, default=default(d), annotation=annotation(arg.annotation)))
    if a.vararg:
        params.append(P(a.vararg.arg, P.VAR_POSITIONAL, annotation=annotation(a.vararg.annotation)))
    for arg, d in zip(a.kwonlyargs, a.kw_defaults):
        params.append(P(arg.arg, P.KEYWORD_ONLY, default=default(d), annotation=annotation(arg.annotation)))
    if a.kwarg:
        params.append(P(a.kwarg.arg, P.VAR_KEYWORD, annotation=annotation(a.kwarg.annotation)))
    return inspect.Signature(params[1:])  # without self


class InitSignature:
    def __init__(self, owner):
        self._owner = owner
        self._sig = None

    def __get__(self, obj, objtype=None):
        init = self._owner.__dict__.get("__init__")
        if obj is not None or init is None or getattr(objtype, "__init__", None) is not init:
            raise AttributeError("__signature__")
        if self._sig is None:
            self._sig = _signature_of(init)
        return self._sig
)PY";

nb::handle descriptor_type() {
    // Made once per module and kept for the life of the process.
    static PyObject* type = [] {
        nb::dict scope;
        scope["__builtins__"] = nb::module_::import_("builtins");
        scope["__name__"] = "nyro_camera_sdk._signature";
        nb::exec(kSource, scope);
        return nb::object(scope["InitSignature"]).release().ptr();
    }();
    return type;
}

}  // namespace

void add_init_signature(nb::handle cls) { nb::setattr(cls, "__signature__", descriptor_type()(cls)); }

}  // namespace nyro::py
