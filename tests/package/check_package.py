#!/usr/bin/python3
"""Checks the Debian package as the archive and a desktop would see it.

    check_package.py PACKAGE.deb SOURCE_FOLDER

Unpacks it into a scratch folder and checks: the files a desktop and a user look for are
there (program, link, resources, menu entry, icons at their sizes, metadata, manual page); the
menu entry passes desktop-file-validate and names the window's class; the AppStream metadata
passes appstreamcli validate; no installed file names the folder the package was built
from (another user could create it on the user's computer); the control fields hold the run-time dependencies the linker
cannot see; and lintian finds no error in the package (its warnings are printed).
"""
import configparser
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

APP_ID = "io.xelvo.MediaServer"
ICON_SIZES = (48, 128, 256)
# Loaded at run time (dlopen, GStreamer's registry), so the shared-library scan misses them.
RUN_TIME_DEPENDS = (
    "libayatana-appindicator3-1 | libappindicator3-1",
    "gstreamer1.0-plugins-base",
    "gstreamer1.0-plugins-good",
    "gstreamer1.0-plugins-bad",
    "gstreamer1.0-plugins-ugly",
    "gstreamer1.0-nice",
    "libnice10",
)

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(*command):
    return subprocess.run(command, capture_output=True, text=True)


def png_size(path):
    header = path.read_bytes()[:24]
    if header[:8] != b"\x89PNG\r\n\x1a\n" or header[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", header[16:24])


def check_files(root):
    expected = [
        "usr/lib/xelvo-media-server/xelvo-media-server",
        "usr/lib/xelvo-media-server/resources/mediamtx",
        "usr/lib/xelvo-media-server/resources/mediamtx.yml",
        f"usr/share/applications/{APP_ID}.desktop",
        f"usr/share/metainfo/{APP_ID}.metainfo.xml",
        f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
        "usr/share/man/man1/xelvo-media-server.1.gz",
        "usr/share/doc/xelvo-media-server/copyright",
    ]
    for name in expected:
        check((root / name).is_file(), f"missing /{name}")
    link = root / "usr/bin/xelvo-media-server"
    check(link.is_symlink() and link.resolve() == (root / expected[0]).resolve(),
          "/usr/bin/xelvo-media-server is not a link to the program")
    for size in ICON_SIZES:
        icon = root / f"usr/share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png"
        check(icon.is_file() and png_size(icon) == (size, size),
              f"no {size} by {size} PNG icon at /{icon.relative_to(root)}")


def check_desktop_file(root):
    path = root / f"usr/share/applications/{APP_ID}.desktop"
    if not path.is_file():
        return
    result = run("desktop-file-validate", str(path))
    # Hints do not fail it: AudioVideo and Network are both main categories, as wanted.
    print(f"# desktop-file-validate:\n{result.stdout}{result.stderr}", end="")
    check(result.returncode == 0, "desktop-file-validate fails (above)")
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(path)
    fields = entry["Desktop Entry"]
    check(fields.get("Name") == "Olvane Media Server", f"Name is {fields.get('Name')!r}")
    check(fields.get("Exec") == "xelvo-media-server", f"Exec is {fields.get('Exec')!r}")
    check(fields.get("Icon") == APP_ID, f"Icon is {fields.get('Icon')!r}")
    check(fields.get("StartupWMClass") == APP_ID, f"StartupWMClass is {fields.get('StartupWMClass')!r}")
    check(fields.get("Categories") == "AudioVideo;Video;Network;",
          f"Categories are {fields.get('Categories')!r}")
    check(bool(fields.get("Comment")) and bool(fields.get("Keywords")), "no Comment or Keywords")


def check_metainfo(root):
    path = root / f"usr/share/metainfo/{APP_ID}.metainfo.xml"
    if not path.is_file():
        return
    result = run("appstreamcli", "validate", "--no-net", "--no-color", str(path))
    print(f"# appstreamcli validate:\n{result.stdout}{result.stderr}", end="")
    check(result.returncode == 0, "appstreamcli validate fails (above)")


def check_no_build_paths(root, source_folder):
    needle = str(source_folder).encode()
    for path in root.rglob("*"):
        if path.is_file() and not path.is_symlink():
            check(needle not in path.read_bytes(),
                  f"{path.relative_to(root)} names the build's source folder {source_folder}")


def check_control(package):
    fields = {}
    for field in ("Package", "Section", "Depends", "Recommends", "Maintainer", "Description"):
        fields[field] = run("dpkg-deb", "--field", str(package), field).stdout.strip()
    check(fields["Package"] == "xelvo-media-server", f"Package is {fields['Package']!r}")
    check(fields["Section"] == "video", f"Section is {fields['Section']!r}")
    check("<" in fields["Maintainer"], f"Maintainer is {fields['Maintainer']!r}")
    depends = [entry.strip() for entry in fields["Depends"].split(",")]
    for wanted in RUN_TIME_DEPENDS:
        check(wanted in depends, f"Depends lacks {wanted!r}: {fields['Depends']}")
    # Computed from the programs' shared libraries.
    for library in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libgstreamer1.0-0", "libc6"):
        check(any(entry.startswith(library) for entry in depends),
              f"Depends lacks the shared library package {library}: {fields['Depends']}")
    summary, _, text = fields["Description"].partition("\n")
    check(bool(text.strip()) and summary.strip() not in text, "the description has no long text of its own")


def check_lintian(package):
    result = run("lintian", "--fail-on", "error", "--tag-display-limit", "0", str(package))
    print(f"# lintian:\n{result.stdout}{result.stderr}", end="")
    check(result.returncode == 0, "lintian reports errors (above)")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    package = Path(sys.argv[1])
    source_folder = Path(sys.argv[2])
    if not package.is_file():
        sys.exit(f"no package at {package}")
    with tempfile.TemporaryDirectory(prefix="xelvo-package-") as scratch:
        root = Path(scratch)
        subprocess.run(["dpkg-deb", "--extract", str(package), str(root)], check=True)
        check_files(root)
        check_desktop_file(root)
        check_metainfo(root)
        check_no_build_paths(root, source_folder)
    check_control(package)
    check_lintian(package)
    for failure in failures:
        print(f"FAIL: {failure}")
    sys.exit(1 if failures else 0)


main()
