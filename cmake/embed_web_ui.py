#!/usr/bin/python3
"""Embeds a web UI folder in the program: one assembler file of .incbin blobs and one C++ index.

Every regular file of the folder becomes
  - an entry of the layer's asset table: key "/" + its path, one Brotli stream (quality 11, 22-bit window) of its
    bytes, an HTML page first parsed and written out again with a nonce placeholder on its style elements;
    the script hashes of the policy: one per JavaScript file (of its bytes with CR LF read as LF) in a global
    list, and one per inline script of each page in that page's list;
  - a row of the local server's uncompressed copy: key without "/", SHA-256, modification and birth times in
    seconds (0 where the file system keeps none) and the original bytes.

A symbolic link, a special file or a name that is not UTF-8 fails the build naming it. A depfile names every
file and folder walked, so a changed, added or removed file runs the generator again."""
import argparse
import base64
import ctypes
import ctypes.util
import hashlib
import os
import stat
import sys

import brotli
import html5lib
from html5lib import serializer, treewalkers

STYLE_NONCE_PLACEHOLDER = "__VELMOR_STYLE_NONCE__"
HTML_NS = "{http://www.w3.org/1999/xhtml}"


def fail(message):
    sys.stderr.write("embed_web_ui: %s\n" % message)
    sys.exit(1)


# Birth times come from statx, which os.stat does not offer on Linux.
class _Timestamp(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_int64), ("tv_nsec", ctypes.c_uint32), ("pad", ctypes.c_int32)]


class _Statx(ctypes.Structure):  # struct statx, 256 bytes
    _fields_ = [("mask", ctypes.c_uint32), ("blksize", ctypes.c_uint32), ("attributes", ctypes.c_uint64),
                ("nlink", ctypes.c_uint32), ("uid", ctypes.c_uint32), ("gid", ctypes.c_uint32),
                ("mode", ctypes.c_uint16), ("pad0", ctypes.c_uint16), ("ino", ctypes.c_uint64),
                ("size", ctypes.c_uint64), ("blocks", ctypes.c_uint64), ("attributes_mask", ctypes.c_uint64),
                ("atime", _Timestamp), ("btime", _Timestamp), ("ctime", _Timestamp), ("mtime", _Timestamp),
                ("rest", ctypes.c_uint64 * 16)]


_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_STATX_BTIME = 0x800
_AT_FDCWD = -100
_AT_SYMLINK_NOFOLLOW = 0x100


def birth_time(path):
    buf = _Statx()
    statx = getattr(_libc, "statx", None)
    if statx is None or statx(_AT_FDCWD, path, _AT_SYMLINK_NOFOLLOW, _STATX_BTIME, ctypes.byref(buf)) != 0:
        return 0
    return buf.btime.tv_sec if buf.mask & _STATX_BTIME else 0


def walk(root):
    """(key, path) of every regular file below root, and every folder walked."""
    files, folders = [], []

    def visit(folder, rel):
        folders.append(folder)
        with os.scandir(folder) as it:
            entries = sorted(it, key=lambda e: e.name)
        for e in entries:
            path = os.path.join(folder, e.name)
            shown = path.decode("utf-8", "backslashreplace")
            try:
                name = e.name.decode("utf-8")
            except UnicodeError:
                fail("%s: the name is not UTF-8" % shown)
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                fail("%s is a symbolic link; the web UI folder holds regular files and folders only" % shown)
            if stat.S_ISDIR(mode):
                visit(path, rel + name + "/")
            elif stat.S_ISREG(mode):
                files.append((rel + name, path))
            else:
                fail("%s is not a regular file; the web UI folder holds regular files and folders only" % shown)

    visit(root, "")
    return files, folders


def policy_hash(data):
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode("ascii") + "'"


