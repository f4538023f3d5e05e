"""Strategy files as a user writes them, and small tick files, for the run and sweep tests."""

import textwrap

from vulmer_pallix_backtest.demo import sample_data

HOLDER = textwrap.dedent(
    '''
    from dataclasses import dataclass

    from vulmer_pallix_backtest.engine import Strategy


    class Holder(Strategy):
        """Buys MXF every `every` minutes of its ticks and sells `hold` minutes later."""

        @dataclass
        class Params:
            every: int = 30
            hold: int = 10
            fail: bool = False

        def on_start(self):
            self.minutes = 0
            self.last = None

        def on_tick(self, tick):
            if tick["code"] != "MXF" or tick["is_simulate"]:
                return
            minute = int(tick["timestamp"] // 60)
            if minute == self.last:
                return
            self.last = minute
            self.minutes += 1
            if self.params.fail and self.minutes == 50:
                raise RuntimeError("the holder gave up")
            if self.minutes % self.params.every == 0 and not self.broker.position("MXF"):
                self.broker.buy("MXF", 1)
            elif self.minutes % self.params.every == self.params.hold:
                self.broker.close("MXF", "held long enough")
    '''
)


def write_holder(folder):
    path = folder / "holder.py"
    path.write_text(HOLDER)
    return f"{path}:Holder"


def write_ticks(folder, name="ticks.parquet"):
    """Three trading days of sample ticks, a tenth of the demo's rate."""
    size = sample_data.SIZES["small"]
    data = sample_data.generate(days=size.days, start=size.start, rate_scale=0.1)
    path = folder / name
    from vulmer_pallix_backtest.readers import save_ticks

    save_ticks(data.ticks, str(path))
    return path


def write_exchange_daily(folder, name="Daily_2024_09.csv"):
    """The sample MXF ticks as the futures exchange's daily file writes them: product MTX, one
    contract month, both sides' volume, the time without its leading zero."""
    from datetime import datetime

    from vulmer_pallix_backtest.readers.exchange_daily import HEADER

    size = sample_data.SIZES["small"]
    data = sample_data.generate(days=size.days, start=size.start, rate_scale=0.1)
    lines = [",".join(HEADER)]
    for tick in data.ticks:
        if tick["code"] != "MXF" or tick["is_simulate"]:
            continue
        moment = datetime.fromtimestamp(tick["timestamp"])
        lines.append(
            f"{moment:%Y%m%d},MTX    ,202410     ,{int(moment.strftime('%H%M%S')):>6},"
            f"{tick['close']:>9},{2 * tick['qty']:>5},-,-,"
        )
    path = folder / name
    path.write_text("\r\n".join(lines) + "\r\n", encoding="utf-8")
    return path
