"""Seeds for fuzz_meta_reader: each meta file of the writer's recordings
followed by the data files it lists, as the target reads its input."""
import sys

from writer_recordings import recordings, write_seeds

write_seeds(sys.argv[1], [(name, meta + b"".join(files)) for name, meta, files in recordings()])