def rewrite_page(data):
    """The page parsed as HTML5 and written out again in its own encoding, the nonce placeholder on every style
    element; with the hash of each inline script's text (as UTF-8, which is what browsers hash)."""
    parser = html5lib.HTMLParser(tree=html5lib.getTreeBuilder("etree", fullTree=True), namespaceHTMLElements=True)
    tree = parser.parse(data)
    encoding = parser.documentEncoding or "utf-8"
    hashes = []
    for el in tree.iter():
        if el.tag == HTML_NS + "body":
            # The parser moves white space after the body's end tag into the body: one line break ends it.
            last = el[-1] if len(el) else None
            if last is not None:
                last.tail = (last.tail or "").rstrip() + "\n"
            else:
                el.text = (el.text or "").rstrip() + "\n"
        if el.tag == HTML_NS + "style":
            el.set("nonce", STYLE_NONCE_PLACEHOLDER)
        elif el.tag == HTML_NS + "script" and el.get("src") is None:
            hashes.append(policy_hash((el.text or "").encode("utf-8")))
    walker = treewalkers.getTreeWalker("etree")
    out = serializer.HTMLSerializer(
        quote_attr_values="always", quote_char='"', minimize_boolean_attributes=False, use_trailing_solidus=False,
        escape_lt_in_attrs=False, resolve_entities=True, omit_optional_tags=False, strip_whitespace=False,
        alphabetical_attributes=False, inject_meta_charset=False)
    body = out.render(walker(tree), encoding=encoding)
    if body[:9].lower() == b"<!doctype":
        body = b"<!DOCTYPE html>" + body[body.index(b">") + 1:]
    return body, hashes


def cpp_string(text):
    out = '"'
    for b in text.encode("utf-8"):
        c = chr(b)
        if c in '"\\':
            out += "\\" + c
        elif 0x20 <= b < 0x7F and c != "?":
            out += c
        else:
            out += "\\x%02x\"\"" % b
    return out + '"'


