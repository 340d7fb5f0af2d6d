"""``python3 -m qvs.cli``: the qvs command, as ``python3 -m qvs``."""
import sys

from . import main

sys.exit(main())
