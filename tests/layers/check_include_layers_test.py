#!/usr/bin/env python3
"""The include check on the real source tree, and on a fixture tree whose every folder holds
one include that runs back up the layers (or none, where the folder is allowed its includes)."""

import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import check_include_layers  # noqa: E402


class IncludeLayersTest(unittest.TestCase):
    def test_the_sources_include_down_the_layers_only(self):
        self.assertEqual(list(check_include_layers.violations(HERE.parent.parent)), [])

    def test_every_upward_include_of_the_fixture_is_reported(self):
        reported = [line.split(": includes ")[0] + " " + line.split(": includes ")[1].split(",")[0]
                    for line in check_include_layers.violations(HERE / "upward")]
        self.assertEqual(reported, [
            "core/process_state.hpp:3 app/shell/tray.hpp",
            "storage/retention.cpp:3 mediamtx/supervision.hpp",
            "standin/config.cpp:3 settings/rules.hpp",
        ])

    def test_a_tree_without_sources_fails(self):
        found = list(check_include_layers.violations(HERE / "no-such-tree"))
        self.assertIn("no includes of the project's own folders found", found)


if __name__ == "__main__":
    unittest.main()
