"""Writes isoformat_cases.json: date-times and Python's isoformat() of each.

Run with Python 3.11: python3 isoformat_cases.py > isoformat_cases.json
"""
import json
from datetime import datetime, timedelta, timezone

offsets = [
    None,
    timedelta(0),
    timedelta(hours=5, minutes=30),
    timedelta(hours=-8),
    timedelta(hours=-3, minutes=-30),
    timedelta(hours=14),
    timedelta(hours=-23, minutes=-59, seconds=-59, microseconds=-999999),
    timedelta(minutes=1, seconds=5),
    timedelta(seconds=-1),
    timedelta(microseconds=7),
    timedelta(hours=1, microseconds=-1),
]
moments = [
    (2024, 5, 1, 10, 0, 0, 0),
    (1, 1, 1, 0, 0, 0, 0),
    (9999, 12, 31, 23, 59, 59, 999999),
    (2000, 2, 29, 7, 8, 9, 123),
    (1970, 1, 1, 0, 0, 0, 500000),
    (987, 6, 5, 4, 3, 2, 1),
]
cases = []
for moment in moments:
    for offset in offsets:
        tz = None if offset is None else timezone(offset)
        value = datetime(*moment, tzinfo=tz)
        cases.append({
            "datetime": list(moment),
            "utc_offset_us": None if offset is None else offset // timedelta(microseconds=1),
            "isoformat": value.isoformat(),
        })
print("[\n" + ",\n".join(json.dumps(case) for case in cases) + "\n]")
