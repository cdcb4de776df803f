# Lets "python3 tools/devcloud" run the server.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from devcloud import main  # noqa: E402

sys.exit(main())
