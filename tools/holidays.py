"""Write the bundled exchange holiday calendar from the hand-kept list below.

Run from the repository root:  python tools/holidays.py

CLOSURES holds every weekday on which the Taiwan stock exchange was or is
scheduled to be closed, taken from the exchange's yearly closure schedules and
its typhoon announcements.  Every Saturday and Sunday of the covered years is
added on top.  Keep the list in date order; a weekend closure needs no entry.

Since 2019 the Saturdays worked to make up a bridge day are no trading days.
Through 2018 the exchange traded on them (MAKE_UP_TRADING_SATURDAYS); they are
listed all the same: the module never fills Saturday minutes of stocks anyway,
and without them it would invent futures bars for the small hours of the
following Sunday.
"""

from __future__ import annotations

import csv
from datetime import date, timedelta
from pathlib import Path

FIRST_YEAR = 2017
# The last year the list covers: the exchange has published its schedule, or the year is settled
# by the rules noted in CLOSURES.
LAST_YEAR = 2027

CSV_PATH = (
    Path(__file__).resolve().parents[1]
    / "src/vulmer_pallix_backtest/static/holidays_search_from_2017.csv"
)

MAKE_UP_TRADING_SATURDAYS = {
    "2017-02-18",
    "2017-06-03",
    "2017-09-30",
    "2018-03-31",
    "2018-12-22",
}

NEW_YEAR = "New Year's Day"
NEW_YEAR_OBS = "New Year's Day (observed)"
LNY = "Lunar New Year"
LNY_SETTLE = "Lunar New Year: settlement only, no trading"
LNY_ADJ = "Lunar New Year (bridge day)"
LNY_EVE_EVE = "Lunar New Year (day before the eve)"
LNY_OBS = "Lunar New Year (observed)"
PEACE = "Peace Memorial Day"
PEACE_OBS = "Peace Memorial Day (observed)"
PEACE_ADJ = "Peace Memorial Day (bridge day)"
CHILDREN = "Children's Day"
CHILDREN_OBS = "Children's Day (observed)"
TOMB = "Tomb-Sweeping Day"
TOMB_OBS = "Tomb-Sweeping Day (observed)"
TOMB_ADJ = "Tomb-Sweeping Day (bridge day)"
LABOUR = "Labour Day"
LABOUR_OBS = "Labour Day (observed)"
DRAGON = "Dragon Boat Festival"
DRAGON_OBS = "Dragon Boat Festival (observed)"
DRAGON_ADJ = "Dragon Boat Festival (bridge day)"
MOON = "Mid-Autumn Festival"
MOON_OBS = "Mid-Autumn Festival (observed)"
MOON_ADJ = "Mid-Autumn Festival (bridge day)"
TEACHER_OBS = "Teachers' Day (observed)"
TEACHER = "Teachers' Day"
NATIONAL = "National Day"
NATIONAL_OBS = "National Day (observed)"
NATIONAL_ADJ = "National Day (bridge day)"
RETRO = "Retrocession Day"
RETRO_OBS = "Retrocession Day (observed)"
CONSTITUTION = "Constitution Day"
CONSTITUTION_OBS = "Constitution Day (observed)"

