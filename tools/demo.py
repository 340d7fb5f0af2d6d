"""Demonstration of the native modules: builds a sample block, decodes it and
encodes it back, printing what it holds."""
import recording


def main():
    store = recording.RecordingData(device=3, time_stamp=1000.0, sample_rate=250)
    for i, value in enumerate([120, -45, 3000, 7, -32000]):
        store.append_data(1 + i % 2, value)
    store.append_data(2, None)  # an absent value
    block = store.encode()
    print("encoded block: %d bytes, format %d, %d samples" % (len(block), block[0], len(store)))
    print("  " + block.hex())
    decoded = recording.RecordingData.decode(block)
    print("decoded: device %d, time stamp %.1f us, %d samples/s, width %d bytes, channels %s"
          % (decoded.device, decoded.time_stamp, decoded.sample_rate, decoded.data_width, decoded.channels()))
    for time, channel, value in decoded:
        print("  t=%9.1f us  channel %d  value %s" % (time, channel, value))
    assert decoded.encode() == block
    print("re-encoded block is identical")


if __name__ == "__main__":
    main()
