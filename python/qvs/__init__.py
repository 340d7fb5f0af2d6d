"""A stored recording for people who work in Python: what it holds, its
samples as numpy arrays, and (``python3 -m qvs``) a command line that shows,
exports and plots it.

    import qvs
    rec = qvs.open("rec/recording.qvrm")
    print(rec.device_name, rec.device_address, rec.channels)
    print(rec.parameter("SAMPLE_RATE"))
    summary = rec.summary()            # reads the data files' block headers
    arrays = rec.to_numpy(channels=[0], start_ms=0, stop_ms=10000)

This module needs neither numpy nor matplotlib; only ``to_numpy`` and the
plot command do.  The public API is typed (the package has a py.typed
marker); numpy arrays are typed as Any, since numpy is optional.
"""
from __future__ import annotations

from ._version import version as __version__
from .damage import Damage, DamagedDataWarning, DataFileCheck
from .model import ChannelSummary, Parameter, Recording, Summary, open, package_version, unit_of

__all__ = ["open", "Recording", "Summary", "ChannelSummary", "Parameter", "unit_of", "package_version",
           "Damage", "DamagedDataWarning", "DataFileCheck", "__version__"]
