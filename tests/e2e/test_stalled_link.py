"""A frame's key meets a stalled link to the real rigctld (behind the
harness proxy), which heals a little later. The stalled "T 1"s then run in
whatever order the daemon takes them, after the driver's unkey perhaps:
whatever they do, the rig must read released within 3 s of the heal and stay
released."""

import time

import harness
from harness import StationTestCase, pb

OUTPUT = 10
FRAME = b"\x82\xa0\xa4\xa6@@`\x9c`\x86\x82\x98\x98a\x03\xf0stall"
# Seconds from the stall to the heal, one trial each.
HEAL_AFTER_S = [1.0, 1.3, 1.6, 1.9, 2.2, 2.5, 2.8, 3.2, 3.6, 4.0]
RELEASED_WITHIN_S = 3.0
# By then every retry of the frame's unkey is over.
SETTLED_AFTER_S = 5.5


class StalledLink(StationTestCase):
    def test_a_frame_keyed_into_a_stalled_link_leaves_the_rig_released_once_it_heals(self):
        self.station.alsa_config = harness.write_alsa_config(
            self.dir, {"tx": {"stream": "playback", "rates": [48000]}})
        modem, conn = self.start_station_modem()
        rig, proxy = self.station.rigctld, self.station.proxy
        conn.send(pb.IpcMessage(configure_audio=pb.ConfigureAudio(
            device_id=OUTPUT, device_name="tx", sample_rate=48000, channels=1)))
        conn.send(pb.IpcMessage(configure_channel=pb.ConfigureChannel(
            channel=harness.Station.RIGCTLD, output_device_id=OUTPUT)))
        corrected = f"quillmar-modem: rigctld: {proxy.address()} read keyed while unkeyed; unkeyed"
        corrections = []
        for heal_after in HEAL_AFTER_S:
            with self.subTest(heal_after=heal_after):
                before = modem.stderr_lines().count(corrected)
                proxy.stall()
                conn.send(pb.IpcMessage(transmit_frame=pb.TransmitFrame(
                    channel=harness.Station.RIGCTLD, data=FRAME, txdelay_override_ms=200)))
                time.sleep(heal_after)
                proxy.heal()
                healed = time.monotonic()
                time.sleep(RELEASED_WITHIN_S)
                self.assertEqual(rig.ptt(), "0", "keyed 3 s after the heal")
                time.sleep(max(0.0, healed + SETTLED_AFTER_S - time.monotonic()))
                self.assertEqual(rig.ptt(), "0", "keyed once the unkey's retries were over")
                corrections.append(modem.stderr_lines().count(corrected) - before)
        # A correction is made only for a key the rig really read: at most
        # once for each of the key's two tries.
        self.assertTrue(all(0 <= n <= 2 for n in corrections), corrections)
        self.close_station_modem(modem, conn)


if __name__ == "__main__":
    harness.main()
