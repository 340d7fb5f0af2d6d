"""One call that the stubs must refuse: the wheel suite runs mypy on it and
wants exactly this error, a text path where the export takes bytes."""
import export

export.export_txt("recording.qvrm", b"recording.txt")