def asm_path(path):
    return os.path.abspath(path).replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--folder", required=True)
    ap.add_argument("--function", required=True, help="qualified name of the function that returns the table")
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--depfile", required=True)
    ap.add_argument("--stamp", required=True, help="the output the depfile is written for")
    args = ap.parse_args()

    root = os.fsencode(os.path.abspath(args.folder))
    if not os.path.isdir(root):
        fail("%s is not a folder" % args.folder)
    files, folders = walk(root)
    blobs = os.path.join(args.out_dir, "blobs")
    os.makedirs(blobs, exist_ok=True)
    prefix = "velmor_web_ui_" + args.function.replace("::", "_")

    assets, global_hashes, pages, copies = [], [], [], []
    for index, (rel, path) in enumerate(files):
        with open(path, "rb") as f:
            data = f.read()
        info = os.stat(path)
        stored = data
        if rel.endswith(".html"):
            stored, hashes = rewrite_page(data)
            pages.append(("/" + rel, hashes))
        if rel.endswith(".js"):
            global_hashes.append(("/" + rel, policy_hash(data.replace(b"\r\n", b"\n"))))
        stream = brotli.compress(stored, mode=brotli.MODE_GENERIC, quality=11, lgwin=22)
        blob = os.path.join(blobs, "%d.br" % index)
        try:
            same = open(blob, "rb").read() == stream
        except OSError:
            same = False
        if not same:
            with open(blob, "wb") as f:
                f.write(stream)
        assets.append(("/" + rel, index, len(stream), len(stored)))
        copies.append((rel, index, path, hashlib.sha256(data).digest(), int(info.st_mtime), birth_time(path), len(data)))

    # Byte order of the keys for the binary searches; the global hashes in key order without regard to case.
    assets.sort(key=lambda a: a[0].encode("utf-8"))
    copies.sort(key=lambda c: c[0].encode("utf-8"))
    pages.sort(key=lambda p: p[0].encode("utf-8"))
    global_hashes.sort(key=lambda h: (h[0].lower(), h[0]))

    # The blobs' digests stand in the text, so that new bytes under an old name assemble the file again.
    asm = ["// Generated by cmake/embed_web_ui.py from %s." % os.fsdecode(root),
           '    .section .rodata.%s,"a",@progbits' % prefix]
    for rel, index, _, digest, _, _, _ in copies:
        blob_digest = hashlib.sha256(open(os.path.join(blobs, "%d.br" % index), "rb").read()).hexdigest()
        asm.append("// %s %s %s" % (rel.replace("\n", " "), digest.hex(), blob_digest))
    for key, index, _, _ in assets:
        asm += ["    .balign 16", "    .globl %s_br%d" % (prefix, index), "    .hidden %s_br%d" % (prefix, index),
                "%s_br%d:" % (prefix, index), '    .incbin "%s"' % asm_path(os.path.join(blobs, "%d.br" % index))]
    for rel, index, path, _, _, _, _ in copies:
        asm += ["    .balign 16", "    .globl %s_raw%d" % (prefix, index), "    .hidden %s_raw%d" % (prefix, index),
                "%s_raw%d:" % (prefix, index), '    .incbin "%s"' % asm_path(os.fsdecode(path))]
    asm += ["    .byte 0", '    .section .note.GNU-stack,"",@progbits', ""]

    namespaces = args.function.split("::")
    name = namespaces.pop()
    cpp = ["// Generated by cmake/embed_web_ui.py from %s." % os.fsdecode(root),
           '#include "desktop/app_config/web_ui.hpp"', "", "#include <cstdint>", "", 'extern "C" {']
    for _, index, _, _ in assets:
        cpp.append("extern const std::uint8_t %s_br%d[];" % (prefix, index))
    for _, index, _, _, _, _, _ in copies:
        cpp.append("extern const std::uint8_t %s_raw%d[];" % (prefix, index))
    cpp += ["}", "", "namespace {", "", "using platform::ui::PolicyHash;",
            "constexpr platform::ui::EmbeddedAsset kAssets[] = {"]
    for key, index, compressed, size in assets:
        cpp.append("    {%s, {%s_br%d, %d}, %d}," % (cpp_string(key), prefix, index, compressed, size))
    cpp += ["    {}};" if not assets else "};"]
    cpp.append("constexpr PolicyHash kGlobalHashes[] = {")
    cpp += ["    {PolicyHash::Kind::script, %s}," % cpp_string(h) for _, h in global_hashes] or ["    {},"]
    cpp.append("};")
    for i, (_, hashes) in enumerate(pages):
        if hashes:
            cpp.append("constexpr PolicyHash kPage%d[] = {%s};" % (
                i, ", ".join("{PolicyHash::Kind::script, %s}" % cpp_string(h) for h in hashes)))
    cpp.append("constexpr platform::ui::PageHashes kPages[] = {")
    for i, (key, hashes) in enumerate(pages):
        cpp.append("    {%s, %s}," % (cpp_string(key), "kPage%d" % i if hashes else "{}"))
    cpp += ["    {}};" if not pages else "};"]
    cpp.append("constexpr desktop::app_config::WebUiFile kFiles[] = {")
    for rel, index, _, digest, mtime, btime, size in copies:
        cpp.append("    {%s, {%s}, %d, %d, {%s_raw%d, %d}}," % (
            cpp_string(rel), ", ".join("0x%02x" % b for b in digest), mtime, btime, prefix, index, size))
    cpp += ["    {}};" if not copies else "};", "", "}  // namespace", ""]
    if namespaces:
        cpp.append("namespace %s {" % "::".join(namespaces))
    count = lambda name, items: "std::size(%s)" % name if items else "0"
    cpp += ["",
            "const desktop::app_config::WebUi& %s() {" % name,
            "  static constexpr desktop::app_config::WebUi ui{",
            "      {{kAssets, %s}, {kGlobalHashes, %s}, {kPages, %s}}, {kFiles, %s}};" % (
                count("kAssets", assets), count("kGlobalHashes", global_hashes), count("kPages", pages),
                count("kFiles", copies)),
            "  return ui;", "}", ""]
    if namespaces:
        cpp.append("}  // namespace %s" % "::".join(namespaces))

    def write(path, text):
        try:
            if open(path).read() == text:
                return
        except OSError:
            pass
        with open(path, "w") as f:
            f.write(text)

    write(os.path.join(args.out_dir, "web_ui.S"), "\n".join(asm))
    write(os.path.join(args.out_dir, "web_ui.cpp"), "\n".join(cpp) + "\n")
    # Make reads a depfile's names with spaces escaped; every folder is named so that an added or removed file
    # (which changes the folder's time) runs the generator again.
    deps = [os.fsdecode(p) for _, p in files] + [os.fsdecode(f) for f in folders]
    esc = lambda p: p.replace("\\", "\\\\").replace(" ", "\\ ").replace("#", "\\#").replace("$", "$$")
    write(args.depfile, "%s: %s\n" % (esc(args.stamp), " \\\n  ".join(esc(d) for d in deps)))
    with open(args.stamp, "w") as f:
        f.write("%d files\n" % len(files))


main()
