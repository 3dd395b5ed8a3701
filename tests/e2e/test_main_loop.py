"""The main loop's pace seen from the parent, on the real clock: audio that
arrives while the loop waits idle for its parent is taken within the loop's
short idle wait."""

import math
import random
import struct
import subprocess
import time

import harness
from harness import pb

# Blocks written, one at a time, each with a level of its own.
BLOCKS = 20
# The loop waits 20 ms for its parent when no audio came; a block that arrives
# meanwhile waits for the end of that wait. Far above 20 ms and far below a
# wait of 200 ms, which would let most blocks wait longer.
PROMPT_S = 0.060
# At least this many blocks must be reported within PROMPT_S (a loaded
# machine delays a few); with a 200 ms wait about 6 of 20 would be.
PROMPT_BLOCKS = 15


class IdleWait(harness.ModemTestCase):
    def test_audio_arriving_while_the_loop_waits_idle_is_taken_within_its_wait(self):
        modem, conn = self.start_connected(stdin=subprocess.PIPE)
        conn.send(pb.IpcMessage(configure_audio=pb.ConfigureAudio(
            device_id=1, source_type="stdin", sample_rate=8000)))
        conn.send(pb.IpcMessage(configure_channel=pb.ConfigureChannel(
            channel=1, input_device_id=1, demod_ensemble="single")))
        conn.send(pb.IpcMessage(start_audio=pb.StartAudio()))

        latencies = []
        reported = 0.0
        jitter = random.Random(1)
        for i in range(BLOCKS):
            # A level report is due 200 ms after the last one: each block gets
            # its own, recognised by its peak. The blocks come at no fixed
            # phase of the loop's waits, which a fixed period could lock to.
            time.sleep(max(0.0, reported + 0.25 + jitter.uniform(0, 0.21) - time.monotonic()))
            value = 1000 * (i + 1)
            peak = 20 * math.log10(value / 32768)
            after = len(conn.messages())
            sent = time.monotonic()
            modem.proc.stdin.write(struct.pack("<80h", *([value] * 80)))  # 10 ms of audio
            modem.proc.stdin.flush()
            found = conn.wait_for(lambda m: m.HasField("device_level_update")
                                  and m.device_level_update.device_id == 1
                                  and abs(m.device_level_update.peak_dbfs - peak) < 0.01,
                                  after=after)
            self.assertIsNotNone(found, f"block {i} was never reported")
            reported = found[0]
            latencies.append(reported - sent)

        shown = ", ".join(f"{l * 1000:.0f}" for l in sorted(latencies))
        print(f"block to report, ms: {shown}")
        prompt = sum(1 for l in latencies if l < PROMPT_S)
        self.assertGreaterEqual(prompt, PROMPT_BLOCKS, f"ms: {shown}")

        conn.send(pb.IpcMessage(shutdown=pb.Shutdown()))
        self.assert_end(modem, conn)


if __name__ == "__main__":
    harness.main()
