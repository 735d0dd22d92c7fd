#!/usr/bin/env python3
"""End-to-end tests of the desktop's window parts in the built velmor-desktop executable, on the headless
backend: links handed over by later starts, the emergency shortcut, the tray's menu and the last-run version.
Run as: windows_e2e.py <path of velmor-desktop> [unittest arguments].
"""

import os
import signal
import subprocess
import sys
import time
import unittest
import uuid

import desktop_e2e
from desktop_e2e import START_LIMIT, Home

AGENT = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"
IGNORED = "ignored invalid Velmor desktop link"


def wait_for(check, limit=START_LIMIT):
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Links(unittest.TestCase):
    def test_a_batch_without_a_valid_link_is_ignored_once(self):
        home = Home(self)
        proc = home.start()
        for link in ("velmor://run?task=Fix+it&agent={%s}" % AGENT.upper(), "velmor://agent/%s" % AGENT):
            r = home.run(link)
            self.assertEqual(r.returncode, 0, r.stderr)
        r = home.run("velmor://run?task=+++&agent=" + AGENT, "velmor://Agent/" + AGENT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: IGNORED in home.log()), home.log())
        time.sleep(0.3)
        self.assertEqual(home.log().count(IGNORED), 1, home.log())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0)


    def test_a_later_start_opens_its_link_in_main_once_the_interface_has_loaded(self):
        home = Home(self)
        proc = home.start()
        main = lambda: [w for w in home.control_request({"op": "state"})["windows"] if w["label"] == "main"]
        self.assertTrue(wait_for(lambda: main() and "?boot=" in main()[0]["url"]), home.output())
        origin = main()[0]["url"].split("/?boot=")[0]
        began = time.monotonic()
        r = home.run("velmor://run?task=Fix+it&agent={%s}" % AGENT.upper())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(time.monotonic() - began, 4.0)
        # Still on its first page: the link waits.
        time.sleep(0.3)
        self.assertIn("?boot=", main()[0]["url"])
        self.assertTrue(home.control_request({"op": "page_loaded", "window": "main", "url": origin + "/"})["ok"])
        self.assertTrue(wait_for(lambda: "/desktop/open?" in main()[0]["url"]), main())
        url = main()[0]["url"]
        prefix = origin + "/desktop/open?agent=" + AGENT + "&request="
        self.assertTrue(url.startswith(prefix), url)
        request, task = url[len(prefix):].split("&task=")
        self.assertEqual(str(uuid.UUID(request)), request)
        self.assertEqual(uuid.UUID(request).version, 4)
        self.assertEqual(task, "Fix+it")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0)

    def test_xdg_open_of_a_link_reaches_the_running_desktop(self):
        home = Home(self)
        proc = home.start()
        query = ["xdg-mime", "query", "default", "x-scheme-handler/velmor"]
        handler = lambda: subprocess.run(query, capture_output=True, env=home.env).stdout.strip()
        # The entry the desktop writes at start, under the name the framework layer gives it.
        self.assertTrue(wait_for(lambda: handler().startswith(b"velmor-desktop") and handler().endswith(b".desktop")))
        # An invalid link shows in the running desktop's log: the start that xdg-open made handed it over.
        # xdg-open asks the scheme's handler only in a graphical session; it looks no further than DISPLAY.
        r = subprocess.run(["xdg-open", "velmor://agent/%s/" % AGENT], capture_output=True,
                           env=dict(home.env, DISPLAY=":0"), timeout=START_LIMIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: IGNORED in home.log()), home.log())
        self.assertIsNone(proc.poll())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0)


class TrayAndShortcut(unittest.TestCase):
    def test_the_default_shortcut_is_held_and_quit_ends_with_0(self):
        home = Home(self)
        proc = home.start()
        self.assertTrue(home.control_request({"op": "shortcut", "accelerator": "Ctrl+Alt+K"})["ok"])
        self.assertFalse(home.control_request({"op": "shortcut", "accelerator": "Ctrl+Shift+F12"})["ok"])
        # The press paused for good: "node.json" says so, for the next start too.
        self.assertTrue(wait_for(lambda: "kill switch engaged via global hotkey" in home.log()), home.log())
        self.assertTrue(home.read_json("node.json")["runtime_paused"])
        tray = home.control_request({"op": "state"})["tray"]
        self.assertEqual(tray["tooltip"], "Velmor Desktop — stays running when you close the window")
        update = [item for item in tray["items"] if item["id"] == "update"][0]
        self.assertEqual((update["text"], update["enabled"]), ("Update available", False))
        # Saved at every start.
        self.assertTrue(wait_for(lambda: home.read_json("node.json").get("last_run_version")))
        self.assertTrue(home.control_request({"op": "tray_click", "id": "quit"})["ok"])
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0)
        self.assertIn("desktop shutdown done", home.log())


if __name__ == "__main__":
    desktop_e2e.EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
