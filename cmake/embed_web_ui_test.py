#!/usr/bin/python3
"""The build's generators on folders and key files made by the test: what fails the build, and when the
embedding runs again."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
EMBED = os.path.join(HERE, "embed_web_ui.py")
SETTINGS = os.path.join(HERE, "app_settings.py")
ICON = os.path.join(HERE, "..", "app", "icons", "32x32.png")


def run(*args):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True)


class Embedding(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.web = os.path.join(self.tmp, "web")
        self.out = os.path.join(self.tmp, "out")
        os.makedirs(os.path.join(self.web, "assets"))
        os.makedirs(self.out)
        with open(os.path.join(self.web, "index.html"), "w") as f:
            f.write('<!DOCTYPE html><html><head></head><body><div id="root"></div></body></html>\n')

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def embed(self):
        return run(EMBED, "--folder", self.web, "--function", "t::ui", "--out-dir", self.out,
                   "--depfile", os.path.join(self.out, "stamp.d"), "--stamp", os.path.join(self.out, "stamp"))

    def test_refuses_what_is_not_a_regular_file_or_folder(self):
        cases = [
            ("link.js", lambda p: os.symlink("index.html", p), "link.js is a symbolic link"),
            ("assets/dir-link", lambda p: os.symlink(self.tmp, p), "assets/dir-link is a symbolic link"),
            ("assets/pipe", os.mkfifo, "assets/pipe is not a regular file"),
            (b"assets/caf\xe9.js", lambda p: open(p, "w").close(), "assets/caf\\xe9.js: the name is not UTF-8"),
        ]
        for name, make, why in cases:
            with self.subTest(name=name):
                path = os.path.join(os.fsencode(self.web), os.fsencode(name))
                make(path)
                r = self.embed()
                self.assertEqual(r.returncode, 1, r.stderr)
                os.remove(path)
                self.assertIn(why, r.stderr)
        self.assertEqual(self.embed().returncode, 0)

    def test_a_changed_added_or_removed_file_runs_it_again(self):
        ninja = shutil.which("ninja")
        if not ninja:
            self.skipTest("ninja is not installed")
        stamp = os.path.join(self.out, "stamp")
        with open(os.path.join(self.tmp, "build.ninja"), "w") as f:
            f.write("rule embed\n  command = %s %s --folder %s --function t::ui --out-dir %s --depfile $out.d "
                    "--stamp $out\n  depfile = $out.d\n  deps = gcc\n" % (sys.executable, EMBED, self.web, self.out))
            f.write("build %s: embed\n" % stamp)

        def build():
            r = subprocess.run([ninja, "-C", self.tmp], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            return "no work to do" not in r.stdout

        def index():
            return open(os.path.join(self.out, "web_ui.cpp")).read()

        self.assertTrue(build())
        self.assertFalse(build())
        new = os.path.join(self.web, "assets", "new.js")
        with open(new, "w") as f:
            f.write("export {};\n")
        self.assertTrue(build())
        self.assertIn('"/assets/new.js"', index())
        self.assertFalse(build())
        with open(new, "a") as f:
            f.write("// more\n")
        self.assertTrue(build())
        os.remove(new)
        self.assertTrue(build())
        self.assertNotIn('"/assets/new.js"', index())


class UpdaterKey(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def settings(self, key_text):
        key = os.path.join(self.tmp, "updater.pub")
        with open(key, "w") as f:
            f.write(key_text)
        out = os.path.join(self.tmp, "settings.cpp")
        return key, out, run(SETTINGS, "--icon", ICON, "--pubkey", key, "--web-ui-folder", "web", "--out", out)

    def test_a_two_line_minisign_key_is_stored_as_base64(self):
        text = ("untrusted comment: minisign public key 114B0F589E060D58\n"
                "RWRYDQaeWA9LEf3SYsf/2k1pGfmrjiPOtRh4qUHloEp03RayZu+n01h7\n")
        _, out, r = self.settings(text)
        self.assertEqual(r.returncode, 0, r.stderr)
        generated = open(out).read()
        import base64
        encoded = base64.b64encode(text.encode()).decode()
        self.assertEqual(len(encoded), 152)
        self.assertIn('"%s"' % encoded, generated)

    def test_anything_else_fails_naming_the_file(self):
        good = "RWRYDQaeWA9LEf3SYsf/2k1pGfmrjiPOtRh4qUHloEp03RayZu+n01h7"
        for text in ["", good + "\n", "untrusted comment: x\n", "untrusted comment: x\n" + good[:-1] + "\n",
                     "untrusted comment: x\n" + good + "\nextra\n", "comment: x\n" + good + "\n",
                     "untrusted comment: x\nRWRYDQaeWA9LEf3SYsf/2k1pGfmrjiPOtRh4qUHloEp03RayZu+n01h!\n"]:
            with self.subTest(text=text):
                key, _, r = self.settings(text)
                self.assertEqual(r.returncode, 1)
                self.assertIn(key + " is not a minisign public key", r.stderr)
        r = run(SETTINGS, "--icon", ICON, "--pubkey", os.path.join(self.tmp, "missing.pub"), "--web-ui-folder", "web",
                "--out", os.path.join(self.tmp, "x.cpp"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("missing.pub", r.stderr)


if __name__ == "__main__":
    unittest.main()