CLOSURES: list[tuple[str, str]] = [
    # How 2027 (ROC year 116) was settled. The tests cross-check this list with two calendar
    # packages: exchange_calendars' XTAI (4.13.4) and the holidays package's XTAI financial
    # calendar (0.111). Both close 01-01, 02-04, 02-05, 02-08, 02-09, 02-10, 03-01, 04-05,
    # 04-30, 06-09, 09-15, 09-28, 10-11 and 10-25, and so does this list. They disagree on
    # five weekdays, all closed here:
    #
    # - 02-02 and 02-03, settlement without trading (the holidays package closes them, XTAI
    #   trades them): the stock exchange holds no trading on the two weekdays before every
    #   Lunar New Year holiday, so that the T+2 settlement of the last trading day ends before
    #   it. It has done so in every year of this list, and its 2026 schedule says it in these
    #   words ("no trading in the market, settlement only"). The 2027 holiday begins on
    #   Thursday 02-04 (the day before the eve, a holiday since the 2025 act on memorial days
    #   and festivals), so Monday 02-01 is the last trading day, not 02-03.
    # - 04-06, Children's Day observed (holidays closes it, XTAI trades it): Children's Day,
    #   04-04, is a Sunday. The government's rule for holidays on a weekend (the directives on
    #   make-up days off as revised in June 2025: a Saturday's holiday is given on the working
    #   day before, a Sunday's on the working day after) gives it on the first working day
    #   after, which is Tuesday 04-06, since Monday 04-05 is Tomb-Sweeping Day.
    # - 12-24, Constitution Day observed (holidays closes it, XTAI trades it): 12-25 is a
    #   Saturday, so the same rule gives the Friday before.
    # - 12-31, New Year's Day 2028 observed (holidays closes it; XTAI's sessions end on
    #   12-30): 2028-01-01 is a Saturday, so the Friday before is closed, as 2021-12-31 was.
    #
    # The exchange's own 2027 schedule and the government's 2027 office calendar were not to
    # be found: the settlement days follow the exchange's unbroken practice, the other
    # closures the government's rule above, which the exchange's yearly schedules follow (its
    # 2026 schedule: "in line with the rules of the government agencies"). Lunar days one and
    # two (02-06, 02-07) fall on the weekend and are made up on 02-09 and 02-10 by the same
    # rule, which both packages agree with.
    # 2017
    ("2017-01-02", NEW_YEAR_OBS),
    ("2017-01-25", LNY_SETTLE),
    ("2017-01-26", LNY_SETTLE),
    ("2017-01-27", LNY),
    ("2017-01-30", LNY),
    ("2017-01-31", LNY),
    ("2017-02-01", LNY),
    ("2017-02-27", PEACE_ADJ),
    ("2017-02-28", PEACE),
    ("2017-04-03", CHILDREN_OBS),
    ("2017-04-04", TOMB),
    ("2017-05-01", LABOUR),
    ("2017-05-29", DRAGON_ADJ),
    ("2017-05-30", DRAGON),
    ("2017-10-04", MOON),
    ("2017-10-09", NATIONAL_ADJ),
    ("2017-10-10", NATIONAL),
    # 2018
    ("2018-01-01", NEW_YEAR),
    ("2018-02-13", LNY_SETTLE),
    ("2018-02-14", LNY_SETTLE),
    ("2018-02-15", LNY),
    ("2018-02-16", LNY),
    ("2018-02-19", LNY),
    ("2018-02-20", LNY),
    ("2018-02-28", PEACE),
    ("2018-04-04", CHILDREN),
    ("2018-04-05", TOMB),
    ("2018-04-06", TOMB_ADJ),
    ("2018-05-01", LABOUR),
    ("2018-06-18", DRAGON),
    ("2018-09-24", MOON),
    ("2018-10-10", NATIONAL),
    ("2018-12-31", "New Year's Eve (bridge day)"),
    # 2019
    ("2019-01-01", NEW_YEAR),
    ("2019-01-31", LNY_SETTLE),
    ("2019-02-01", LNY_SETTLE),
    ("2019-02-04", LNY),
    ("2019-02-05", LNY),
    ("2019-02-06", LNY),
    ("2019-02-07", LNY),
    ("2019-02-08", LNY_ADJ),
    ("2019-02-28", PEACE),
    ("2019-03-01", PEACE_ADJ),
    ("2019-04-04", CHILDREN),
    ("2019-04-05", TOMB),
    ("2019-05-01", LABOUR),
    ("2019-06-07", DRAGON),
    ("2019-08-09", "Typhoon Lekima"),
    ("2019-09-13", MOON),
    ("2019-09-30", "Typhoon Mitag"),
    ("2019-10-10", NATIONAL),
    ("2019-10-11", NATIONAL_ADJ),
    # 2020
    ("2020-01-01", NEW_YEAR),
    ("2020-01-21", LNY_SETTLE),
    ("2020-01-22", LNY_SETTLE),
    ("2020-01-23", LNY_ADJ),
    ("2020-01-24", LNY),
    ("2020-01-27", LNY),
    ("2020-01-28", LNY),
    ("2020-01-29", LNY),
    ("2020-02-28", PEACE),
    ("2020-04-02", CHILDREN_OBS),
    ("2020-04-03", TOMB_OBS),
    ("2020-05-01", LABOUR),
    ("2020-06-25", DRAGON),
    ("2020-06-26", DRAGON_ADJ),
    ("2020-10-01", MOON),
    ("2020-10-02", MOON_ADJ),
    ("2020-10-09", NATIONAL_OBS),
    # 2021
    ("2021-01-01", NEW_YEAR),
    ("2021-02-08", LNY_SETTLE),
    ("2021-02-09", LNY_SETTLE),
    ("2021-02-10", LNY_ADJ),
    ("2021-02-11", LNY),
    ("2021-02-12", LNY),
    ("2021-02-15", LNY),
    ("2021-02-16", LNY),
    ("2021-03-01", PEACE_OBS),
    ("2021-04-02", CHILDREN_OBS),
    ("2021-04-05", TOMB_OBS),
    ("2021-04-30", LABOUR_OBS),
    ("2021-06-14", DRAGON),
    ("2021-09-20", MOON_ADJ),
    ("2021-09-21", MOON),
    ("2021-10-11", NATIONAL_OBS),
    ("2021-12-31", NEW_YEAR_OBS),
    # 2022
    ("2022-01-27", LNY_SETTLE),
    ("2022-01-28", LNY_SETTLE),
    ("2022-01-31", LNY),
    ("2022-02-01", LNY),
    ("2022-02-02", LNY),
    ("2022-02-03", LNY),
    ("2022-02-04", LNY_ADJ),
    ("2022-02-28", PEACE),
    ("2022-04-04", CHILDREN),
    ("2022-04-05", TOMB),
    ("2022-05-02", LABOUR_OBS),
    ("2022-06-03", DRAGON),
    ("2022-09-09", MOON_OBS),
    ("2022-10-10", NATIONAL),
    # 2023
    ("2023-01-02", NEW_YEAR_OBS),
    ("2023-01-18", LNY_SETTLE),
    ("2023-01-19", LNY_SETTLE),
    ("2023-01-20", LNY_ADJ),
    ("2023-01-23", LNY),
    ("2023-01-24", LNY),
    ("2023-01-25", LNY),
    ("2023-01-26", LNY),
    ("2023-01-27", LNY_ADJ),
    ("2023-02-27", PEACE_ADJ),
    ("2023-02-28", PEACE),
    ("2023-04-03", TOMB_ADJ),
    ("2023-04-04", CHILDREN),
    ("2023-04-05", TOMB),
    ("2023-05-01", LABOUR),
    ("2023-06-22", DRAGON),
    ("2023-06-23", DRAGON_ADJ),
    ("2023-08-03", "Typhoon Khanun"),
    ("2023-09-29", MOON),
    ("2023-10-09", NATIONAL_ADJ),
    ("2023-10-10", NATIONAL),
    # 2024
    ("2024-01-01", NEW_YEAR),
    ("2024-02-06", LNY_SETTLE),
    ("2024-02-07", LNY_SETTLE),
    ("2024-02-08", LNY_ADJ),
    ("2024-02-09", LNY),
    ("2024-02-12", LNY),
    ("2024-02-13", LNY),
    ("2024-02-14", LNY),
    ("2024-02-28", PEACE),
    ("2024-04-04", CHILDREN),
    ("2024-04-05", TOMB),
    ("2024-05-01", LABOUR),
    ("2024-06-10", DRAGON),
    ("2024-07-24", "Typhoon Gaemi"),
    ("2024-07-25", "Typhoon Gaemi"),
    ("2024-09-17", MOON),
    ("2024-10-02", "Typhoon Krathon"),
    ("2024-10-03", "Typhoon Krathon"),
    ("2024-10-10", NATIONAL),
    ("2024-10-31", "Typhoon Kong-rey"),
    # 2025
    ("2025-01-01", NEW_YEAR),
    ("2025-01-23", LNY_SETTLE),
    ("2025-01-24", LNY_SETTLE),
    ("2025-01-27", LNY_ADJ),
    ("2025-01-28", LNY),
    ("2025-01-29", LNY),
    ("2025-01-30", LNY),
    ("2025-01-31", LNY),
    ("2025-02-28", PEACE),
    ("2025-04-03", CHILDREN_OBS),
    ("2025-04-04", TOMB),
    ("2025-05-01", LABOUR),
    ("2025-05-30", DRAGON_OBS),
    ("2025-09-29", TEACHER_OBS),
    ("2025-10-06", MOON),
    ("2025-10-10", NATIONAL),
    ("2025-10-24", RETRO_OBS),
    ("2025-12-25", CONSTITUTION),
    # 2026
    ("2026-01-01", NEW_YEAR),
    ("2026-02-12", LNY_SETTLE),
    ("2026-02-13", LNY_SETTLE),
    ("2026-02-16", LNY),
    ("2026-02-17", LNY),
    ("2026-02-18", LNY),
    ("2026-02-19", LNY),
    ("2026-02-20", LNY),
    ("2026-02-27", PEACE_OBS),
    ("2026-04-03", CHILDREN_OBS),
    ("2026-04-06", TOMB_OBS),
    ("2026-05-01", LABOUR),
    ("2026-06-19", DRAGON),
    ("2026-09-25", MOON),
    ("2026-09-28", TEACHER),
    ("2026-10-09", NATIONAL_OBS),
    ("2026-10-26", RETRO_OBS),
    ("2026-12-25", CONSTITUTION),
    # 2027
    ("2027-01-01", NEW_YEAR),
    ("2027-02-02", LNY_SETTLE),
    ("2027-02-03", LNY_SETTLE),
    ("2027-02-04", LNY_EVE_EVE),
    ("2027-02-05", LNY),
    ("2027-02-08", LNY),
    ("2027-02-09", LNY_OBS),
    ("2027-02-10", LNY_OBS),
    ("2027-03-01", PEACE_OBS),
    ("2027-04-05", TOMB),
    ("2027-04-06", CHILDREN_OBS),
    ("2027-04-30", LABOUR_OBS),
    ("2027-06-09", DRAGON),
    ("2027-09-15", MOON),
    ("2027-09-28", TEACHER),
    ("2027-10-11", NATIONAL_OBS),
    ("2027-10-25", RETRO),
    ("2027-12-24", CONSTITUTION_OBS),
    ("2027-12-31", "New Year's Day 2028 (observed)"),
]


def rows() -> list[tuple[str, str]]:
    named = dict(CLOSURES)
    if len(named) != len(CLOSURES) or [d for d, _ in CLOSURES] != sorted(named):
        raise ValueError("CLOSURES must be in date order without repeats")
    out = []
    day, last = date(FIRST_YEAR, 1, 1), date(LAST_YEAR, 12, 31)
    while day <= last:
        text = day.isoformat()
        if text in MAKE_UP_TRADING_SATURDAYS:
            out.append((text, "Saturday (make-up trading day)"))
        elif day.weekday() >= 5:
            out.append((text, day.strftime("%A")))
        elif text in named:
            out.append((text, named.pop(text)))
        day += timedelta(days=1)
    if named:
        raise ValueError(f"weekend or out-of-range dates in CLOSURES: {sorted(named)}")
    return out


def main() -> None:
    table = rows()
    with CSV_PATH.open("w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(["Date", "Name"])
        writer.writerows(table)


if __name__ == "__main__":
    main()
