"""Sums up the GoogleTest XML reports in a folder (one per test binary, as
ctest leaves them with GTEST_OUTPUT=xml:DIR/): how many test cases ran,
passed, were skipped or failed, naming the skipped and the failed ones.
    gtest_summary.py DIR"""

import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def main(folder):
    reports = sorted(Path(folder).glob("*.xml"))
    ran = failed = skipped = 0
    notes = []
    for report in reports:
        for case in ET.parse(report).getroot().iter("testcase"):
            if case.get("status") == "notrun":  # disabled
                continue
            ran += 1
            name = f"{report.stem}: {case.get('classname')}.{case.get('name')}"
            failure = case.find("failure")
            skip = case.find("skipped")
            if failure is not None:
                failed += 1
                notes.append(f"  failed  {name}")
            elif skip is not None or case.get("result") == "skipped":
                skipped += 1
                why = (skip.get("message") or "").strip().splitlines() if skip is not None else []
                notes.append(f"  skipped {name}" + (f" ({why[-1]})" if why else ""))
    print(f"{ran} test cases in {len(reports)} test binaries: {ran - skipped - failed} passed, "
          f"{skipped} skipped, {failed} failed")
    for n in notes:
        print(n)
    return 1 if failed or not reports else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
