"""One call that qvs's annotations must refuse: the wheel suite runs mypy
on it and wants exactly this error, a text where to_numpy takes channel
numbers."""
import qvs

qvs.open("recording.qvrm").to_numpy(channels="0")
