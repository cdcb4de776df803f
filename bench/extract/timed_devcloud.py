"""The dev cloud as tools/devcloud runs it, with one more member in the record
of each storage PUT: "done", the time its body had been read in full (before
the answer goes out). The record's own "time" is taken when the request's
head has arrived, so done - time is the part's transfer as the storage saw it.

    /usr/bin/python3 bench/extract/timed_devcloud.py ARGS...   (the dev cloud's own arguments)
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devcloud"))

import devcloud  # noqa: E402

_storage_put = devcloud.Handler.storage_put


def storage_put(self, path, query, entry):
    try:
        _storage_put(self, path, query, entry)
    finally:
        entry["done"] = time.time()


devcloud.Handler.storage_put = storage_put

if __name__ == "__main__":
    sys.exit(devcloud.main())
