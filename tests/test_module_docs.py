"""Documentation strings and signatures of the three modules against their
type stubs (stubs/NAME-stubs/__init__.pyi): inspect.signature reads from each
public callable's text signature the parameters its stub declares,
constructors included, and what __doc__ shows once the text signature is
taken off is the stub's."""
import ast
import importlib
import io
import inspect
import os

import pytest

STUBS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "stubs")

MODULES = ["recording", "export", "qvsspi"]
P = inspect.Parameter


def exception_types(module):
    """{qualified name: type} of the module's public exception types."""
    return {module.__name__ + "." + name: obj for name, obj in vars(module).items()
            if not name.startswith("_") and isinstance(obj, type) and issubclass(obj, BaseException)}


def public_callables(module):
    """{qualified name: object} of the module's public functions and types and
    of the types' public methods, as the interpreter shows them (exception
    types, whose signature is their base's, apart)."""
    found = {}
    for name in dir(module):
        obj = getattr(module, name)
        if name.startswith("_") or not callable(obj) or module.__name__ + "." + name in exception_types(module):
            continue
        found[module.__name__ + "." + name] = obj
        if isinstance(obj, type):
            for attr in vars(obj):
                method = getattr(obj, attr)  # a static method as the function it wraps
                if not attr.startswith("_") and callable(method):
                    found["%s.%s.%s" % (module.__name__, name, attr)] = method
    return found


def stub_parameters(function, method):
    """[(name, kind, default)] a stub's function declares; positional-only
    parameters (self, and the names starting with two underscores) have the
    name None, as the interpreter's names for them are its own."""
    args = function.args
    positional_only = list(getattr(args, "posonlyargs", []))
    defaults = [P.empty] * (len(positional_only) + len(args.args) - len(args.defaults)) + [
        eval(compile(ast.Expression(d), "<stub>", "eval")) for d in args.defaults]
    params = []
    for i, arg in enumerate(positional_only + args.args):
        name = arg.arg
        pos_only = i < len(positional_only) or (method and i == 0) or (
            name.startswith("__") and not name.endswith("__"))
        params.append((None if pos_only else name, P.POSITIONAL_ONLY if pos_only else P.POSITIONAL_OR_KEYWORD,
                       defaults[i]))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        params.append((arg.arg, P.KEYWORD_ONLY,
                       P.empty if default is None else eval(compile(ast.Expression(default), "<stub>", "eval"))))
    assert args.vararg is None and args.kwarg is None, function.name
    return params


def stub_functions(name):
    """{qualified name: (kind, parameters)} of the stub of module `name`; kind
    is "function", "method", "static" or "init" (a type's __init__, whose
    parameters after self are the type's own), or "doc" under TYPE.__doc__
    with the first line of the type's documentation string."""
    with open(os.path.join(STUBS, name + "-stubs", "__init__.pyi")) as f:
        tree = ast.parse(f.read())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[name + "." + node.name] = ("function", stub_parameters(node, False))
        elif isinstance(node, ast.ClassDef):
            found[name + "." + node.name + ".__doc__"] = ("doc", ast.get_docstring(node).split("\n")[0])
            found[name + "." + node.name + ".__bases__"] = ("doc", tuple(getattr(b, "id", None) for b in node.bases))
            for item in node.body:
                if not isinstance(item, ast.FunctionDef):
                    continue
                decorators = {d.id for d in item.decorator_list if isinstance(d, ast.Name)}
                if "property" in decorators:
                    continue
                if item.name == "__init__":
                    found[name + "." + node.name] = ("init", stub_parameters(item, True)[1:])
                elif "staticmethod" in decorators:
                    found["%s.%s.%s" % (name, node.name, item.name)] = ("static", stub_parameters(item, False))
                else:
                    found["%s.%s.%s" % (name, node.name, item.name)] = ("method", stub_parameters(item, True))
    return found


def runtime_parameters(obj):
    params = []
    for p in inspect.signature(obj).parameters.values():
        name = None if p.kind == P.POSITIONAL_ONLY else p.name
        params.append((name, p.kind, p.default))
    return params


