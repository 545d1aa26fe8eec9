#!/usr/bin/env python3
"""Prints how long the tray program took for its main steps in an end-to-end
run, from the time stamps of its log (the same wall clock as the launch time
given): start-up to tray icon shown, announcement to camera connected.
Measured figures only; nothing is asserted here.

    timings.py LOG LAUNCH_TIME CAMERA_NAME
"""
import datetime
import re
import sys

FORMAT = "%Y.%m.%d %H:%M:%S.%f"


def main():
    log, launch, name = sys.argv[1:4]
    launched = datetime.datetime.strptime(launch, FORMAT)
    needles = {
        "tray": "[QVirtualCamera::Start]: hevc_available",  # logged right after the icon is shown
        "announced": "BrowseReply]: Add " + name,
        "connected": "On_ConnectionDone",
    }
    first = {}
    with open(log, errors="replace") as f:
        for line in f:
            m = re.match(r"(\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d{3}) ", line)
            if not m:
                continue
            for key, needle in needles.items():
                if key not in first and needle in line:
                    first[key] = datetime.datetime.strptime(m.group(1), FORMAT)

    def span(a, b):
        return f"{(b - a).total_seconds():.3f} s" if a and b else "not seen"

    print(f"   start-up to tray icon:            {span(launched, first.get('tray'))} (target 0.5 s)")
    print(f"   announcement to camera connected: {span(first.get('announced'), first.get('connected'))}")


if __name__ == "__main__":
    main()
