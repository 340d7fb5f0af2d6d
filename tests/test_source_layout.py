"""The native sources' layout, from their #include lines (no build needed):
each folder of ext/ includes only what the table below allows it, the files
include each other without a circle, and so do a file and its header taken
together (the functions a .cpp file defines are declared in the header of
its name, so these are the calls between files), and the subjects of ext/qvs
(its subfolders) depend on each other in one direction only."""
import os
import re

import pytest

EXT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "ext")

# The folder of ext/ -> what its files may include: folders below ext/, or
# single headers by their path below ext/.
MAY_INCLUDE = {
    "core": {"core"},  # the format core includes no module
    "recording": {"core", "recording"},
    "export": {"core", "export"},
    "qvsspi": {"qvsspi", "core/pytype.h", "core/clock.h"},  # independent of the format
    "qvs": {"core", "qvs"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources():
    for folder, _, files in os.walk(EXT):
        for name in files:
            if name.endswith((".h", ".cpp")):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, EXT).replace(os.sep, "/"), path


def includes():
    """{file: [included file]}, paths below ext/: a quoted include names a
    file beside the includer or below ext/."""
    found = {}
    for name, path in sources():
        with open(path, encoding="utf-8") as f:
            text = f.read()
        targets = []
        for included in INCLUDE.findall(text):
            beside = os.path.normpath(os.path.join(os.path.dirname(name), included)).replace(os.sep, "/")
            target = beside if os.path.isfile(os.path.join(EXT, beside)) else included
            assert os.path.isfile(os.path.join(EXT, target)), "%s includes %s, which is not in ext/" % (name, included)
            targets.append(target)
        found[name] = targets
    return found


def circle(graph):
    """A circle of the graph {node: [node]} as a list of nodes, or None."""
    state, path = {}, []

    def visit(node):
        state[node] = "open"
        path.append(node)
        for other in graph.get(node, ()):
            if state.get(other) == "open":
                return path[path.index(other):] + [other]
            if other not in state:
                found = visit(other)
                if found:
                    return found
        state[node] = "done"
        path.pop()
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def graph_of(key):
    edges = {}
    for name, targets in includes().items():
        edges.setdefault(key(name), set()).update(key(t) for t in targets if key(t) != key(name))
    return edges


@pytest.mark.parametrize("folder", sorted(MAY_INCLUDE))
def test_each_folder_includes_only_what_it_may(folder):
    allowed = MAY_INCLUDE[folder]
    wrong = [(name, target) for name, targets in includes().items() if name.split("/")[0] == folder
             for target in targets if target.split("/")[0] not in allowed and target not in allowed]
    assert wrong == []


def test_every_folder_has_its_rule():
    assert {name.split("/")[0] for name, _ in sources()} <= set(MAY_INCLUDE)


def test_no_circle_of_includes_between_files():
    assert circle(graph_of(lambda name: name)) is None


def test_no_circle_of_calls_between_files():
    # A .cpp file and the header of its name are one unit.
    assert circle(graph_of(lambda name: os.path.splitext(name)[0])) is None


def test_each_source_of_qvs_native_implements_its_own_header():
    # What a .cpp file defines is declared in the header of its name, which
    # it includes first; only the entry, which declares nothing, has none.
    wrong = [name for name, targets in includes().items()
             if name.startswith("qvs/") and name.endswith(".cpp") and name != "qvs/native_module.cpp"
             and targets[:1] != [os.path.splitext(name)[0] + ".h"]]
    assert wrong == []


def test_the_subjects_of_qvs_native_depend_one_way():
    def subject(name):
        parts = name.split("/")
        if parts[0] != "qvs":
            return None
        return parts[1] if len(parts) > 2 else "(entry)"

    edges = {s: {t for t in targets if t is not None} for s, targets in graph_of(subject).items() if s is not None}
    assert circle(edges) is None, edges
    assert len(edges) > 1 and not edges.get("buffers")  # the subjects are there, the lowest includes none
