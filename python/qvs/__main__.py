"""``python3 -m qvs``: the qvs command."""
import sys

from .cli import main

sys.exit(main())
