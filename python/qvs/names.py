"""Channel names and types given by the caller: the ``names=`` and
``types=`` of ``export_edf``, ``to_mne`` and ``to_dataframe``.

Each is a sequence in the order of the output's channels (None in it: that
channel's default) or a mapping from channel number; a mapping may name
channels of the recording that the output leaves out.  A name is any text
without control characters; the default is "ch N".  A type is one of MNE's
channel types (``TYPES``).  In EDF+ a channel with a type is labelled with
the standard texts' structure, the type's word, a space and the name
("EEG Fp1", "ECG ch 3"), in at most 16 printable ASCII characters; without
a type the label is the name.  Bad input is refused before anything is read
or written, with a ValueError of kind "layout".
"""
from __future__ import annotations

import operator
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Union

from . import errors

__all__ = ["TYPES", "EDF_LABEL_LENGTH", "edf_type_word", "Naming", "resolve", "default_name"]

# MNE's channel types (mne.io.pick.get_channel_type_constants of MNE 1.3).
TYPES = ("bio", "chpi", "csd", "dbs", "dipole", "ecg", "ecog", "eeg", "emg", "eog", "exci", "fnirs_cw_amplitude",
         "fnirs_fd_ac_amplitude", "fnirs_fd_phase", "fnirs_od", "gof", "grad", "gsr", "hbo", "hbr", "ias", "mag",
         "misc", "ref_meg", "resp", "seeg", "stim", "syst", "temperature")

# EDF's label field.
EDF_LABEL_LENGTH = 16

# The EDF+ standard texts' words for the types that have one; any other type
# is its name in capitals (as MNE's EDF reader takes "SEEG", "BIO", "MISC").
_EDF_WORDS = {"temperature": "Temp", "resp": "Resp", "mag": "MEG", "grad": "MEG", "ref_meg": "MEG"}

Given = Union[None, Sequence[Optional[str]], Mapping[int, Optional[str]]]


def default_name(channel: int) -> str:
    """A channel's name where none is given."""
    return "ch %d" % channel


def edf_type_word(kind: str) -> str:
    """The word that starts the EDF label of a channel of MNE type ``kind``."""
    return _EDF_WORDS.get(kind, kind.upper())


def _refuse(message: str) -> ValueError:
    return errors.attach(ValueError(message), errors.LAYOUT)


def _per_channel(given: Any, what: str, channels: Sequence[int], known: Iterable[int]) -> Dict[int, Any]:
    """{channel: entry} of ``given`` (a sequence in the order of
    ``channels`` or a mapping from channel number), None entries left out."""
    if given is None:
        return {}
    if isinstance(given, (str, bytes)):
        raise TypeError("%s must be a sequence in channel order or a mapping from channel number, not %s"
                        % (what, type(given).__name__))
    out: Dict[int, Any] = {}
    if isinstance(given, Mapping):
        known = set(channels) | set(known)
        for key, entry in given.items():
            try:
                channel = operator.index(key)
            except TypeError:
                raise TypeError("%s: channel numbers must be ints, not %s" % (what, type(key).__name__)) from None
            if channel not in known:
                raise _refuse("%s gives channel %d, which is not in the recording (channels %s)"
                              % (what, channel, ", ".join(str(c) for c in sorted(known)) or "none"))
            if channel in channels and entry is not None:
                out[channel] = entry
        return out
    entries = list(given)
    if len(entries) != len(channels):
        raise _refuse("%s has %d entr%s for %d channel%s (%s)" % (
            what, len(entries), "y" if len(entries) == 1 else "ies", len(channels), "" if len(channels) == 1 else "s",
            ", ".join(default_name(c) for c in channels)))
    return {c: e for c, e in zip(channels, entries) if e is not None}


class Naming:
    """The names and types of an output's channels: ``names`` {channel:
    name} of every channel, ``types`` {channel: MNE type} of those given
    one."""

    def __init__(self, names: Dict[int, str], types: Dict[int, str]) -> None:
        self.names, self.types = names, types

    def name(self, channel: int) -> str:
        return self.names.get(channel, default_name(channel))

    def edf_label(self, channel: int) -> str:
        kind = self.types.get(channel)
        return self.name(channel) if kind is None else "%s %s" % (edf_type_word(kind), self.name(channel))

    def edf_labels(self, channels: Sequence[int]) -> Dict[int, str]:
        """{channel: EDF label}, each checked against EDF's field."""
        labels = {}
        for c in channels:
            label = self.edf_label(c)
            if not all(" " <= ch <= "~" for ch in label):
                raise _refuse("the EDF label %r of channel %d is not printable ASCII, as EDF's header needs" % (label, c))
            if len(label) > EDF_LABEL_LENGTH:
                raise _refuse("the EDF label %r of channel %d has %d characters; EDF holds %d (the type's word, a "
                              "space and the name)" % (label, c, len(label), EDF_LABEL_LENGTH))
            labels[c] = label
        return labels


def resolve(names: Given, types: Given, channels: Sequence[int], known: Iterable[int] = ()) -> Naming:
    """The Naming of an output of ``channels`` (in its order) from the
    caller's ``names`` and ``types``; ``known``: the recording's other
    channels, which a mapping may name."""
    channels = list(channels)
    known = list(known)
    given_names = _per_channel(names, "names=", channels, known)
    given_types = _per_channel(types, "types=", channels, known)
    for c, name in given_names.items():
        if not isinstance(name, str):
            raise TypeError("names must be str, not %s (channel %d)" % (type(name).__name__, c))
        if not name.strip() or name != name.strip() or any(ch < " " or ch == "\x7f" for ch in name):
            raise _refuse("the name %r of channel %d is empty, has spaces at an end or control characters" % (name, c))
    for c, kind in given_types.items():
        if kind not in TYPES:
            raise _refuse("the type %r of channel %d is none of MNE's channel types (%s)" % (kind, c, ", ".join(TYPES)))
    naming = Naming(given_names, given_types)
    seen: Dict[str, int] = {}
    for c in channels:
        name = naming.name(c)
        if name in seen:
            raise _refuse("the name %r is given to channels %d and %d: each channel needs its own" % (name, seen[name], c))
        seen[name] = c
    return naming


def channels_of(given: Optional[Iterable[int]]) -> Optional[List[int]]:
    """An output's channel selection as a list, each once (None: all)."""
    return None if given is None else list(dict.fromkeys(operator.index(c) for c in given))


