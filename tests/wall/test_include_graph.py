"""The include check itself, on small trees: it must refuse what points up its layers."""

import contextlib
import io
import os
import tempfile
import unittest

import include_graph


def tree(files):
    top = tempfile.TemporaryDirectory()
    for path, text in files.items():
        full = os.path.join(top.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
    return top


def check(files):
    with tree(files) as top, contextlib.redirect_stdout(io.StringIO()) as out:
        return include_graph.main(top), out.getvalue()


LIB = "server/src/lib"
BASE = {f"{LIB}/base/result.hpp": "", f"{LIB}/http/router.hpp": '#include "base/result.hpp"\n'}


class IncludeCheck(unittest.TestCase):
    def test_includes_that_point_down_pass(self):
        failed, out = check({**BASE, f"{LIB}/offer.cpp": '#include "http/router.hpp"\n'})
        self.assertEqual((failed, out), (0, ""))

    def test_an_include_up_the_layers_fails_though_it_closes_no_circle(self):
        failed, out = check({**BASE, f"{LIB}/rtc/state_name.cpp": '#include "http/router.hpp"\n'})
        self.assertEqual(failed, 1)
        self.assertIn(f"{LIB}/rtc includes from {LIB}/http", out)

    def test_files_that_include_each_other_fail(self):
        failed, out = check({f"{LIB}/a.hpp": '#include "b.hpp"\n', f"{LIB}/b.hpp": '#include "a.hpp"\n'})
        self.assertEqual(failed, 1)
        self.assertIn("these files include each other", out)


if __name__ == "__main__":
    unittest.main()