def typed(params):
    # True == 1 and 0 == 0.0: a default must match in type as well.
    return [(name, kind, type(default), default) for name, kind, default in params]


@pytest.mark.parametrize("name", MODULES)
def test_documentation_strings_follow_the_stubs(name):
    # A type's documentation string is the first line of its stub's, a
    # method's its qualified name; the module functions have none (an empty
    # one, which the interpreter gives as None).
    module = importlib.import_module(name)
    stubs = stub_functions(name)
    for qualified, obj in sorted(exception_types(module).items()):
        assert obj.__doc__.split("\n")[0] == stubs[qualified + ".__doc__"][1], qualified
        assert tuple(b.__name__ for b in obj.__bases__) == stubs[qualified + ".__bases__"][1], qualified
    for qualified, obj in sorted(public_callables(module).items()):
        kind = stubs[qualified][0]
        if isinstance(obj, type):
            expected = stubs[qualified + ".__doc__"][1]
        elif kind == "function":
            expected = None
        else:
            expected = qualified.split(".", 1)[1]
        assert obj.__doc__ == expected, qualified


@pytest.mark.parametrize("name", MODULES)
def test_signatures_match_the_stub(name):
    module = importlib.import_module(name)
    stubs = stub_functions(name)
    # Every public callable has its stub; the stub declares nothing the
    # module lacks (the slot methods, such as __len__, included).
    assert set(public_callables(module)) <= set(stubs)
    for qualified, (kind, params) in sorted(stubs.items()):
        if kind == "doc":
            continue
        obj = module
        for part in qualified.split(".")[1:]:
            obj = getattr(obj, part)
        assert typed(runtime_parameters(obj)) == typed(params), qualified


def test_signature_keywords_are_the_parsers(sim, tmp_path):
    # Each callable called with every parameter of its signature as a keyword:
    # the argument parser takes them all, so the names are the parser's.
    recording = importlib.import_module("recording")
    export = importlib.import_module("export")
    qvsspi = importlib.import_module("qvsspi")
    store = recording.RecordingData()
    store.append_data(1, 5)
    bus = qvsspi.Qvsspi(11, 10, miso=9)
    missing = os.fsencode(str(tmp_path / "missing.qvrm"))
    out = os.fsencode(str(tmp_path / "out"))
    calls = [
        (recording.RecordingData, dict(device=1, time_stamp=2.0, sample_rate=3, sample_rate_channel_upper_256=4,
                                       batch_number=5), None),
        (recording.RecordingDataIter, dict(data=store), None),
        (store.append_data, dict(channel=1, value=5), None),
        (store.in_time_range, dict(time_start=0.0, time_stop=1.0), None),
        (store.entry_iter, dict(time_start=0.0, time_stop=1.0), None),
        (recording.RecordingData.decode, dict(data=store.encode()), None),
        (recording.RecordingData.read_block, dict(file=io.BytesIO()), None),
        (export.export_csv, dict(meta=missing, export_path=out, channel=[0], duration=1, resample_rate=1,
                                 resample_method=1, include_header=True, shift_channel=True, progress=print,
                                 damaged="skip", counts={}), FileNotFoundError),
        (export.export_txt, dict(meta=missing, export_path=out, resample_rate=1, resample_method=1,
                                 shift_channel=True, progress=print, damaged="raise", counts=None), FileNotFoundError),
        (qvsspi.Qvsspi, dict(clk=11, mosi=10, miso=9, cs=(8,), cpol=True, cpha=True), None),
        (bus.set_cs, dict(cs=8, output=True), None),
        (bus.send_byte_transmit, dict(data=b"\x01"), None),
        (bus.send_byte_exchange, dict(data=b"\x01"), None),
    ]
    for function, kwargs, error in calls:
        assert sorted(inspect.signature(function).parameters) == sorted(kwargs), function
        if error is None:
            function(**kwargs)
        else:
            with pytest.raises(error):
                function(**kwargs)
