"""Companion package of the recording modules."""
# The package's native part may lie in another folder named qvs on the path
# (a build tree's ext/arrays/qvs): take such folders in as portions.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)
