import recording


def test_module_registers_both_types():
    assert recording.RecordingData.__name__ == "RecordingData"
    assert recording.RecordingDataIter.__name__ == "RecordingDataIter"
    assert recording.RecordingData.__doc__ == "Recording Data Base"
    assert recording.RecordingDataIter.__doc__ == "Recording Data Iterator"
