"""The sanitizer-built harness leaves through its normal teardown, so the leak
check at exit runs on every sanitized test's run: a block leaked in a run is
reported on standard error and fails its exit, and a run without one has
nothing else to report."""

import os
import unittest

from sanitizer_reports import sanitizer_report
from server_run_support import ServerRun

PLANT = os.environ.get("TESSALY_LEAK_PLANT", "")


class LeakCheckAtExit(unittest.TestCase):

    def test_a_leaked_block_is_reported_alone_and_fails_the_exit(self):
        # The plant comes before the sanitizer's runtime in the load order, which it would refuse.
        env = {"STUN_URL": "none", "LD_PRELOAD": PLANT, "ASAN_OPTIONS": "verify_asan_link_order=0"}
        with ServerRun(env=env) as run:
            run.wait_bound()
            code, err = run.stop()
        self.assertIn("ERROR: LeakSanitizer: detected memory leaks", sanitizer_report(err) or "", err[-3000:])
        self.assertIn("SUMMARY: AddressSanitizer: 4321 byte(s) leaked in 1 allocation(s).", err)
        self.assertNotEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
