#!/usr/bin/env python3
"""The settings side of the local edge API through the built executable on the headless backend, asked with curl:
first run across a restart, start with the session, links and generated files handed to a recording xdg-open, the
update status and preferences, and a problem report checked with unzip. One desktop serves the checks of each
start, so the file runs in seconds.

Run as: edge_settings_e2e.py <velmor-desktop> [unittest arguments].
"""

import json
import os
import subprocess
import sys
import unittest

import desktop_e2e
from edge_api_e2e import Desktop
from server_e2e import MAIN_URL, main_window

GENERATED = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"


def recording_xdg_open(home):
    """An xdg-open first on PATH that appends each argument vector to a log."""
    bin_dir = os.path.join(home.root, "recorder")
    os.makedirs(bin_dir)
    log = os.path.join(home.root, "xdg-open.log")
    with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\n" % log)
    os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
    home.env["PATH"] = bin_dir + ":" + home.env.get("PATH", "/usr/bin:/bin")
    return log


def restart(d):
    """The desktop started again on its folders; a new start has a new port and boot token."""
    d.proc = d.home.start()
    m = MAIN_URL.match(main_window(d.home)["url"])
    d.port, d.token = m.group(1), m.group(2)
    d.base = "http://127.0.0.1:%s" % d.port


class Settings(unittest.TestCase):
    def test_settings_through_the_executable(self):
        d = Desktop(self)
        home = d.home
        d.stop()
        xdg_log = recording_xdg_open(home)
        downloads = os.path.join(home.root, "Downloads")
        with open(os.path.join(home.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="%s"\n' % downloads)
        restart(d)

        # First run, kept in node.json.
        self.assertEqual(d.ask("GET", "/edge/first-run")[2], '{"done":false}')
        self.assertEqual(d.ask("POST", "/edge/first-run", '{"done":true}')[2], '{"done":true}')
        self.assertEqual(d.ask("GET", "/edge/first-run", cookie=False)[:3:2], (403, "boot cookie required"))

        # Start with the session: a valid entry, then none.
        entry = os.path.join(home.env["XDG_CONFIG_HOME"], "autostart", "velmor-desktop.desktop")
        self.assertEqual(d.ask("POST", "/edge/autostart", '{"enabled":true}')[2], '{"enabled":true}')
        checked = subprocess.run(["desktop-file-validate", entry], capture_output=True)
        self.assertEqual((checked.returncode, checked.stdout), (0, b""), checked.stderr)
        self.assertEqual(d.ask("GET", "/edge/autostart")[2], '{"enabled":true}')
        self.assertEqual(d.ask("POST", "/edge/autostart", '{"enabled":false}')[2], '{"enabled":false}')
        self.assertFalse(os.path.exists(entry))

        # Links: normalized, and only http and https.
        self.assertEqual(d.ask("POST", "/edge/open-external", '{"url":" HTTPS://Example.COM:443/a/../b "}')[0], 204)
        self.assertEqual(d.ask("POST", "/edge/open-external", '{"url":"file:///etc/passwd"}')[:3:2],
                         (400, "refusing to open a file: URL externally"))
        # The platform has no such file: its answer, and the URL's refusals.
        url = "http://127.0.0.1:%s/api/generated-files/%s/download" % (d.port, GENERATED.upper())
        self.assertEqual(d.ask("POST", "/edge/open-generated-file", json.dumps({"url": url}))[:3:2],
                         (502, "download failed: 404 Not Found"))
        self.assertEqual(d.ask("POST", "/edge/open-generated-file", json.dumps({"url": url + "/"}))[:3:2],
                         (400, "not a generated-file download"))

        # Updates: the status record in its order, the preferences saved.
        self.assertEqual(d.ask("GET", "/edge/update/status")[2],
                         '{"current_version":"0.3.0","state":"idle","available":null,"error":null,'
                         '"dismissed_version":"","auto_check":true,"idle":true,"updated_from":null,"last_check":null}')
        self.assertEqual(d.ask("GET", "/edge/update/progress")[2], '{"progress":null}')
        self.assertEqual(d.ask("PUT", "/edge/update/feed", '{"feed":"  /srv/updates "}')[2],
                         '{"feed":"/srv/updates","ok":true}')
        self.assertEqual(d.ask("POST", "/edge/update/auto-check", '{"enabled":false}')[2], '{"enabled":false}')
        self.assertEqual(d.ask("POST", "/edge/update/dismiss", '{"version":" 0.4.0 "}')[2], '{"ok":true}')
        self.assertEqual(d.ask("POST", "/edge/update/dismiss", '{"version":" "}')[:3:2], (400, "version is required"))
        saved = home.read_json("node.json")
        self.assertEqual((saved["settings"]["update_feed"], saved["settings"]["auto_update_check"],
                          saved["update_dismissed_version"]), ("/srv/updates", False, "0.4.0"))

        # A problem report in Downloads.
        status, _, body = d.ask("POST", "/edge/diagnostics/report")
        self.assertEqual(status, 200, body)
        report = json.loads(body)
        self.assertEqual(report["directory"], downloads)
        self.assertEqual(report["bytes"], os.path.getsize(report["path"]))
        listed = subprocess.run(["unzip", "-l", report["path"]], capture_output=True, text=True)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        for name in report["entries"]:
            self.assertIn(name, listed.stdout)
        d.stop()
        with open(xdg_log) as f:
            opened = f.read().splitlines()
        self.assertIn("https://example.com/b", opened)

        # First run across a restart.
        restart(d)
        self.assertEqual(d.ask("GET", "/edge/first-run")[2], '{"done":true}')
        d.stop()


if __name__ == "__main__":
    desktop_e2e.EXE = sys.argv[1]
    del sys.argv[1:2]
    unittest.main()
