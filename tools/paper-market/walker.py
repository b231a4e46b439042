"""The random walk of a rig's paper market on its asyncio loop, shared by both rigs.

`Walker(market, rate, symbols, publish)`: `kick()` starts stepping the market
`rate` times a second for the symbols `symbols()` names at each step, handing
every step's events to `publish` (a plain or a coroutine function). The walk
ends by itself once `symbols()` is empty or the market is paused, so an idle
rig never wakes up; the next `kick()` starts it again. `running` says whether
a walk is under way; its task stays referenced until it ends.
"""

import asyncio
import inspect


class Walker:
    def __init__(self, market, rate, symbols, publish):
        self.market, self.rate, self.symbols, self.publish = market, rate, symbols, publish
        self.task = None

    @property
    def running(self):
        return self.task is not None

    def kick(self):
        if self.task is None and not self.market.paused and self.symbols():
            self.task = asyncio.ensure_future(self._walk())

    async def _walk(self):
        try:
            while not self.market.paused:
                await asyncio.sleep(1.0 / self.rate)
                symbols = self.symbols()
                if not symbols or self.market.paused:
                    break
                published = self.publish(self.market.step(symbols))
                if inspect.isawaitable(published):
                    await published
        finally:
            self.task = None
